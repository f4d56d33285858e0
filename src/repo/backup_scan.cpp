#include "repo/backup_scan.h"

#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "repo/backup_labels.h"
#include "repo/friendly.h"

namespace vw::repo {

WalkCtx::WalkCtx(Context ctx, const std::vector<std::string>& excludes,
                 const std::vector<std::string>& skipPaths, Warn warn)
    : ctx_(std::move(ctx)), excludes_(excludes), warn_(std::move(warn)) {
  for (const auto& s : skipPaths) {
    if (!TrimSpace(s).empty()) skipKeys_.push_back(foldCase(winpath::Clean(s)));
  }
}

bool WalkCtx::isSkipPath(const std::string& shown) const {
  if (skipKeys_.empty()) return false;
  const std::string key = foldCase(winpath::Clean(shown));
  for (const auto& k : skipKeys_) {
    if (k == key) return true;
  }
  return false;
}

void WalkCtx::ScanSource(const std::string& readRoot, const std::string& shownRoot,
                         const std::string& label, uint32_t source) {
  walk(readRoot, shownRoot, "", label, source);
}

void WalkCtx::walk(const std::string& readDir, const std::string& shownDir, const std::string& rel,
                   const std::string& label, uint32_t source) {
  if (ctx_.Done()) return;
  auto& fs = platform::fs();
  auto list = fs.ReadDir(readDir);
  if (!list) {
    warn_("Cannot open folder " + shownDir + ": " + FriendlyErr(list.error()));
    ++Skipped;
    Failed.push_back(rel.empty() ? label : label + "/" + rel);
    return;
  }
  bool content = false;
  for (const platform::FileInfo& fi : *list) {
    if (ctx_.Done()) return;
    const std::string childRel = rel.empty() ? fi.name : rel + "/" + fi.name;
    const std::string shown = winpath::Join(shownDir, fi.name);
    if (fi.isLink || (!fi.isDir && !fi.isRegular)) continue;
    if (!IsValidUtf8(fi.name)) {
      // Stored under a repaired name it would be restored as another file.
      warn_("Skipped " + shown + ": the name is not valid Unicode text");
      ++Skipped;
      continue;
    }
    if (fi.isDir) {
      if (isSkipPath(shown) || excludes_.Match(childRel, fi.name)) continue;
      walk(winpath::Join(readDir, fi.name), shown, childRel, label, source);
      content = true;
      continue;
    }
    if (excludes_.Match(childRel, fi.name)) continue;
    const std::string pointPath = label + "/" + childRel;
    auto st = fs.Lstat(winpath::Join(readDir, fi.name));
    if (!st) {
      warn_("Cannot read " + shown + ": " + FriendlyErr(st.error()));
      ++Skipped;
      Failed.push_back(pointPath);
      continue;
    }
    // Replaced by a link or a folder since the listing: not a file any more.
    if (st->isLink || !st->isRegular) continue;
    ScanItem item;
    item.E.P = pointPath;
    item.E.S = st->size;
    item.E.M = st->mtimeNs;
    item.Source = source;
    TotalBytes += st->size;
    Items.push_back(std::move(item));
    content = true;
  }
  if (!content && !rel.empty()) {
    ScanItem item;
    item.E.P = label + "/" + rel;
    item.E.Dir = true;
    item.Source = source;
    Items.push_back(std::move(item));
  }
}

std::string readPath(const std::string& readRoot, const std::string& label,
                     const std::string& pointPath) {
  std::string_view below(pointPath);
  below.remove_prefix(std::min(below.size(), label.size() + 1));
  std::string out = readRoot;
  if (out.empty() || !winpath::IsSeparator(out.back())) out += '\\';
  for (char c : below) out += c == '/' ? '\\' : c;
  return out;
}

}  // namespace vw::repo

/*
 * Decides which entries of a point are taken and where each one lands. The constructor turns the
 * selected paths into requests; Walk goes through these in order, asks Destination about each
 * entry it takes and hands the answer to accept or refuse. RefusalLog turns refusals into log
 * lines and a count, and its Finish belongs after the last Add.
 */
#include "repo/restore_select.h"

#include <algorithm>

#include "base/winpath.h"
#include "repo/browse.h"
#include "repo/restore.h"

namespace vw::repo {

namespace {

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// path is req or lies below it; everything is below the empty path.
bool under(std::string_view path, std::string_view req) {
  if (req.empty()) return true;
  if (path.size() < req.size() || path.compare(0, req.size(), req) != 0) return false;
  // The character after the prefix must be a slash: "docs/a" lies below "docs", "docs2/a" does
  // not.
  return path.size() == req.size() || path[req.size()] == '/';
}

}  // namespace

std::string refusalText(Refusal why, std::string_view pointPath) {
  switch (why) {
    case Refusal::kUnsafe: return relFault(pointPath);
    case Refusal::kNoOrigin: return "the folder it was backed up from is not known";
    case Refusal::kNone: break;
  }
  return "";
}

void RefusalLog::Add(const RestoreSelection::Taken& t, Refusal why) {
  const std::string& path = p_.Entries[t.entry].P;
  // The count goes up first, whether or not there is a log callback, so Finish returns the full
  // number.
  if (count_++ < kMaxNamed && log_) log_("warn", "Could not restore " + path + ": " + refusalText(why, path));
}

int64_t RefusalLog::Finish() {
  if (count_ > kMaxNamed && log_)
    log_("warn", "Could not restore " + std::to_string(count_ - kMaxNamed) +
                     " more item(s) that cannot be restored to a safe place");
  return count_;
}

RestoreSelection::RestoreSelection(const Point& p, const std::vector<std::string>& paths, std::string target)
    : p_(p), target_(std::move(target)) {
  auto add = [&](std::string_view path) {
    Request rq;
    rq.path = std::string(trimSlashes(path));
    const size_t slash = rq.path.rfind('/');
    if (slash != std::string::npos) rq.parent = rq.path.substr(0, slash);
    reqs_.push_back(std::move(rq));
  };
  // The empty request matches every entry and has no parent, so entries keep their whole path
  // below the target.
  if (paths.empty()) add("");
  for (const auto& path : paths) add(path);
}

Refusal RestoreSelection::Destination(const Taken& t, std::string& dest) const {
  const Entry& e = p_.Entries[t.entry];
  if (!safeRel(e.P)) return Refusal::kUnsafe;
  if (!target_.empty()) {
    std::string_view rel = e.P;
    const std::string& parent = reqs_[t.req].parent;
    // With the request "C/Users/docs" the parent is "C/Users", so "C/Users/docs/a.txt" loses 7 + 1
    // characters and becomes "docs/a.txt". Walk only pairs an entry with a request it lies under,
    // so the prefix is there to remove.
    if (!parent.empty()) rel.remove_prefix(parent.size() + 1);
    if (!safeRel(rel)) return Refusal::kUnsafe;
    dest = winpath::Join(target_, winpath::FromSlash(rel));
    return Refusal::kNone;
  }
  dest = OriginalPath(p_, e.P);
  return dest.empty() ? Refusal::kNoOrigin : Refusal::kNone;
}

size_t RestoreSelection::Walk(bool folders, const AcceptFunc& accept, const RefuseFunc& refuse) const {
  const auto& entries = p_.Entries;
  const bool sorted = std::is_sorted(entries.begin(), entries.end(),
                                     [](const Entry& a, const Entry& b) { return a.P < b.P; });
  std::vector<bool> took(entries.size(), false);
  size_t taken = 0;
  // One buffer serves all entries; accept must copy the destination if it needs it after
  // returning.
  std::string dest;
  for (size_t ri = 0; ri < reqs_.size(); ++ri) {
    const std::string& req = reqs_[ri].path;
    size_t from = 0;
    if (sorted && !req.empty()) {
      // Paths beginning with req are one run of the sorted entries.
      from = static_cast<size_t>(
          std::lower_bound(entries.begin(), entries.end(), req,
                           [](const Entry& e, const std::string& v) { return e.P < v; }) -
          entries.begin());
    }
    for (size_t i = from; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      // Leaving the run of the prefix ends the search, but under must still filter inside it:
      // "docs-old" sorts between "docs" and "docs/a" because "-" comes before "/".
      if (sorted && !req.empty() && e.P.compare(0, req.size(), req) != 0) break;
      if (took[i] || (e.Dir && !folders) || !under(e.P, req)) continue;
      // Marked before the destination is known, so overlapping requests neither restore nor refuse
      // an entry twice; the first request to take it also decides its parent.
      took[i] = true;
      ++taken;
      const Taken t{static_cast<uint32_t>(i), static_cast<uint32_t>(ri)};
      const Refusal why = Destination(t, dest);
      if (why == Refusal::kNone) {
        accept(t, dest);
      } else if (refuse) {
        refuse(t, why);
      }
    }
  }
  return taken;
}

}  // namespace vw::repo

#include "repo/backup_labels.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/text.h"
#include "base/winpath.h"
#include "repo/backup.h"
#include "repo/browse.h"

namespace vw::repo {

std::string foldCase(std::string_view s) { return lowerText(s); }

std::string SourceLabel(std::string_view path) {
  std::string p = TrimSpace(path);
  std::string_view v = p;
  if (HasPrefix(v, "\\\\?\\")) v.remove_prefix(4);
  if (HasPrefix(v, "\\\\")) v.remove_prefix(2);

  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == ':') {
      if (i + 1 < v.size() && (v[i + 1] == '\\' || v[i + 1] == '/')) {
        out += '_';
        ++i;
      }
      // A colon alone (a drive without a separator) is dropped.
      continue;
    }
    out += winpath::IsReservedChar(c) ? '_' : c;
  }
  auto trimmed = [](char c) { return c == '_' || c == ' ' || c == '.'; };
  size_t b = 0, e = out.size();
  while (b < e && trimmed(out[b])) ++b;
  while (e > b && trimmed(out[e - 1])) --e;
  out = out.substr(b, e - b);
  return out.empty() ? "Source" : out;
}

std::vector<std::string> UniqueLabels(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  std::map<std::string, int> seen;  // lower-cased base label -> paths with it
  std::set<std::string> taken;      // lower-cased labels given out
  for (const auto& path : paths) {
    const std::string base = SourceLabel(path);
    const std::string key = foldCase(base);
    int& n = seen[key];
    std::string label = base;
    // The first path of a label keeps it unless an earlier suffixed label
    // took that very name; later ones count on from how many came before.
    if (n > 0 || taken.count(key)) {
      for (int k = std::max(n + 1, 2);; ++k) {
        label = base + "_" + std::to_string(k);
        if (!taken.count(foldCase(label))) break;
      }
    }
    ++n;
    taken.insert(foldCase(label));
    out.push_back(std::move(label));
  }
  return out;
}

bool samePath(std::string_view a, std::string_view b) {
  return foldCase(winpath::Clean(a)) == foldCase(winpath::Clean(b));
}

std::string displayPath(const std::vector<Source>& sources, std::string_view pointPath) {
  const size_t slash = pointPath.find('/');
  const std::string_view label = pointPath.substr(0, slash);
  for (const Source& s : sources) {
    if (s.Label != label) continue;
    if (slash == std::string_view::npos) return s.Path;
    return winpath::Join(s.Path, winpath::FromSlash(pointPath.substr(slash + 1)));
  }
  return std::string(pointPath);
}

}  // namespace vw::repo

/*
 * Finds restore points by expanding a fixed set of folder patterns below each root and trying to
 * load a chain from every folder that matches. Each version of a loaded chain becomes one entry,
 * and all entries of a chain share the same chain object. The entries are sorted by time over all
 * roots, and ListLine turns one entry into a row of the menu's table.
 */
#include "bootmend/find.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/text.h"
#include "base/winpath.h"
#include "bootmend/console.h"
#include "bootmend/plan.h"
#include "platform/fs.h"

namespace vw::bootmend {

namespace {

// One element per folder level, where "*" stands for any folder name; the empty pattern yields the
// root itself.
const std::vector<std::vector<std::string>> kPatterns = {
    {},
    {"*"},
    {"chains", "*"},
    {"Vaultwick", "*", "*", "chains", "*"},
    {"*", "Vaultwick", "*", "*", "chains", "*"},
    {"*", "*", "chains", "*"},
};

// The folders that match the pattern's elements below root.
std::vector<std::string> expand(const std::string& root, const std::vector<std::string>& pattern) {
  // Works level by level: each element replaces the current folders by their matching children, so
  // one level without a match leaves an empty result.
  std::vector<std::string> current = {root};
  for (const auto& elem : pattern) {
    std::vector<std::string> next;
    for (const auto& dir : current) {
      if (elem == "*") {
        auto entries = platform::fs().ReadDir(dir);
        // A folder that cannot be listed is skipped and the search goes on with its siblings.
        if (!entries) continue;
        for (const auto& e : *entries) {
          if (e.isDir && !e.isLink) next.push_back(winpath::Join(dir, e.name));
        }
      } else {
        std::string child = winpath::Join(dir, elem);
        auto info = platform::fs().Lstat(child);
        if (info && info->isDir && !info->isLink) next.push_back(child);
      }
    }
    current = std::move(next);
  }
  return current;
}

std::string versionDrives(const image::ImageVersion& v) {
  std::vector<std::string> letters;
  for (const auto& vol : v.Volumes) letters.push_back(vol.Letter + ":");
  return Join(letters, ",");
}

}  // namespace

std::vector<Restorable> FindImages(const std::vector<std::string>& roots) {
  std::vector<Restorable> out;
  std::set<std::string> loaded;
  for (const auto& root : roots) {
    for (const auto& pattern : kPatterns) {
      for (const auto& dir : expand(root, pattern)) {
        // Overlapping roots can reach one folder twice; lower case makes D:\Images and d:\images
        // the same key.
        const std::string key = ToLowerAscii(winpath::Clean(dir));
        if (loaded.count(key)) continue;
        auto chain = image::loadChain(dir);
        if (!chain) continue;
        loaded.insert(key);
        auto shared = std::make_shared<const image::ImageChain>(std::move(*chain));
        for (size_t i = 0; i < shared->Versions.size(); ++i) {
          // The version at index 0 is the chain's full image; later ones are listed as changes.
          out.push_back({shared, shared->Versions[i], i == 0});
        }
      }
    }
  }
  // Comparing b with a puts the newest first; points with equal times stay in the order found.
  std::stable_sort(out.begin(), out.end(),
                   [](const Restorable& a, const Restorable& b) { return b.Version.Taken.Before(a.Version.Taken); });
  return out;
}

// The widths here must match the heading that Menu::Restore prints. A computer name over 10
// characters becomes 9 plus "…", which fills the column exactly.
std::string ListLine(const Restorable& r) {
  const auto& v = r.Version;
  std::string line = padRight(v.Name, 16) + "  " + padRight(cutText(r.Chain->Computer, 10, 9), 10) + "  " +
                     padRight(versionDrives(v), 8) + "  " + padRight(r.Full ? "full" : "changes", 7) + "  " + gb(v.Used);
  if (v.Layout) {
    std::string model = TrimSpace(v.Layout->Maker + " " + v.Layout->Model);
    if (!model.empty()) line += "  " + cutText(model, 24, 23);
  }
  return line;
}

}  // namespace vw::bootmend

/*
 * Recognises the temporary files of restores by their name and deletes those an interrupted
 * restore left in a folder. One process-wide set of lower-cased paths, guarded by its own mutex,
 * marks the temporaries still being written, and the sweep looks up each candidate there before
 * deleting it.
 */
#include "repo/restore_leftovers.h"

#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "repo/restore.h"

namespace vw::repo {

namespace {

constexpr size_t kRandomChars = 12;

// Temporary files being written by restores of this process, by
// lower-cased path (Windows compares paths without regard to case).
struct LiveTemps {
  std::mutex mu;  // guards paths
  std::unordered_set<std::string> paths;
};

LiveTemps& live() {
  static LiveTemps* t = new LiveTemps();  // never destroyed: used until exit
  return *t;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool isRestoreTempName(std::string_view name) {
  if (!HasSuffix(name, kRestoreSuffix)) return false;
  name.remove_suffix(kRestoreSuffix.size());
  // Before the random part there must be a dot and at least one more character, hence 12 + 2:
  // ".0123456789ab.qmbrestore" leaves 13 characters here and is refused.
  if (name.size() < kRandomChars + 2) return false;
  const std::string_view rnd = name.substr(name.size() - kRandomChars);
  for (char c : rnd)
    if (!isLowerHex(c)) return false;
  return name[name.size() - kRandomChars - 1] == '.';
}

void registerRestoreTemp(const std::string& path) {
  LiveTemps& t = live();
  std::lock_guard<std::mutex> lk(t.mu);
  t.paths.insert(ToLowerAscii(path));
}

void unregisterRestoreTemp(const std::string& path) {
  LiveTemps& t = live();
  std::lock_guard<std::mutex> lk(t.mu);
  t.paths.erase(ToLowerAscii(path));
}

void LeftoverSweep::Folder(const std::string& dir) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The folder is marked before it is listed, so a second thread returns at once, possibly while
    // the first is still deleting, and a folder that could not be listed is not tried again.
    if (!swept_.insert(ToLowerAscii(dir)).second) return;
  }
  auto& fs = platform::fs();
  auto list = fs.ReadDir(dir);
  if (!list) return;
  for (const auto& f : *list) {
    if (!f.isRegular || f.isLink || !isRestoreTempName(f.name)) continue;
    const std::string path = winpath::Join(dir, f.name);
    {
      LiveTemps& t = live();
      std::lock_guard<std::mutex> lk(t.mu);
      if (t.paths.count(ToLowerAscii(path))) continue;
    }
    (void)fs.Remove(path);
  }
}

}  // namespace vw::repo

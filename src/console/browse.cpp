/*
 * Serves the console's folder picker and the check of a backup location. Each handler reads its
 * fields from the request's JSON, trims and checks them, works on the file system directly and
 * answers with JSON or a 400 and a readable message. For paths starting with two backslashes,
 * listing and checking first try to connect the share with the stored settings; that result is
 * ignored, because the folder access that follows shows whether it worked. The handlers keep no
 * state between requests.
 */
#include "console/browse.h"

#include <algorithm>

#include "base/fullpath.h"
#include "base/text.h"
#include "base/winpath.h"
#include "console/envelope.h"
#include "engine/format.h"
#include "engine/network.h"
#include "platform/drives.h"
#include "platform/fs.h"
#include "repo/friendly.h"
#include "repo/repo.h"

namespace vw::console {

namespace {

// Goes by spelling alone: a share mapped to a drive letter does not count, so it gets no
// connection attempt and no hint about Settings > Network.
bool isNetworkPath(std::string_view p) { return HasPrefix(p, "\\\\"); }

// One entry of a listing; "info" and "type" are left out when empty.
Json fsItem(const std::string& name, const std::string& path, const std::string& info,
            const std::string& type) {
  Json j = Json::object();
  j["name"] = name;
  j["path"] = path;
  if (!info.empty()) j["info"] = info;
  if (!type.empty()) j["type"] = type;
  return j;
}

// The folder above path, or "" at a drive or share root.
std::string parentOf(const std::string& path) {
  // Covers "C:\" and also a bare ":\", both at most three bytes. The empty result, sent back to
  // hFsList as a path, gives the list of drives.
  if (path.size() <= 3 && HasSuffix(path, ":\\")) return "";
  std::string up = winpath::Parent(path);
  if (up == path) return "";
  if (isNetworkPath(path)) {
    // Trailing backslashes are taken off before the comparison, so "\\NAS\Backup\" is compared as
    // "\\NAS\Backup". Without this stop the picker would be offered the level above the share.
    std::string bare = path;
    while (!bare.empty() && bare.back() == '\\') bare.pop_back();
    if (winpath::EqualFold(bare, platform::shareRoot(path))) return "";
  }
  return up;
}

}  // namespace

void FolderRoutes::hFsList(const httplib::Request& r, httplib::Response& w) {
  std::string path;
  bool files = false;
  (void)readJSON(r, [&](LooseDecoder& d) {
    d.Get("path", path);
    d.Get("files", files);
  });
  path = TrimSpace(path);

  if (path.empty()) {
    Json items = Json::array();
    for (const auto& d : platform::listDrives()) {
      std::string name = d.label.empty() ? d.root : d.root + "  " + d.label;
      std::string info;
      // A drive that reports no size gets an empty info, which fsItem then leaves out, instead of
      // "0 free of 0".
      if (d.total > 0) {
        info = engine::humanBytes(d.free) + " free of " + engine::humanBytes(d.total);
      }
      items.push_back(fsItem(name, d.root, info, d.type));
    }
    // The parent is null here, while a drive or share root has "". The two differ: null means
    // there is nothing above, "" means the drive list is above.
    writeJSON(w, Json{{"path", ""}, {"parent", nullptr}, {"items", std::move(items)}});
    return;
  }

  const bool network = isNetworkPath(path);
  if (network) {
    // A share connected here stays connected, so the picker can go on
    // listing it.
    (void)engine::prepareNetwork({path}, nullptr, store_.Get());
  }
  auto entries = platform::fs().ReadDir(path);
  if (!entries) {
    std::string msg = "Cannot open " + path + ": " + repo::FriendlyErr(entries.error());
    if (network) msg += ". For a network folder add its username and password in Settings > Network.";
    writeErr(w, 400, msg);
    return;
  }

  struct Entry {
    bool dir;
    std::string key;
    Json item;
  };
  std::vector<Entry> list;
  int fileCount = 0;
  for (const auto& e : *entries) {
    // Links and the two system folders are left out altogether; a skipped link to a file is not in
    // fileCount either.
    if (e.isLink || EqualFoldAscii(e.name, "$RECYCLE.BIN") ||
        EqualFoldAscii(e.name, "System Volume Information")) {
      continue;
    }
    std::string full = winpath::Join(path, e.name);
    if (e.isDir) {
      list.push_back({true, ToLowerAscii(e.name), fsItem(e.name, full, "", "dir")});
      continue;
    }
    // Counted even when files were not asked for, so a picker showing just folders can still tell
    // that the folder is not empty.
    fileCount++;
    if (files) {
      list.push_back(
          {false, ToLowerAscii(e.name), fsItem(e.name, full, engine::humanBytes(e.size), "file")});
    }
  }
  // Folders come before files, each group by its lower-cased name. Only ASCII letters are folded,
  // so "Ä" and "ä" have different keys. Names with equal keys keep the order ReadDir gave them.
  std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;
  });
  Json items = Json::array();
  for (auto& e : list) items.push_back(std::move(e.item));

  std::string parent = parentOf(path);
  Json out = Json::object();
  out["path"] = path;
  out["parent"] = parent;
  out["items"] = std::move(items);
  out["files"] = fileCount;
  out["backup"] = repo::Exists(path);
  writeJSON(w, out);
}

// More than a query: a missing folder is created and stays, even when a later step fails. The
// order is connect, open or create, write a probe, then measure the space.
void FolderRoutes::hDestCheck(const httplib::Request& r, httplib::Response& w) {
  std::string path;
  (void)readJSON(r, [&](LooseDecoder& d) { d.Get("path", path); });
  path = TrimSpace(path);
  if (path.empty()) {
    writeErr(w, 400, "Please choose a backup location.");
    return;
  }
  // A relative path would be the service's working folder.
  if (!winpath::IsFull(path)) {
    writeErr(w, 400, "Please choose a full path for the backup location, like E:\\Backups or \\\\NAS\\Backup.");
    return;
  }
  const bool network = isNetworkPath(path);
  // Each message from prepareNetwork overwrites the one before, so the error text below carries
  // the last one. The general hint about Settings > Network is used when there was none.
  std::string lastMsg;
  if (network) {
    (void)engine::prepareNetwork(
        {path}, [&](std::string_view, std::string_view msg) { lastMsg = std::string(msg); },
        store_.Get());
  }
  if (!platform::IsDir(path)) {
    if (auto st = platform::fs().MkdirAll(path); !st) {
      std::string msg = "Cannot open or create " + path + ": " + repo::FriendlyErr(st.error());
      if (!lastMsg.empty()) {
        msg += " (" + lastMsg + ")";
      } else if (network) {
        msg += ". Add the network username and password in Settings > Network.";
      }
      writeErr(w, 400, msg);
      return;
    }
  }
  // A folder that opens may still refuse writing, so a small file is really written. It is removed
  // at once, and a failed removal does not change the answer.
  std::string probe = winpath::Join(path, ".qmb-write-test");
  if (auto st = platform::WriteWholeFile(probe, "ok"); !st) {
    writeErr(w, 400, "Cannot write to " + path + ": " + repo::FriendlyErr(st.error()));
    return;
  }
  (void)platform::fs().Remove(probe);

  auto space = platform::diskSpace(path);
  std::string kind = "folder";
  if (network) {
    kind = "network";
  } else if (std::string vol = winpath::VolumeName(path); !vol.empty()) {
    // VolumeName gives "E:" for "E:\Backups"; the backslash is added to ask about the root "E:\".
    // A local path without a volume name stays "folder".
    kind = platform::driveType(vol + "\\");
  }
  Json out = Json::object();
  out["ok"] = true;
  out["free"] = space.free;
  out["total"] = space.total;
  out["kind"] = kind;
  out["free_text"] = engine::humanBytes(space.free);
  writeJSON(w, out);
}

void FolderRoutes::hMkdir(const httplib::Request& r, httplib::Response& w) {
  std::string path, name;
  (void)readJSON(r, [&](LooseDecoder& d) {
    d.Get("path", path);
    d.Get("name", name);
  });
  name = TrimSpace(name);
  // The name is checked apart from the path, since backslashes and colons are normal in a full
  // path but not in a single folder name.
  if (name.empty() || std::any_of(name.begin(), name.end(), winpath::IsReservedChar)) {
    writeErr(w, 400, "Please enter a valid folder name.");
    return;
  }
  path = TrimSpace(path);
  if (!winpath::IsFull(path)) {
    writeErr(w, 400, "Please choose the folder to create it in.");
    return;
  }
  std::string dir = winpath::Join(path, name);
  if (auto st = platform::fs().MkdirAll(dir, 0755); !st) {
    writeErr(w, 400, "Cannot create the folder: " + repo::FriendlyErr(st.error()));
    return;
  }
  // Returns the joined path, so the caller can open or select the new folder without building the
  // path itself.
  writeJSON(w, Json{{"path", dir}});
}

}  // namespace vw::console

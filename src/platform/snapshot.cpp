#include "platform/snapshot.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/text.h"
#include "base/winpath.h"
#include "platform/drives.h"
#include "platform/fs.h"
#include "platform/vss.h"
#include "platform/winsys.h"

namespace vw::platform {

namespace {

using std::chrono::minutes;

constexpr auto kCreateTimeout = minutes(10);

// Process-wide state, never destroyed: workers may outlive a caller and
// still run while the process exits.
struct Registry {
  std::mutex creation;                                             // held by a worker for the whole of one creation
  std::mutex tableMu;                                              // guards table
  std::map<std::string, std::unique_ptr<vss::VssSnapshot>> table;  // live shadow copies by ID
};
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// The worker's reply: one slot, so the worker never waits for a reader.
struct Reply {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool ready = false;
  bool abandoned = false;  // the caller gave up: the worker releases the copy
  std::unique_ptr<vss::VssSnapshot> snap;
  std::optional<Error> err;
};

void release(std::unique_ptr<vss::VssSnapshot> snap) {
  if (snap) (void)snap->Delete();
}

void worker(std::shared_ptr<Reply> reply, std::string volumeRoot) {
  std::unique_ptr<vss::VssSnapshot> snap;
  std::optional<Error> err;
  {
    std::lock_guard<std::mutex> lk(registry().creation);
    try {
      auto made = vss::newVssSnapshot("ms", volumeRoot, kCreateTimeout);
      if (made) {
        snap = std::move(*made);
      } else {
        err = made.error();
      }
    } catch (const std::exception& e) {
      err = Error::New(std::string("VSS internal error: ") + e.what());
    } catch (...) {
      err = Error::New("VSS internal error: unknown exception");
    }
  }
  std::unique_lock<std::mutex> lk(reply->mu);
  if (reply->abandoned) {
    lk.unlock();
    release(std::move(snap));
    return;
  }
  reply->ready = true;
  reply->snap = std::move(snap);
  reply->err = std::move(err);
  lk.unlock();
  reply->cv.notify_all();
}

std::string snapDir() { return winpath::Join(dataDir(), "snap"); }

}  // namespace

bool snapVolumeOK(const std::string& volume) {
  const std::string root = volume + "\\";
  const std::string type = driveType(root);
  if (type != "fixed" && type != "removable") return false;
  const std::string fs = volumeInfo(root).fs;
  return EqualFoldAscii(fs, "NTFS") || EqualFoldAscii(fs, "ReFS");
}

std::string snapListPath() { return winpath::Join(dataDir(), "snapshots.txt"); }

Result<Snapshot> createSnapshot(const Context& ctx, const std::string& volume) {
  // 1. The worker.
  auto reply = std::make_shared<Reply>();
  std::thread(worker, reply, volume + "\\").detach();

  // 2. Whichever comes first: the context's end or the reply.
  uint64_t cb = ctx.OnCancel([reply] {
    std::lock_guard<std::mutex> lk(reply->mu);
    reply->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(reply->mu);
  const auto deadline = ctx.Deadline();
  while (!reply->ready && !ctx.Done()) {
    if (deadline) {
      reply->cv.wait_until(lk, *deadline);
    } else {
      reply->cv.wait(lk);
    }
  }
  if (!reply->ready) {
    // 3. The caller gave up: a late shadow copy is the worker's to release.
    reply->abandoned = true;
    lk.unlock();
    ctx.RemoveCallback(cb);
    return Fail(ctx.Err().value_or(ErrCanceled));
  }
  std::unique_ptr<vss::VssSnapshot> snap = std::move(reply->snap);
  std::optional<Error> err = std::move(reply->err);
  lk.unlock();
  ctx.RemoveCallback(cb);

  // 4.
  if (err) return Fail(Error::Wrap("snapshot failed", *err));

  // 5.
  Snapshot s;
  std::string drive = volume;
  if (!drive.empty() && drive.back() == ':') drive.pop_back();
  s.ID = drive + "-" + std::to_string(systemClock().Now().UnixNano());
  s.Device = snap->snapshotDeviceObject;
  while (!s.Device.empty() && s.Device.back() == '\\') s.Device.pop_back();
  s.Volume = volume;

  // 6.
  {
    std::lock_guard<std::mutex> tl(registry().tableMu);
    registry().table[s.ID] = std::move(snap);
  }

  // 7.
  (void)fs().MkdirAll(snapDir(), 0700);
  s.Link = winpath::Join(snapDir(), s.ID);

  // 8.
  if (auto st = fs().Symlink(s.Device + "\\", s.Link); !st) {
    deleteSnapshot(&s);
    return Fail(Error::Wrap("snapshot link failed", st.error()));
  }
  return s;
}

void deleteSnapshot(const Snapshot* snapshot) {
  if (!snapshot) return;
  if (!snapshot->Link.empty()) {
    // Only the link itself goes: Remove unlinks, it never descends.
    auto info = fs().Lstat(snapshot->Link);
    if (info && info->isLink) (void)fs().Remove(snapshot->Link);
  }
  std::unique_ptr<vss::VssSnapshot> snap;
  {
    std::lock_guard<std::mutex> lk(registry().tableMu);
    auto it = registry().table.find(snapshot->ID);
    if (it != registry().table.end()) {
      snap = std::move(it->second);
      registry().table.erase(it);
    }
  }
  release(std::move(snap));
}

void cleanupSnapshots() {
  (void)fs().Remove(snapListPath());
  const std::string dir = snapDir();
  auto info = fs().Lstat(dir);
  if (!info) return;
  if (!info->isDir) {
    // A link (or file) in place of the folder is removed itself; its target
    // is never listed.
    (void)fs().Remove(dir);
    return;
  }
  auto entries = fs().ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) (void)fs().Remove(winpath::Join(dir, e.name));
}

}  // namespace vw::platform

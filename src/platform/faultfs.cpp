/*
 * Wraps another file system so that tests can make chosen operations fail and can simulate a power
 * cut. An operation first passes powerGate, which counts it and may refuse it, then check, which
 * raises injected faults or asks the hook, and then reaches the base; opened files come back
 * wrapped so that their reads and writes take the same path. While power is tracked, powerMu_
 * stays held for the whole operation, and mu_ is only taken inside it, never the other way round.
 * The model keeps the durable content of touched files and an ordered list of unsettled name
 * changes, from which ApplyPowerCut rewrites the host disk.
 */
#include "platform/faultfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "platform/pathmap.h"

namespace vw::platform {

namespace {

constexpr int kErrNotReady = 21;  // "The device is not ready."

// Host file helpers of the power-cut model; they bypass the facade.
bool hostIsFile(const std::string& h) {
  // lstat does not follow links, so a symbolic link is not a file here even when its target is
  // one.
  struct stat st;
  return ::lstat(h.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool hostExists(const std::string& h) {
  struct stat st;
  return ::lstat(h.c_str(), &st) == 0;
}

// Returns an empty string for a file that can't be opened, and what was read so far when a read
// fails; callers can't tell either from a short file.
std::string hostRead(const std::string& h) {
  std::string out;
  int fd = ::open(h.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void hostWrite(const std::string& h, const std::string& data) {
  std::error_code ec;
  // The folder may have been removed since the content was recorded, so it is made again before
  // the file is put back.
  std::filesystem::create_directories(std::filesystem::path(h).parent_path(), ec);
  int fd = ::open(h.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// The folder part of a host path as plain text: "/t/repo/x" gives "/t/repo". powerDurable compares
// it for exact equality with the flushed folder.
std::string hostDirOf(const std::string& h) {
  auto pos = h.find_last_of('/');
  return pos == std::string::npos ? std::string(".") : h.substr(0, pos);
}

// An empty result means the path has no host counterpart; Create, Rename and Remove then leave the
// file out of the model.
std::string hostOf(const std::string& winPath) {
  auto h = HostPath(winPath);
  return h ? *h : std::string();
}

class FaultReadFile : public ReadFile {
 public:
  FaultReadFile(FaultFS& owner, std::unique_ptr<ReadFile> inner, std::string path)
      : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}

  Result<size_t> Read(char* buf, size_t n) override {
    std::optional<Error> out;
    // The lock must stay in a named variable: it keeps the inner read inside the serialised
    // section until the method returns.
    auto lk = owner_.powerGate("read", path_, out);
    if (out) return vw::Fail(*out);
    if (auto e = owner_.check("read", path_)) return vw::Fail(*e);
    return inner_->Read(buf, n);
  }
  Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    std::optional<Error> out;
    auto lk = owner_.powerGate("read", path_, out);
    if (out) return vw::Fail(*out);
    if (auto e = owner_.check("read", path_)) return vw::Fail(*e);
    return inner_->ReadAt(buf, n, off);
  }

 private:
  FaultFS& owner_;
  std::unique_ptr<ReadFile> inner_;
  std::string path_;
};

// A writable file sharing its PowerFile record with the owner's map. A rename while the file is
// open updates the record's path, so a later Sync reads the right host file, while path_ keeps the
// name used at opening for matching faults.
class FaultWriteFile : public WriteFile {
 public:
  FaultWriteFile(FaultFS& owner, std::unique_ptr<WriteFile> inner, std::string path,
                 std::shared_ptr<FaultFS::PowerFile> power)
      : owner_(owner), inner_(std::move(inner)), path_(std::move(path)), power_(std::move(power)) {}

  Status Write(std::string_view data) override {
    std::optional<Error> out;
    auto lk = owner_.powerGate("write", path_, out);
    if (out) return vw::Fail(*out);
    if (auto e = owner_.check("write", path_)) return vw::Fail(*e);
    auto [allowed, err] = owner_.takeBudget(path_, data.size());
    // Marked before the inner write, so that a write failing halfway still counts as unflushed
    // content. Without the lock tracking is off, and the record is left alone.
    if (power_ && lk.owns_lock()) owner_.powerWritten(*power_);
    // With 4 bytes of budget left, a 10-byte write stores its first 4 bytes and then returns the
    // budget's error. A failure of the inner write is returned instead of that error.
    if (allowed > 0) VW_TRY(inner_->Write(data.substr(0, allowed)));
    if (err) return vw::Fail(*err);
    return Ok();
  }
  Status WriteAt(std::string_view data, int64_t off) override {
    std::optional<Error> out;
    auto lk = owner_.powerGate("write", path_, out);
    if (out) return vw::Fail(*out);
    if (auto e = owner_.check("write", path_)) return vw::Fail(*e);
    // The budget is charged for bytes written, not for growth: overwriting the same range twice
    // costs twice.
    auto [allowed, err] = owner_.takeBudget(path_, data.size());
    if (power_ && lk.owns_lock()) owner_.powerWritten(*power_);
    if (allowed > 0) VW_TRY(inner_->WriteAt(data.substr(0, allowed), off));
    if (err) return vw::Fail(*err);
    return Ok();
  }
  Status Truncate(int64_t size) override {
    std::optional<Error> out;
    auto lk = owner_.powerGate("write", path_, out);
    if (out) return vw::Fail(*out);
    if (auto e = owner_.check("write", path_)) return vw::Fail(*e);
    // A change of size is content a cut must undo, so it makes the record dirty, but it takes
    // nothing from the write budget.
    if (power_ && lk.owns_lock()) owner_.powerWritten(*power_);
    return inner_->Truncate(size);
  }
  Status Sync() override {
    std::optional<Error> out;
    auto lk = owner_.powerGate("sync", path_, out);
    if (out) return vw::Fail(*out);
    if (auto e = owner_.check("sync", path_)) return vw::Fail(*e);
    if (lk.owns_lock()) {
      // The model decides what a flush keeps; the real disk is not asked.
      if (power_) owner_.powerSynced(*power_);
      return Ok();
    }
    return inner_->Sync();
  }
  // Closing flushes nothing in the model: a file written and closed without a Sync stays dirty and
  // loses those writes in a cut.
  Status Close() override {
    std::optional<Error> out;
    auto lk = owner_.powerGate("close", path_, out);
    if (out) {
      (void)inner_->Close();
      return vw::Fail(*out);
    }
    if (auto e = owner_.check("close", path_)) {
      (void)inner_->Close();  // the handle is gone either way
      return vw::Fail(*e);
    }
    return inner_->Close();
  }

 private:
  FaultFS& owner_;
  std::unique_ptr<WriteFile> inner_;
  std::string path_;
  std::shared_ptr<FaultFS::PowerFile> power_;  // null when not tracked
};

}  // namespace

void FaultFS::Fail(std::string op, std::string pathPart, int code, bool once) {
  std::lock_guard<std::mutex> lk(mu_);
  faults_.push_back(Fault{std::move(op), std::move(pathPart), code, once, false});
}

void FaultFS::FailWritesAfter(std::string pathPart, int64_t bytes, int code) {
  std::lock_guard<std::mutex> lk(mu_);
  budgets_.push_back(Budget{std::move(pathPart), bytes, code});
}

void FaultFS::SetHook(Hook hook) {
  std::lock_guard<std::mutex> lk(mu_);
  hook_ = std::move(hook);
}

// Leaves the count of injected failures and the whole power-cut state as they are.
void FaultFS::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  faults_.clear();
  budgets_.clear();
  hook_ = nullptr;
}

int FaultFS::Injected() const {
  std::lock_guard<std::mutex> lk(mu_);
  return injected_;
}

std::optional<Error> FaultFS::check(const std::string& op, const std::string& path, const std::string& alias,
                                    const std::string& path2) {
  // The hook is copied and called without mu_, so it may add faults or clear them. While tracking,
  // powerMu_ is still held, so a hook must not call operations of this object or PowerIsOut and
  // Ops, which would lock it again.
  Hook hook;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& f : faults_) {
      if (f.used) continue;
      bool opMatch = f.op == "*" || f.op == op || (!alias.empty() && f.op == alias);
      bool pathMatch = path.find(f.pathPart) != std::string::npos ||
                       (!path2.empty() && path2.find(f.pathPart) != std::string::npos);
      if (!opMatch || !pathMatch) continue;
      // The entry stays in the list and is merely skipped from now on, so the order of the others
      // doesn't change.
      if (f.once) f.used = true;
      ++injected_;
      std::string shown = path2.empty() ? path : path + " " + path2;
      return Error::Path(op, shown, WinErr(f.code));
    }
    hook = hook_;
  }
  // Reached only when no fault matched. The hook sees the first path alone, so for a rename it
  // gets the source.
  if (hook) {
    if (auto e = hook(op, path)) {
      std::lock_guard<std::mutex> lk(mu_);
      ++injected_;
      return e;
    }
  }
  return std::nullopt;
}

std::pair<size_t, std::optional<Error>> FaultFS::takeBudget(const std::string& path, size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  // Only the first budget that matches is charged. With 10 bytes left, a write of 4 leaves 6, a
  // following write of 8 is allowed 6 and fails, and a later write of 1 is allowed 0 and fails.
  for (auto& b : budgets_) {
    if (path.find(b.pathPart) == std::string::npos) continue;
    if (static_cast<int64_t>(n) <= b.left) {
      b.left -= static_cast<int64_t>(n);
      return {n, std::nullopt};
    }
    size_t allowed = static_cast<size_t>(b.left);
    b.left = 0;
    ++injected_;
    return {allowed, Error::Path("write", path, WinErr(b.code))};
  }
  return {n, std::nullopt};
}

// The power gate (held for the rest of the operation while tracking), then
// the injected faults.
#define VW_FAULT(op, path)                                  \
  std::optional<Error> _out;                                \
  auto _power = powerGate(op, path, _out);                  \
  if (_out) return vw::Fail(*_out);                         \
  do {                                                      \
    if (auto _e = check(op, path)) return vw::Fail(*_e);    \
  } while (0)

Result<FileInfo> FaultFS::Stat(const std::string& path) {
  // The macro declares _power in this function's own scope, so the lock outlives the checks and
  // covers the base call too.
  VW_FAULT("stat", path);
  return base_.Stat(path);
}

Result<FileInfo> FaultFS::Lstat(const std::string& path) {
  VW_FAULT("lstat", path);
  return base_.Lstat(path);
}

Result<std::vector<FileInfo>> FaultFS::ReadDir(const std::string& path, ListNames names) {
  VW_FAULT("readdir", path);
  return base_.ReadDir(path, names);
}

Result<std::unique_ptr<ReadFile>> FaultFS::OpenRead(const std::string& path) {
  VW_FAULT("open", path);
  VW_ASSIGN(auto f, base_.OpenRead(path));
  return std::unique_ptr<ReadFile>(new FaultReadFile(*this, std::move(f), path));
}

Result<std::unique_ptr<WriteFile>> FaultFS::Create(const std::string& path, CreateMode mode, uint32_t perm) {
  std::optional<Error> out;
  auto lk = powerGate("open", path, out);
  if (out) return vw::Fail(*out);
  if (auto e = check("open", path, "create")) return vw::Fail(*e);
  if (!lk.owns_lock()) {
    VW_ASSIGN(auto f, base_.Create(path, mode, perm));
    return std::unique_ptr<WriteFile>(new FaultWriteFile(*this, std::move(f), path, nullptr));
  }
  const std::string h = hostOf(path);
  // Whether the file existed, whether it was tracked and what it held must all be found out before
  // base_.Create, which may create or empty it.
  const bool existed = !h.empty() && hostExists(h);
  auto known = powerFiles_.find(h);
  // The content a cut goes back to, taken before a truncation.
  std::string before = known == powerFiles_.end() && existed ? hostRead(h) : std::string();
  VW_ASSIGN(auto f, base_.Create(path, mode, perm));
  std::shared_ptr<PowerFile> rec;
  if (!h.empty()) {
    rec = powerTrack(h);
    // powerTrack has just read the file after a possible truncation, so the earlier content
    // replaces what it found. The end iterator of a map stays valid across the insertion, so the
    // test still tells whether the file was untracked before.
    if (known == powerFiles_.end()) rec->durable = std::move(before);
    // Only a new name needs settling. Content has its own record: if the cut keeps the name but
    // the writes were never flushed, an empty file remains.
    if (!existed) pending_.push_back(PowerOp{PowerOp::kCreate, h, "", nullptr});
    // Emptying an existing file is a change by itself: a file holding "v1" that is truncated and
    // never written goes back to "v1" after a cut.
    if (existed && mode == CreateMode::kTruncate) rec->dirty = true;
  }
  return std::unique_ptr<WriteFile>(new FaultWriteFile(*this, std::move(f), path, std::move(rec)));
}

Status FaultFS::Mkdir(const std::string& path, uint32_t perm) {
  VW_FAULT("mkdir", path);
  return base_.Mkdir(path, perm);
}

Status FaultFS::MkdirAll(const std::string& path, uint32_t perm) {
  VW_FAULT("mkdir", path);
  return base_.MkdirAll(path, perm);
}

Status FaultFS::Rename(const std::string& from, const std::string& to) {
  std::optional<Error> out;
  auto lk = powerGate("rename", from, out);
  if (out) return vw::Fail(*out);
  if (auto e = check("rename", from, "", to)) return vw::Fail(*e);
  if (!lk.owns_lock()) return base_.Rename(from, to);
  const std::string hf = hostOf(from), ht = hostOf(to);
  // Only the renames of plain files are recorded; folders and links go straight to the base.
  if (hf.empty() || ht.empty() || !hostIsFile(hf)) return base_.Rename(from, to);
  // The file about to be replaced, taken before the rename destroys it. A tracked file brings its
  // last durable content, which may be older than what it holds now; an untracked one counts as
  // durable as it stands.
  std::shared_ptr<PowerFile> gone;
  if (hostIsFile(ht)) {
    auto it = powerFiles_.find(ht);
    gone = it != powerFiles_.end() ? it->second
                                   : std::make_shared<PowerFile>(PowerFile{ht, hostRead(ht), false});
  }
  // Must come before the rename, since a file not yet tracked is read under its old path.
  auto moving = powerTrack(hf);
  VW_TRY(base_.Rename(from, to));
  powerFiles_.erase(hf);
  // A handle still open on the replaced file shares this record. With the path empty, its Sync
  // does nothing instead of storing the new file's content as the old one's.
  if (gone) gone->path.clear();
  moving->path = ht;
  powerFiles_[ht] = moving;
  pending_.push_back(PowerOp{PowerOp::kRename, hf, ht, gone});
  return Ok();
}

Status FaultFS::Remove(const std::string& path) {
  VW_FAULT("remove", path);
  if (!_power.owns_lock()) return base_.Remove(path);
  const std::string h = hostOf(path);
  if (h.empty() || !hostIsFile(h)) return base_.Remove(path);
  // Tracked before the removal, while the content can still be read; the pending entry then holds
  // the record so that a cut can put the file back.
  auto rec = powerTrack(h);
  VW_TRY(base_.Remove(path));
  powerFiles_.erase(h);
  rec->path.clear();
  pending_.push_back(PowerOp{PowerOp::kRemove, h, "", rec});
  return Ok();
}

Status FaultFS::RemoveAll(const std::string& path) {
  VW_FAULT("remove", path);
  VW_TRY(base_.RemoveAll(path));
  if (_power.owns_lock()) {
    // Durable at once: the files below are no longer tracked.
    const std::string h = hostOf(path);
    for (auto it = powerFiles_.begin(); it != powerFiles_.end();) {
      // The added slash keeps siblings out: removing "/t/a" drops "/t/a/x" but not "/t/ab".
      if (it->first == h || it->first.rfind(h + "/", 0) == 0) {
        it->second->path.clear();
        it = powerFiles_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return Ok();
}

Status FaultFS::SetTimes(const std::string& path, int64_t atimeNs, int64_t mtimeNs) {
  VW_FAULT("chtimes", path);
  return base_.SetTimes(path, atimeNs, mtimeNs);
}

Status FaultFS::Chmod(const std::string& path, uint32_t perm) {
  VW_FAULT("chmod", path);
  return base_.Chmod(path, perm);
}

Status FaultFS::SyncDir(const std::string& path) {
  VW_FAULT("sync", path);
  if (!_power.owns_lock()) return base_.SyncDir(path);
  // Settles only name changes directly in this folder; contents of its files stay as durable as
  // they were.
  powerDurable(hostOf(path));
  return Ok();
}

Status FaultFS::SyncFS(const std::string& path) {
  VW_FAULT("syncfs", path);
  if (!_power.owns_lock()) return base_.SyncFS(path);
  // Everything written so far, to every file and folder, is on the disk.
  for (auto& [h, rec] : powerFiles_) powerSynced(*rec);
  pending_.clear();
  return Ok();
}

// Bypasses the gate and the faults, so asking for it neither counts as an operation nor moves the
// point of a cut.
int64_t FaultFS::UnflushedBytes(const std::string&) { return unflushed_.load(); }

// --- power cuts ---

std::unique_lock<std::mutex> FaultFS::powerGate(const std::string& op, const std::string& path,
                                                std::optional<Error>& out) {
  // Returns the lock still held while tracking and an empty one otherwise; callers use owns_lock()
  // as the test for tracking.
  std::unique_lock<std::mutex> lk(powerMu_);
  if (!tracking_) {
    lk.unlock();
    return std::unique_lock<std::mutex>();
  }
  ++ops_;
  // The operation that reaches the limit is itself refused. The outage then lasts until
  // ApplyPowerCut or TrackPowerCut, even if the cut is disarmed meanwhile.
  if (!out_ && cutAt_ > 0 && ops_ >= cutAt_) out_ = true;
  if (out_) out = Error::Path(op, path, WinErr(kErrNotReady));
  return lk;
}

std::shared_ptr<FaultFS::PowerFile> FaultFS::powerTrack(const std::string& host) {
  auto it = powerFiles_.find(host);
  if (it != powerFiles_.end()) return it->second;
  // A file met for the first time is taken to be durable as it is now, so callers that change an
  // existing file must capture its content first.
  auto rec = std::make_shared<PowerFile>(PowerFile{host, hostRead(host), false});
  powerFiles_[host] = rec;
  return rec;
}

void FaultFS::powerWritten(PowerFile& f) { f.dirty = true; }

void FaultFS::powerSynced(PowerFile& f) {
  // A removed or replaced file has no path to read, and a clean one already has its durable
  // content.
  if (f.path.empty() || !f.dirty) return;
  f.durable = hostRead(f.path);
  f.dirty = false;
}

void FaultFS::powerDurable(const std::string& hostDir) {
  std::vector<PowerOp> still;
  for (auto& op : pending_) {
    // A rename settles with its destination. After creating /a/x and renaming it to /b/x, flushing
    // /b settles the rename and leaves the creation pending; undoing that later finds no /a/x and
    // does nothing.
    const std::string& named = op.kind == PowerOp::kRename ? op.to : op.from;
    if (hostDirOf(named) != hostDir) still.push_back(std::move(op));
  }
  pending_ = std::move(still);
}

void FaultFS::TrackPowerCut() {
  std::lock_guard<std::mutex> lk(powerMu_);
  tracking_ = true;
  out_ = false;
  ops_ = 0;
  cutAt_ = 0;
  powerFiles_.clear();
  pending_.clear();
}

void FaultFS::CutPowerAfter(int64_t n) {
  std::lock_guard<std::mutex> lk(powerMu_);
  // After 5 operations, an argument of 1 sets the limit to 6, which the very next operation
  // reaches.
  cutAt_ = n > 0 ? ops_ + n : 0;
}

bool FaultFS::PowerIsOut() const {
  std::lock_guard<std::mutex> lk(powerMu_);
  return out_;
}

int64_t FaultFS::Ops() const {
  std::lock_guard<std::mutex> lk(powerMu_);
  return ops_;
}

void FaultFS::ApplyPowerCut(uint64_t seed) {
  std::lock_guard<std::mutex> lk(powerMu_);
  std::mt19937_64 rng(seed);
  // Anything from none to all may survive: with 3 pending changes the result is 0 to 3. The same
  // seed and record give the same outcome.
  const size_t kept = static_cast<size_t>(rng() % (pending_.size() + 1));
  // Contents first, where each file is now; then the name changes that did
  // not reach the disk, newest first.
  for (auto& [h, rec] : powerFiles_) {
    // Restoring at the current path comes first so that a rename undone below carries the durable
    // content back to the old name.
    if (rec->dirty && !rec->path.empty()) hostWrite(rec->path, rec->durable);
  }
  // With 3 changes and 1 kept, this undoes index 2 and then 1. The order matters: after creating
  // tmp and renaming it to x, x must go back to tmp before tmp is deleted, or the undone creation
  // would leave tmp behind.
  for (size_t i = pending_.size(); i-- > kept;) {
    const PowerOp& op = pending_[i];
    switch (op.kind) {
      case PowerOp::kCreate:
        // The file may have moved on through a change that was already settled, so a missing name
        // is simply passed over.
        if (hostIsFile(op.from)) ::unlink(op.from.c_str());
        break;
      case PowerOp::kRename:
        if (hostIsFile(op.to)) {
          std::error_code ec;
          std::filesystem::create_directories(hostDirOf(op.from), ec);
          ::rename(op.to.c_str(), op.from.c_str());
        }
        // Only after the moved file has left this name can the one it replaced be written back.
        if (op.gone) hostWrite(op.to, op.gone->durable);
        break;
      case PowerOp::kRemove:
        if (op.gone) hostWrite(op.from, op.gone->durable);
        break;
    }
  }
  tracking_ = false;
  out_ = false;
  ops_ = 0;
  cutAt_ = 0;
  powerFiles_.clear();
  pending_.clear();
}

Status FaultFS::Symlink(const std::string& target, const std::string& link) {
  // Faults match the link's path, not its target. No pending change is recorded, so a cut leaves
  // the link in place.
  VW_FAULT("symlink", link);
  return base_.Symlink(target, link);
}

}  // namespace vw::platform

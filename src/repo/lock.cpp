#include "repo/lock.h"

#include <chrono>
#include <thread>

#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/winsys.h"
#include "repo/pointio.h"
#include "repo/repo.h"

namespace vw::repo {

namespace fsys = vw::platform;

namespace {

std::string lockLine(const LockInfo& li) {
  std::string s = "{\"computer\":";
  pointio::AppendJSONString(s, li.Computer);
  s += ",\"pid\":" + std::to_string(li.Pid) + ",\"since\":";
  pointio::AppendJSONString(s, li.Since);
  s += ",\"what\":";
  pointio::AppendJSONString(s, li.What);
  if (!li.ProcessStart.empty()) {
    s += ",\"process_start\":";
    pointio::AppendJSONString(s, li.ProcessStart);
  }
  s += "}\n";
  return s;
}

// The holder a lock file's text names; nullopt when it does not decode
// (wrong types or a bad time count as undecodable).
std::optional<LockInfo> parseLock(std::string_view text) {
  auto j = ParseFirstJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  LockInfo li;
  bool hasSince = false;
  auto str = [&](const char* k, std::string& out, bool* present = nullptr) {
    auto it = j->find(k);
    if (it == j->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    if (present) *present = true;
    return true;
  };
  bool ok = str("computer", li.Computer) && str("since", li.Since, &hasSince) &&
            str("what", li.What) && str("process_start", li.ProcessStart);
  if (auto it = j->find("pid"); ok && it != j->end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    li.Pid = it->get<int64_t>();
  }
  if (!ok) return std::nullopt;
  if (hasSince && !Time::ParseRFC3339(li.Since)) return std::nullopt;
  return li;
}

bool sameHolder(const LockInfo& a, const LockInfo& b) {
  return a.Computer == b.Computer && a.Pid == b.Pid && a.Since == b.Since;
}

// The answer to a taker who finds the lock held.
Error busyError(const std::string& path) {
  auto text = fsys::ReadWholeFile(path);
  if (!text) return ErrBusy;
  auto li = parseLock(*text);
  if (!li || li->Computer.empty()) return ErrBusy;
  Time since;
  if (!li->Since.empty()) since = *Time::ParseRFC3339(li->Since);
  return Error::WrapText("this backup is busy: " + li->What + " on " + li->Computer + " since " +
                             since.Format("%d-%m-%Y %H:%M"),
                         ErrBusy);
}

// Whether the lock file names a process of this computer that has ended:
// no process with its id runs, or one that started at another moment (the
// id was given again). A holder of another computer, or one that cannot be
// told, has not ended.
bool holderEnded(const std::string& path, const std::string& computer) {
  auto text = fsys::ReadWholeFile(path);
  if (!text) return false;
  auto li = parseLock(*text);
  if (!li || li->Pid <= 0 || li->Computer.empty() || !EqualFoldAscii(li->Computer, computer))
    return false;
  auto probe = fsys::ProbeProcess(li->Pid);
  if (!probe) return false;
  if (!probe->running) return true;
  return !li->ProcessStart.empty() && li->ProcessStart != probe->start;
}

// Takes a lock judged stale out of the way. What is moved aside must be
// the file that was judged (same content and modification time); if another
// taker replaced it meanwhile, its fresh lock is put back. Every path ends
// with the exclusive create deciding who holds the lock.
void takeOverStale(const std::string& path, const fsys::FileInfo& judged) {
  auto& fs = fsys::fs();
  auto content = fsys::ReadWholeFile(path);
  if (!content) return;
  // A lock another taker made since the judgement carries a fresh time: it
  // is left in place (perhaps still without its line) for the exclusive
  // create to answer busy.
  if (auto now = fs.Stat(path); !now || now->mtimeNs != judged.mtimeNs) return;
  auto suffix = RandHex(4);
  if (!suffix) return;
  const std::string aside = path + ".stale" + *suffix;
  if (!fs.Rename(path, aside)) return;  // another taker moved it first
  auto movedInfo = fs.Stat(aside);
  auto moved = fsys::ReadWholeFile(aside);
  const bool same = movedInfo && moved && movedInfo->mtimeNs == judged.mtimeNs && *moved == *content;
  if (same) {
    (void)fs.Remove(aside);
    return;
  }
  // Someone else's live lock: put it back as it was, unless a third party
  // already holds the name.
  if (!moved) {
    // Not even readable: move the file itself back rather than lose it.
    if (!fs.Stat(path)) (void)fs.Rename(aside, path);
    return;
  }
  // Its taker may still be writing its line into the moved file (it made the
  // file a moment ago): copy it back once the line is whole, waiting at
  // most a second for it.
  for (int i = 0; i < 20 && !(HasSuffix(*moved, "\n") && parseLock(*moved)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto again = fsys::ReadWholeFile(aside);
    if (!again) break;
    moved = std::move(again);
  }
  if (auto f = fs.Create(path, fsys::CreateMode::kExclusive, 0644)) {
    (void)(*f)->Write(*moved);
    (void)(*f)->Close();
    if (movedInfo) (void)fs.SetTimes(path, movedInfo->mtimeNs, movedInfo->mtimeNs);
  }
  (void)fs.Remove(aside);
}

}  // namespace

Result<std::unique_ptr<RepoLock>> Repo::Lock(const std::string& computer,
                                             const std::string& what) const {
  auto& fs = fsys::fs();
  const std::string path = winpath::Join(dir_, "lock");
  const Time now = clock_->Now();
  if (auto st = fs.Stat(path)) {
    const int64_t age = now.UnixNano() - st->mtimeNs;
    if (age > kLockStaleSeconds * int64_t{1000000000} || holderEnded(path, computer))
      takeOverStale(path, *st);
  }
  // The holder's line is ready before the file exists: a taker that reads
  // the new file finds it filled as soon as possible.
  LockInfo li{computer, fsys::CurrentProcessId(), now.RFC3339(), what, ""};
  if (auto self = fsys::ProbeProcess(li.Pid); self && self->running) li.ProcessStart = self->start;
  auto f = fs.Create(path, fsys::CreateMode::kExclusive, 0644);
  if (!f) {
    if (fsys::IsExist(f.error())) return Fail(busyError(path));
    return Fail(f.error());
  }
  // The lock is the file's existence; its line informs the busy answer and
  // lets Refresh recognise the holder.
  bool wrote = (*f)->Write(lockLine(li)).has_value();
  wrote = (*f)->Close().has_value() && wrote;
  return std::unique_ptr<RepoLock>(new RepoLock(path, std::move(li), *clock_, wrote));
}

Result<std::unique_ptr<RepoLock>> Repo::Lock(const std::string& what) const {
  return Lock(platform::computerName(), what);
}

RepoLock::~RepoLock() { Release(); }

void RepoLock::Release() {
  if (released_) return;
  released_ = true;
  if (auto text = fsys::ReadWholeFile(path_)) {
    auto li = parseLock(*text);
    if (li && !sameHolder(*li, info_)) return;  // taken over: not ours to remove
  }
  (void)fsys::fs().Remove(path_);
}

Result<bool> RepoLock::Refresh() {
  if (released_) return false;
  auto text = fsys::ReadWholeFile(path_);
  if (!text) {
    if (fsys::IsNotExist(text.error())) return false;
    return Fail(text.error());
  }
  auto li = parseLock(*text);
  // Without our own line in the file (its write failed) the holder cannot
  // be recognised; an undecodable file is then taken as still ours.
  if (li ? !sameHolder(*li, info_) : wroteLine_) return false;
  const int64_t now = clock_.Now().UnixNano();
  VW_TRY(fsys::fs().SetTimes(path_, now, now));
  return true;
}

}  // namespace vw::repo

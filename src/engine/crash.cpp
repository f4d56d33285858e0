#include "engine/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <typeinfo>

#include "base/clock.h"
#include "base/text.h"
#include "base/winpath.h"
#include "engine/config.h"
#include "engine/history.h"
#include "engine/jobstates.h"
#include "engine/lines.h"
#include "platform/diagnostics.h"
#include "platform/winsys.h"
#include "platform/fs.h"
#include "platform/pathmap.h"
#include "repo/point.h"

namespace vw::engine {

namespace {

// Guards the marker files.
std::mutex runningMu;

std::string markerPath(std::string_view taskID) {
  return winpath::Join(runningDir(), std::string(taskID) + ".jsonl");
}

void appendLine(const std::string& path, const Json& j) {
  auto w = platform::fs().Create(path, platform::CreateMode::kAppend, 0600);
  if (!w) return;
  (void)(*w)->Write(DumpJSON(j) + "\n");
  (void)(*w)->Close();
}

// ---- The fatal-error writer ----------------------------------------------
//
// Everything below runs inside a signal handler or std::terminate handler:
// only async-signal-safe calls (write, backtrace on a preloaded unwinder,
// sigaction, raise) on the descriptor opened at start-up.

std::atomic<int> gCrashFd{-1};
std::atomic<bool> gCrashing{false};
std::terminate_handler gPrevTerminate = nullptr;
bool gInstalled = false;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction gPrevActions[sizeof(kFatalSignals) / sizeof(kFatalSignals[0])];

void writeAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void writeStr(int fd, const char* s) { writeAll(fd, s, std::strlen(s)); }

void writeHex(int fd, uintptr_t v) {
  char buf[2 + 2 * sizeof(v)];
  char* p = buf + sizeof(buf);
  do {
    *--p = "0123456789abcdef"[v & 0xf];
    v >>= 4;
  } while (v != 0);
  *--p = 'x';
  *--p = '0';
  writeAll(fd, p, static_cast<size_t>(buf + sizeof(buf) - p));
}

void writeStack(int fd) {
  void* frames[128];
  int n = backtrace(frames, 128);
  writeStr(fd, "\nstack of the failing thread:\n");
  backtrace_symbols_fd(frames, n, fd);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV: segmentation violation";
    case SIGBUS: return "SIGBUS: bus error";
    case SIGFPE: return "SIGFPE: floating-point exception";
    case SIGILL: return "SIGILL: illegal instruction";
    case SIGABRT: return "SIGABRT: abort";
  }
  return "unknown signal";
}

void dieBySignal(int sig) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  raise(sig);
}

// A second failure while a report is being written (another thread, or a
// fault inside the report itself): give the first writer a moment, then
// end the process rather than hang it.
[[noreturn]] void secondFailure(int sig) {
  struct timespec ts = {2, 0};
  nanosleep(&ts, nullptr);
  dieBySignal(sig);
  _exit(128 + sig);
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  if (gCrashing.exchange(true)) secondFailure(sig);
  int fd = gCrashFd.load();
  if (fd >= 0) {
    writeStr(fd, "fatal error: unexpected signal ");
    writeStr(fd, signalName(sig));
    if (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL) {
      writeStr(fd, " (addr=");
      writeHex(fd, reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr));
      writeStr(fd, ")");
    }
    writeStr(fd, "\n");
    writeStack(fd);
    fsync(fd);
  }
  // The default action ends the process with the signal, so the service
  // manager sees a failure and restarts the service.
  dieBySignal(sig);
}

// Writes the escaped exception's value and type. The value is written
// without allocating, so that an exhausted heap still gets that much of
// its report.
void writeCurrentException(int fd) {
  std::exception_ptr ep = std::current_exception();
  if (!ep) {
    writeStr(fd, "panic: std::terminate called without an active exception\n");
    return;
  }
  writeStr(fd, "panic: ");
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    writeStr(fd, e.what());
  } catch (...) {
    writeStr(fd, "unknown exception");
  }
  writeStr(fd, "\n");
  const std::string type = platform::CurrentExceptionType();
  if (!type.empty()) {
    writeStr(fd, "\nexception type: ");
    writeStr(fd, type.c_str());
    writeStr(fd, "\n");
  }
}

void onTerminate() {
  if (gCrashing.exchange(true)) secondFailure(SIGABRT);
  int fd = gCrashFd.load();
  if (fd >= 0) {
    writeCurrentException(fd);
    writeStack(fd);
    fsync(fd);
  }
  // Already reported: abort without a second report from the SIGABRT
  // handler.
  dieBySignal(SIGABRT);
  std::_Exit(134);
}

void installHandlers(int fd) {
  int old = gCrashFd.exchange(fd);
  if (old >= 0) ::close(old);
  if (gInstalled) return;

  // backtrace loads the unwinder on first use, which is not safe inside a
  // signal handler: load it now.
  void* frames[2];
  (void)backtrace(frames, 2);

  // A stack overflow leaves no stack to run the handler on: give this
  // thread an alternate one.
  static char altStack[64 * 1024];
  stack_t ss;
  std::memset(&ss, 0, sizeof(ss));
  ss.ss_sp = altStack;
  ss.ss_size = sizeof(altStack);
  sigaltstack(&ss, nullptr);

  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = onFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(kFatalSignals[i], &sa, &gPrevActions[i]);
  }
  gPrevTerminate = std::set_terminate(onTerminate);
  gInstalled = true;
}

// Opens the crash log for the handlers: created anew, empty, write-only
// (0600). -1 when it cannot be created.
int openCrashLog(const std::string& path) {
  auto w = platform::fs().Create(path, platform::CreateMode::kTruncate, 0600);
  if (!w) return -1;
  (void)(*w)->Close();
  // A crash log left by an older version may carry wider rights.
  (void)platform::fs().Chmod(path, 0600);
  auto host = platform::HostPath(path);
  if (!host) return -1;
  return ::open(host->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

struct Marker {
  std::string TaskID, JobID, JobName, Kind;
  Time Started;
  std::vector<LogLine> Log;
};

// Reads one marker; nullopt when it cannot be opened.
std::optional<Marker> readMarker(const std::string& path) {
  Marker m;
  bool first = true;
  auto st = ForEachLine(path, kMaxLineBytes, [&](std::string_view line) {
    bool head = first;
    first = false;
    auto j = ParseJSON(line);
    if (!j) return;
    if (head) {
      if (!j->is_object()) return;
      LooseDecoder d(*j);
      d.Get("TaskID", m.TaskID);
      d.Get("JobID", m.JobID);
      d.Get("JobName", m.JobName);
      d.Get("Kind", m.Kind);
      d.Get("Started", m.Started);
      return;
    }
    LogLine l;
    if (LogLine::FromJSON(*j, l)) m.Log.push_back(std::move(l));
  });
  if (!st) return std::nullopt;
  return m;
}

// The restore point a backup had saved before it was cut off: the name in
// the run's line "Restore point <name> saved: ...", when its log has one.
std::string savedPointOf(const std::vector<LogLine>& log) {
  constexpr std::string_view kHead = "Restore point ";
  for (const LogLine& l : log) {
    if (l.Level != "info" || !HasPrefix(l.Msg, kHead)) continue;
    const size_t end = l.Msg.find(" saved: ", kHead.size());
    if (end == std::string::npos) continue;
    std::string name = l.Msg.substr(kHead.size(), end - kHead.size());
    if (repo::validPointName(name)) return name;
  }
  return "";
}

// Only a backup is started again by its schedule; a restore, a check or a
// recovery build waits for the user.
std::string interruptedMessage(const std::string& kind) {
  std::string m =
      "Interrupted: the Vaultwick service stopped while this was running (computer "
      "restarted, shut down or the program crashed).";
  if (kind == kKindBackup) return m + " It will run again at the next scheduled time.";
  if (kind == kKindRestore) return m + " Start the restore again to finish it.";
  if (kind == kKindVerify) return m + " Start the check again to finish it.";
  return m + " Start it again to finish it.";
}

std::string freshRunID(const Time& now) {
  if (auto id = newID()) return *id;
  // The secure random source failed: the time still gives a usable, and
  // well-formed, id for the record.
  static const char* hex = "0123456789abcdef";
  uint64_t v = static_cast<uint64_t>(now.UnixNano());
  std::string id(12, '0');
  for (int i = 11; i >= 0; --i, v >>= 4) id[static_cast<size_t>(i)] = hex[v & 0xf];
  return id;
}

}  // namespace

std::string runningDir() { return winpath::Join(platform::dataDir(), "running"); }

void runningStart(const Task& task) {
  if (!ValidRunID(task.ID)) return;
  Json head;
  head["TaskID"] = task.ID;
  head["JobID"] = task.JobID;
  head["JobName"] = task.JobName;
  head["Kind"] = task.Kind;
  head["Started"] = TimeToJSON(task.Started);
  std::lock_guard<std::mutex> lk(runningMu);
  (void)platform::fs().MkdirAll(runningDir(), 0700);
  auto w = platform::fs().Create(markerPath(task.ID), platform::CreateMode::kTruncate, 0600);
  if (!w) return;
  (void)(*w)->Write(DumpJSON(head) + "\n");
  (void)(*w)->Close();
}

void runningLog(const Task& task, const Time& t, std::string_view level, std::string_view msg) {
  if (!ValidRunID(task.ID)) return;
  LogLine l{t, std::string(level), std::string(msg)};
  std::lock_guard<std::mutex> lk(runningMu);
  const std::string path = markerPath(task.ID);
  auto st = platform::fs().Stat(path);
  if (!st || !st->isRegular) return;
  appendLine(path, l.ToJSON());
}

void runningEnd(const Task& task) {
  if (!ValidRunID(task.ID)) return;
  std::lock_guard<std::mutex> lk(runningMu);
  (void)platform::fs().Remove(markerPath(task.ID));
}

std::string crashReason(const std::vector<std::string>& lines) {
  for (const auto& raw : lines) {
    std::string l = TrimSpace(raw);
    if (!HasPrefix(l, "panic:") && !HasPrefix(l, "fatal error:")) continue;
    if (l.size() > 160) l = std::string(Utf8Cut(l, 160)) + "\xE2\x80\xA6";
    return l;
  }
  return "";
}

void startCrashCapture() {
  const std::string dir = platform::dataDir();
  const std::string crashPath = winpath::Join(dir, "crash.log");
  Clock& clock = systemClock();

  // 1-2: the previous run's crash output.
  std::vector<std::string> crashLines;
  if (auto text = platform::ReadWholeFile(crashPath)) {
    std::string trimmed = TrimSpace(*text);
    if (!trimmed.empty()) {
      crashLines = Split(trimmed, "\n");
      std::string aside = winpath::Join(dir, "crash-" + clock.Now().Format("%Y%m%d-%H%M%S") + ".log");
      (void)platform::fs().Rename(crashPath, aside);
    }
  }
  const std::string reason = crashReason(crashLines);

  // 3: leftover markers.
  bool recorded = false;
  // Jobs whose interrupted backup had saved its point, with its start.
  std::vector<std::pair<std::string, Time>> saved;
  if (auto entries = platform::fs().ReadDir(runningDir())) {
    for (const auto& e : *entries) {
      if (e.isDir) continue;
      const std::string path = winpath::Join(runningDir(), e.name);
      std::optional<Marker> m = readMarker(path);
      if (!m) continue;
      (void)platform::fs().Remove(path);
      if (m->TaskID.empty()) continue;

      Time now = clock.Now();
      RunRecord r;
      r.ID = m->TaskID;
      r.JobID = m->JobID;
      r.JobName = m->JobName;
      r.Kind = m->Kind.empty() ? kKindBackup : m->Kind;
      r.Trigger = "interrupted";
      r.Started = m->Started;
      r.Finished = now;
      r.Status = kStatusError;
      r.DestFree = -1;
      if (r.Kind == kKindBackup) {
        r.Point = savedPointOf(m->Log);
        if (!r.Point.empty() && !r.JobID.empty()) saved.emplace_back(r.JobID, r.Started);
      }
      if (!reason.empty()) {
        r.Message = "Interrupted: the Vaultwick service crashed (" + reason +
                    "). Please send this log to Morvane Quorlina.";
      } else {
        r.Message = interruptedMessage(r.Kind);
      }
      std::vector<LogLine> log = std::move(m->Log);
      log.push_back({now, "error", r.Message});
      for (const auto& l : crashLines) log.push_back({now, "error", l});
      appendHistory(r, log);
      recorded = true;
    }
  }

  // A backup cut off after saving its point left a good one: the job's
  // last good run is its, so its slot counts as served. No manager exists
  // yet, so the state file is the only copy.
  if (!saved.empty()) {
    StateTable states = ReadStates();
    for (const auto& [job, started] : saved) {
      JobState& st = states[job];
      if (st.LastGood.Before(started)) st.LastGood = started;
    }
    (void)WriteStateFiles(states, ReadSizes());
  }

  // 4: a crash while no task ran is the service's own record.
  if (!recorded && !crashLines.empty()) {
    Time now = clock.Now();
    RunRecord r;
    r.ID = freshRunID(now);
    r.JobName = "Vaultwick service";
    r.Kind = "service";
    r.Trigger = "crash";
    r.Started = now;
    r.Finished = now;
    r.Status = kStatusError;
    r.DestFree = -1;
    r.Message = "The Vaultwick service crashed and was restarted (" + reason +
                "). Please send this log to Morvane Quorlina.";
    std::vector<LogLine> log;
    for (const auto& l : crashLines) log.push_back({now, "error", l});
    appendHistory(r, log);
  }

  // 5: the crash log of this run.
  int fd = openCrashLog(crashPath);
  if (fd < 0) return;
  installHandlers(fd);
}

void stopCrashCapture() {
  if (gInstalled) {
    for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
      sigaction(kFatalSignals[i], &gPrevActions[i], nullptr);
    }
    std::set_terminate(gPrevTerminate);
    stack_t ss;
    std::memset(&ss, 0, sizeof(ss));
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    gInstalled = false;
  }
  int old = gCrashFd.exchange(-1);
  if (old >= 0) ::close(old);
}

}  // namespace vw::engine

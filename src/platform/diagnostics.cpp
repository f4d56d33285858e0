#include "platform/diagnostics.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <typeinfo>

#include "platform/fs.h"
#include "platform/pathmap.h"

namespace vw::platform {

namespace {

// The demangled form of a mangled C++ name; "" when it is not one.
std::string demangle(const char* mangled) {
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : "";
  std::free(d);
  return out;
}

// A symbol line of backtrace_symbols ("bin(_ZN2vw3fooEv+0x1c) [0x...]")
// with its C++ name demangled.
std::string demangleLine(const std::string& line) {
  size_t open = line.find('(');
  size_t plus = line.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return line;
  const std::string name = demangle(line.substr(open + 1, plus - open - 1).c_str());
  if (name.empty()) return line;
  return line.substr(0, open + 1) + name + line.substr(plus);
}

}  // namespace

std::vector<std::string> StackLines() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::vector<std::string> out;
  char** syms = backtrace_symbols(frames, n);
  if (!syms) return out;
  for (int i = 0; i < n; ++i) out.push_back(demangleLine(syms[i]));
  std::free(syms);
  return out;
}

std::string CurrentExceptionType() {
  const std::type_info* ti = abi::__cxa_current_exception_type();
  if (!ti) return "";
  std::string name = demangle(ti->name());
  return name.empty() ? ti->name() : name;
}

namespace {

// ---- The fatal-error writer ----------------------------------------------
//
// Everything below runs inside a signal handler or std::terminate handler:
// only async-signal-safe calls (write, backtrace on a preloaded unwinder,
// sigaction, raise) on the descriptor opened by CaptureFatalErrors.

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
  const std::string type = CurrentExceptionType();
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

// Opens the report file for the handlers: created anew, empty, write-only
// (0600). -1 when it cannot be created.
int openReportFile(const std::string& path) {
  auto w = fs().Create(path, CreateMode::kTruncate, 0600);
  if (!w) return -1;
  (void)(*w)->Close();
  // A file left by an older version may carry wider rights.
  (void)fs().Chmod(path, 0600);
  auto host = HostPath(path);
  if (!host) return -1;
  return ::open(host->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

}  // namespace

bool CaptureFatalErrors(const std::string& path) {
  int fd = openReportFile(path);
  if (fd < 0) return false;
  installHandlers(fd);
  return true;
}

void StopFatalErrorCapture() {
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

}  // namespace vw::platform

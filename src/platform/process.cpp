/*
 * Starts host programs from a ProcessSpec whose paths are Windows paths, and probes processes by
 * id. RunProcess maps the paths, then either hands over to runOnConsole or spawns the child with
 * pipes and loops over output, input, cancellation and exit until the child is done. StartDetached
 * spawns in a session of its own and returns the id at once, leaving a thread to collect the
 * child. ProbeProcess reads the process table and gives a start mark that tells a process from a
 * later one with the same id. QuoteArg and CommandLine build command line text by the Windows
 * rules, and SplitCommandLine takes it apart again.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/pathmap.h"

extern char** environ;

namespace vw::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kPollMs = 50;
// How long a finished child's leftovers may hold the output pipe open.
constexpr auto kAfterExitGrace = std::chrono::seconds(1);

// Takes an errno value and turns the common ones into Windows errors, with 193 for a file that is
// not an executable format. Others keep the system's own text.
Error startErr(const std::string& program, int e) {
  int code = e == ENOENT ? kErrFileNotFound : (e == EACCES || e == EPERM) ? kErrAccessDenied : e == ENOEXEC ? 193 : 0;
  Error inner = code ? WinErr(code) : Error::New(std::strerror(e));
  return Error::Path("start", program, inner);
}

// An entry without "=" gives the whole entry, since substr accepts npos as a length.
std::string envName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Our own environment with the machine variables and the entries of proc.env laid over it. An
// inherited entry is dropped when a new one has the same name, compared with case, so the child
// does not meet the old value first.
std::vector<std::string> childEnv(const ProcessSpec& proc) {
  auto m = CurrentMachine();
  std::vector<std::string> extra;
  extra.push_back("VW_MACHINE_STATE=" + m->stateDir);
  if (!m->file.empty()) extra.push_back("VW_MACHINE=" + m->file);
  for (const auto& e : proc.env) extra.push_back(e);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || envName(x) == envName(entry);
    if (!replaced) out.push_back(std::move(entry));
  }
  for (auto& x : extra) out.push_back(std::move(x));
  return out;
}

// Setting the descriptor to -1 makes a second call harmless and lets the loop in RunProcess use
// "fd >= 0" as its test for still open.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Keeps SIGPIPE from killing us when the child closes its input early: the
// signal is blocked on this thread while we write, and a pending one is
// consumed before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
  }
  ~SigpipeGuard() {
    struct timespec zero = {0, 0};
    // With a zero timeout this returns the signal's number while one is pending and -1 when none
    // is left. Restoring the mask before this would deliver the signal.
    while (sigtimedwait(&pipeSet_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipeSet_;
  sigset_t old_;
};

// A non-empty cmdLine takes precedence and args is then ignored. Element 0 is argv0 or, without
// one, the last element of the program's path.
std::vector<std::string> argList(const ProcessSpec& proc) {
  std::vector<std::string> argStore;
  argStore.push_back(proc.argv0.empty() ? winpath::Base(proc.program) : proc.argv0);
  if (!proc.cmdLine.empty()) {
    for (auto& a : SplitCommandLine(proc.cmdLine)) argStore.push_back(std::move(a));
  } else {
    for (const auto& a : proc.args) argStore.push_back(a);
  }
  return argStore;
}

// The pointers refer to the strings inside store, so store must outlive the result and must not be
// changed after this call. The null at the end is what posix_spawn requires.
std::vector<char*> pointers(std::vector<std::string>& store) {
  std::vector<char*> out;
  for (auto& s : store) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void setExit(RunOutput& res, int status) {
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Follows the shell convention for a child ended by a signal: SIGKILL is 9, so the code
    // becomes 137.
    res.exitCode = 128 + WTERMSIG(status);
  }
  // A non-zero exit code also counts as an error, so callers may test either exitCode or err.
  if (res.exitCode != 0) res.err = Error::New("exit status " + std::to_string(res.exitCode));
}

// A child on our own console: it inherits standard input, output and error
// and our process group, so the terminal lets it read.
RunOutput runOnConsole(const Context& ctx, const ProcessSpec& proc, const std::string& hostProgram,
                       const std::string& hostDir) {
  RunOutput res;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!hostDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, hostDir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<std::string> argStore = argList(proc);
  std::vector<char*> argv = pointers(argStore);
  std::vector<std::string> envStore = childEnv(proc);
  std::vector<char*> envp = pointers(envStore);
  pid_t pid = -1;
  // Writes out our buffered text first, so it appears on the shared console before anything the
  // child prints.
  std::fflush(nullptr);
  // Passing no attributes is what keeps the child in our process group and with our signal mask.
  int rc = posix_spawn(&pid, hostProgram.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    res.err = startErr(proc.program, rc);
    return res;
  }
  int status = 0;
  for (;;) {
    // Polls instead of blocking so that a cancelled context is noticed, with a pause of 50 ms
    // between rounds.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    // Only the child itself is killed. It shares our process group, so a signal to the group would
    // hit us as well.
    if (ctx.Done()) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      res.err = ctx.Err().value_or(ErrCanceled);
      return res;
    }
    ::poll(nullptr, 0, kPollMs);
  }
  setExit(res, status);
  return res;
}

}  // namespace

RunOutput RunProcess(const Context& ctx, const ProcessSpec& proc) {
  RunOutput res;
  // A context that has already ended starts nothing.
  if (auto e = ctx.Err()) {
    res.err = *e;
    return res;
  }
  auto hostProgram = HostPath(proc.program);
  if (!hostProgram) {
    res.err = Error::Path("start", proc.program, hostProgram.error());
    return res;
  }
  std::string hostDir;
  if (!proc.dir.empty()) {
    auto d = HostPath(proc.dir);
    if (!d) {
      res.err = Error::Path("start", proc.program, d.error());
      return res;
    }
    hostDir = *d;
  }

  if (proc.console) return runOnConsole(ctx, proc, *hostProgram, hostDir);

  int outPipe[2] = {-1, -1};
  int inPipe[2] = {-1, -1};
  // O_CLOEXEC keeps these ends out of children that other threads start meanwhile. The copies made
  // by dup2 for our own child do not carry the flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    res.err = startErr(proc.program, errno);
    return res;
  }
  if (proc.input && ::pipe2(inPipe, O_CLOEXEC) != 0) {
    // Saved first, because closing the output pipe may change errno.
    int e = errno;
    closeFd(outPipe[0]);
    closeFd(outPipe[1]);
    res.err = startErr(proc.program, e);
    return res;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (proc.input) {
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  // Standard output and error share one pipe, so the caller receives them as a single stream.
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 2);
  if (!hostDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, hostDir.c_str());
  // Nothing of ours leaks into the child: a command the user starts must not
  // hold the console's connections or the repository's files open.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose number is the child's own pid. Cancelling can then signal -pid
  // and reach the descendants that stayed in the group.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A child inherits the signal mask, and SigpipeGuard blocks SIGPIPE on this thread before the
  // spawn, so the child is given an empty mask.
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals stay ignored across exec. Without this reset, a child would inherit the
  // ignored SIGPIPE that IgnoreBrokenPipes sets.
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> argStore = argList(proc);
  std::vector<char*> argv = pointers(argStore);
  std::vector<std::string> envStore = childEnv(proc);
  std::vector<char*> envp = pointers(envStore);

  // Lives until the function returns, so it covers the writes to the child's input in the loop
  // below.
  SigpipeGuard sigpipe;
  pid_t pid = -1;
  int rc = posix_spawn(&pid, hostProgram->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // Our copy of the write end must go, or reading would never meet the end of the output.
  // Likewise, closing the read end of the input lets a write fail once the child has stopped
  // reading.
  closeFd(outPipe[1]);
  closeFd(inPipe[0]);
  if (rc != 0) {
    closeFd(outPipe[0]);
    closeFd(inPipe[1]);
    res.err = startErr(proc.program, rc);
    return res;
  }

  // Both ends become non-blocking so that neither direction can stall the other. With blocking
  // calls, a child stuck on a full output pipe while we wait to write its input would hang both
  // sides.
  int outFd = outPipe[0];
  int inFd = inPipe[1];
  ::fcntl(outFd, F_SETFL, O_NONBLOCK);
  if (inFd >= 0) ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  // A view of what is still to be written. It points into proc.input, which must stay unchanged
  // during the run.
  std::string_view pending = proc.input ? std::string_view(*proc.input) : std::string_view();
  // Empty input is closed at once, so the child reads the end of its input instead of waiting.
  if (inFd >= 0 && pending.empty()) closeFd(inFd);

  bool exited = false;
  bool killed = false;
  int status = 0;
  SteadyClock::time_point exitedAt;
  char buf[64 * 1024];

  // Reads until the pipe is empty for now or has ended, and in the second case sets outFd to -1.
  // onOutput runs on this thread, and its view is valid only during the call because buf is
  // reused.
  auto drain = [&]() {
    for (;;) {
      ssize_t n = ::read(outFd, buf, sizeof buf);
      if (n > 0) {
        if (proc.keepOutput) res.output.append(buf, static_cast<size_t>(n));
        if (proc.onOutput) proc.onOutput(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n == 0) closeFd(outFd);
      else if (errno == EINTR) continue;
      else if (errno != EAGAIN && errno != EWOULDBLOCK) closeFd(outFd);
      return;
    }
  };

  // The result of poll is not examined: the calls below are non-blocking and find out for
  // themselves. The 50 ms limit brings the loop round to check for cancellation and exit, and with
  // both pipes closed the poll is a plain pause.
  for (;;) {
    struct pollfd fds[2];
    nfds_t n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    ::poll(n ? fds : nullptr, n, kPollMs);

    if (ctx.Done()) {
      ::kill(-pid, SIGKILL);
      killed = true;
      break;
    }
    if (outFd >= 0) drain();
    if (inFd >= 0) {
      ssize_t w = ::write(inFd, pending.data(), pending.size());
      if (w > 0) {
        // A pipe may take only part of the data, so the rest waits for the next round. Closing
        // after the last byte is how the child learns that its input is complete.
        pending.remove_prefix(static_cast<size_t>(w));
        if (pending.empty()) closeFd(inFd);
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        closeFd(inFd);  // the child closed its input; it reads no more
      }
    }
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      exitedAt = SteadyClock::now();
      closeFd(inFd);
    }
    // The child's exit alone is not enough, since output may still be in the pipe. The loop goes
    // on until the pipe ends or, when a descendant keeps it open, until more than a second has
    // passed.
    if (exited && (outFd < 0 || SteadyClock::now() - exitedAt > kAfterExitGrace)) break;
  }

  // Collects what is already in the pipe, for instance output written before a cancelled child was
  // killed.
  if (outFd >= 0) drain();
  closeFd(outFd);
  closeFd(inFd);
  // Reached after a cancellation, when the child has not been collected yet. Waiting here keeps it
  // from staying behind as a zombie.
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // Cancellation takes precedence over the exit status, which would only show our own SIGKILL.
  // Output gathered so far stays in the result.
  if (killed) {
    res.err = ctx.Err().value_or(ErrCanceled);
    return res;
  }
  setExit(res, status);
  return res;
}

Result<int64_t> StartDetached(const ProcessSpec& proc, const std::string& outputHostFile) {
  VW_ASSIGN(std::string hostProgram, HostPath(proc.program));
  std::string hostDir;
  if (!proc.dir.empty()) {
    auto d = HostPath(proc.dir);
    if (!d) return Fail(Error::Path("start", proc.program, d.error()));
    hostDir = *d;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outputHostFile.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  } else {
    // outputHostFile is a host path and is not mapped. Appending preserves earlier output, and a
    // newly created file is readable and writable by its owner only.
    posix_spawn_file_actions_addopen(&fa, 1, outputHostFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  // Must follow the action that opens 1, so that errors go to the same file as the output.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (!hostDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, hostDir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // SETSID gives the child a new session without a controlling terminal, so closing our terminal
  // does not hang it up.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> argStore;
  argStore.push_back(proc.argv0.empty() ? winpath::Base(proc.program) : proc.argv0);
  if (!proc.cmdLine.empty()) {
    for (auto& a : SplitCommandLine(proc.cmdLine)) argStore.push_back(std::move(a));
  } else {
    for (const auto& a : proc.args) argStore.push_back(a);
  }
  // Pointers are taken only once argStore is complete, because a later push_back could move the
  // strings.
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = childEnv(proc);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, hostProgram.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(startErr(proc.program, rc));
  // Waits for the child so that it does not remain a zombie while we run. The exit status is
  // discarded, and pid is captured by value because the thread outlives this call.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<int64_t>(pid);
}

namespace {

// A whole small file of the host's process table; nullopt when it cannot be
// read.
std::optional<std::string> readProcFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // Copies to the end of the stream instead of asking for a size, as files under /proc usually
  // report a size of 0.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace

int64_t CurrentProcessId() { return static_cast<int64_t>(::getpid()); }

// Gives three outcomes: running with a start mark, not running, or a failure when the state cannot
// be determined. The last must not be taken for a process that has ended.
Result<ProcessProbe> ProbeProcess(int64_t pid) {
  ProcessProbe out;
  // Ids outside this range count as not running. Zero and negative values must not reach kill
  // below, where they address process groups.
  if (pid <= 0 || pid > INT32_MAX) return out;
  // Read once and kept, since the boot id stays the same until the host restarts.
  static const std::optional<std::string> boot = readProcFile("/proc/sys/kernel/random/boot_id");
  if (!boot) return Fail("the list of running programs cannot be read");
  auto stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    // Signal 0 sends nothing and only tests whether the process exists. Just ESRCH proves that it
    // is gone; with another result the unreadable stat file is a failure.
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return out;
    return Fail("the list of running programs cannot be read");
  }
  // "pid (name) state ppid ...": the name may hold blanks and parentheses,
  // so fields are counted from the last ')'. The start is field 22.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return Fail("the list of running programs cannot be read");
  std::istringstream fields(stat->substr(close + 1));
  std::string state, field;
  fields >> state;
  // The state read above is field 3, so this loop makes 19 reads, for fields 4 to 22, and leaves
  // the last one in field. A shorter line puts the stream in a failed state, which is caught
  // below.
  for (int i = 4; i <= 22 && fields >> field; ++i) {
  }
  if (!fields || field.empty()) return Fail("the list of running programs cannot be read");
  // A process that ended and waits for its parent to collect it is no
  // longer running.
  if (state == "Z" || state == "X" || state == "x") return out;
  std::string id = *boot;
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  out.running = true;
  // The start time counts from boot, so it could repeat after a restart. With the boot id in
  // front, the mark also tells processes of different boots apart.
  out.start = id + "@" + field;
  return out;
}

// Backslashes are special only before a quote, so they are counted and written once the next
// character is known. An argument without blanks or quotes is returned unchanged, and an empty one
// becomes a pair of quotes so that it is not lost.
std::string QuoteArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      // One backslash followed by a quote becomes three backslashes and the quote: two stand for
      // the original one and the third escapes the quote.
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled because the closing quote follows them. Otherwise the last
  // one would escape that quote.
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

std::string CommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    // QuoteArg never returns an empty string, so out is empty only before the first argument.
    if (!out.empty()) out += ' ';
    out += QuoteArg(a);
  }
  return out;
}

// Blanks separate arguments only outside quotes, and a quote switches that state without ending
// the argument: a"b c"d gives the single argument ab cd. An unclosed quote runs to the end of the
// line.
std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = line.size();
  for (;;) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && line[i] == '"') {
          // Each pair of backslashes before a quote gives one. With three, the result is one
          // backslash and a literal quote; with two, it is one backslash, and the quote is left
          // for the next round, where it switches the quoted state.
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(slashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Two quotes in a row inside a quoted part stand for one literal quote, and the part stays
        // open.
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    // Also stores an empty argument, so a lone pair of quotes written by QuoteArg survives the way
    // back.
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace vw::platform

/*
 * Runs real child processes through runCommand and RunProcess and checks what comes back in
 * RunOutput: merged output, exit code and error. Cancellation, deadlines, large input and
 * inherited descriptors are covered, and ProbeProcess is tried on a process in each stage of its
 * life. The last test needs no child: it checks that QuoteArg, CommandLine and SplitCommandLine
 * agree with each other. Tests that wait on another process poll with a limit instead of sleeping
 * for a fixed time.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "platform/winsys.h"
#include "platform_fixture.h"

namespace vw::platform {
namespace {

using testing::MachineFixture;

class ProcessTest : public MachineFixture {};

// Alive and not a zombie waiting to be reaped.
bool running(pid_t pid) {
  // A process that is gone has no stat file, so the read fails and the answer is false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The name in parentheses may itself hold blanks and parentheses, so the last one is sought. In
  // "42 (a) b) Z 1" the state letter stands two places after it.
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// Gives 0 while the file is missing or still empty, which callers take as "not yet".
pid_t readPid(const std::string& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST_F(ProcessTest, CancelKillsChildAndGrandchildWithinASecond) {
  std::string parentFile = Host("parent.pid"), childFile = Host("grandchild.pid");
  // The shell writes its own pid, then that of the sleep it started, and waits. The grandchild's
  // file comes last, so once it is filled the parent's is too.
  std::string line = "echo $$ > " + parentFile + "; sleep 60 & echo $! > " + childFile + "; wait";
  Context ctx = Context::Background().WithCancel();
  RunOutput out;
  std::thread runner([&] { out = runCommand(ctx, line); });
  for (int i = 0; i < 200 && readPid(childFile) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pid_t parent = readPid(parentFile), grandchild = readPid(childFile);
  ASSERT_GT(parent, 0);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(running(grandchild));

  auto cancelledAt = std::chrono::steady_clock::now();
  ctx.Cancel();
  // The runner thread writes out, so it may be read only after the join.
  runner.join();
  auto took = std::chrono::steady_clock::now() - cancelledAt;
  EXPECT_LT(took, std::chrono::seconds(1));
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(Is(*out.err, ErrCanceled));
  // The kill may take a moment to show in /proc, so both get up to about a second to disappear.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !running(parent) && !running(grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "child or grandchild survived the cancellation";
  if (running(grandchild)) kill(grandchild, SIGKILL);
}

TEST_F(ProcessTest, OutputMergedInOrderInputFedWithoutDeadlock) {
  RunOutput merged = runCommand(Context(), "echo one; echo two >&2; echo three");
  EXPECT_TRUE(merged.ok());
  // The final newline is trimmed; those between the lines stay.
  EXPECT_EQ(merged.output, "one\ntwo\nthree");

  // Far more than a pipe holds in both directions at once.
  std::string big;
  // Feeding all 4 MiB before reading anything would hang: cat blocks on its full output pipe and
  // stops reading, and then the writer blocks too.
  for (int i = 0; big.size() < 4 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + "\n";
  ProcessSpec proc;
  proc.program = cmdExe();
  proc.args = {"/C", "cat"};
  proc.input = big;
  RunOutput echoed = RunProcess(Context(), proc);
  EXPECT_TRUE(echoed.ok());
  // A plain comparison keeps megabytes of text out of a failure message.
  EXPECT_TRUE(echoed.output == big) << "got " << echoed.output.size() << " bytes of " << big.size();

  // A child that never reads its input still ends.
  proc.args = {"/C", "exit 0"};
  // proc.input still holds the 4 MiB, so the pipe closes with most of it unread, and that must not
  // count as a failure.
  EXPECT_TRUE(RunProcess(Context(), proc).ok());
}

TEST_F(ProcessTest, ChildInheritsNoDescriptorsOfOurs) {
  // An open descriptor without close-on-exec, like an accepted connection.
  int fd = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 exist in every child, so only a higher number can prove a leak.
  ASSERT_GE(fd, 3);
  RunOutput r = runCommand(Context(), "ls /proc/$$/fd");
  ::close(fd);
  ASSERT_TRUE(r.ok()) << r.output;
  for (const auto& name : vw::Split(r.output, "\n")) {
    EXPECT_NE(name, std::to_string(fd)) << "descriptor " << fd << " leaked into the child";
  }
}

TEST_F(ProcessTest, FailuresKeepTheirOutput) {
  RunOutput failed = runCommand(Context(), "echo partial; exit 3");
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->message(), "exit status 3");
  EXPECT_EQ(failed.exitCode, 3);
  EXPECT_EQ(failed.output, "partial");

  ProcessSpec missing;
  missing.program = "C:\\Tools\\nope.exe";
  RunOutput notStarted = RunProcess(Context(), missing);
  ASSERT_TRUE(notStarted.err);
  EXPECT_EQ(notStarted.err->message(), "start C:\\Tools\\nope.exe: The system cannot find the file specified.");

  Context timed = Context::Background().WithTimeout(std::chrono::milliseconds(100));
  RunOutput late = runCommand(timed, "sleep 30");
  ASSERT_TRUE(late.err);
  EXPECT_TRUE(Is(*late.err, ErrDeadlineExceeded));
}

TEST_F(ProcessTest, ProbeTellsARunningProcessFromOneThatEnded) {
  auto self = ProbeProcess(getpid());
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_TRUE(self->running);
  EXPECT_FALSE(self->start.empty());
  EXPECT_EQ(ProbeProcess(getpid())->start, self->start) << "the same process, the same start";

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child only waits for the signal. Should pause return, _exit keeps it from running the
    // rest of the tests.
    pause();
    _exit(0);
  }
  auto alive = ProbeProcess(child);
  ASSERT_TRUE(alive);
  EXPECT_TRUE(alive->running);
  EXPECT_NE(alive->start, "");
  // Ended but not yet collected by its parent: not running any more.
  kill(child, SIGKILL);
  for (int i = 0; i < 200 && running(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The child is dead but not waited for, so its pid still exists. The probe must look at the
  // state, not just at whether the pid is there.
  auto zombie = ProbeProcess(child);
  ASSERT_TRUE(zombie);
  EXPECT_FALSE(zombie->running);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  // A pid that no longer exists is an answer, not an error.
  auto gone = ProbeProcess(child);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->running);
  EXPECT_FALSE(ProbeProcess(-1)->running);
}

TEST_F(ProcessTest, CommandLineArgumentsArriveWhole) {
  struct Case {
    std::string arg;
    std::string text;  // as it stands on the command line
  } cases[] = {
      {"/English", "/English"},
      {"", "\"\""},
      {"/Name:C 2026-12-16 13:20", "\"/Name:C 2026-12-16 13:20\""},
      // A folder with a blank that ends in a backslash: the backslash must
      // not swallow the closing quote.
      {"/CaptureDir:C:\\Vault Data\\snap\\C-1\\", "\"/CaptureDir:C:\\Vault Data\\snap\\C-1\\\\\""},
      // A name that tries to close the quote and add an option of its own.
      {"/Description:x\" /Apply-Image \"", "\"/Description:x\\\" /Apply-Image \\\"\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
      {"no\\slash\\quote", "no\\slash\\quote"},
  };
  std::vector<std::string> args;
  for (const auto& c : cases) {
    // Backslashes are doubled only in front of a quote. In the case with two backslashes, a quote
    // and a b, the two become four and a fifth escapes the quote, while no\slash\quote stays as it
    // is.
    EXPECT_EQ(QuoteArg(c.arg), c.text) << c.arg;
    args.push_back(c.arg);
  }
  // Joining and splitting must give back the same list, the empty argument included.
  EXPECT_EQ(SplitCommandLine(CommandLine(args)), args);
  // The runtime's own reading of hand-written lines.
  EXPECT_EQ(SplitCommandLine("  a\tb  \"c d\"e \"x\"\"y\" \\\\\\\"q"),
            (std::vector<std::string>{"a", "b", "c de", "x\"y", "\\\"q"}));
}

}  // namespace
}  // namespace vw::platform

// The process runner: starts one program and waits for it.
//
// - The program is named by Windows path text (mapped by the path map), and
//   always by its full path: nothing is looked up on a search path.
// - The child runs in a new process group; its standard output and standard
//   error share one pipe, so the text is in the order it was written.
// - Standard input is fed by the waiting loop (never blocks on a full pipe)
//   and then closed; without input the child reads from /dev/null.
// - The context is checked at least every 50 ms; when it ends, the whole
//   process group is killed (SIGKILL) and the run fails with the context's
//   error (ErrCanceled or ErrDeadlineExceeded).
// - A child that exits while a process it left behind still holds the output
//   pipe is waited for no longer than a second beyond its exit.
// - The child's environment is the process's own plus VW_MACHINE_STATE (the
//   machine's state folder) and VW_MACHINE (its description file, when it has
//   one), so stand-in programs act on the same simulated computer, plus `env`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vw::platform {

struct ProcessSpec {
  std::string program;               // Windows path text of the executable
  std::vector<std::string> args;     // arguments after the program name
  std::string argv0;                 // the child's own name; default: program's last element
  std::optional<std::string> input;  // standard input text
  std::string dir;                   // working folder (Windows path); "" = ours
  std::vector<std::string> env;      // extra "NAME=value" entries
  // Called with each piece of output as it arrives (for progress), from the
  // calling thread.
  std::function<void(std::string_view)> onOutput;
  // When not empty: the arguments as one Windows command-line text (what
  // follows the program name), split by the child's runtime by the Windows
  // rules (SplitCommandLine); args is then not used. Build it with
  // CommandLine so that every argument arrives whole.
  std::string cmdLine;
  // False: the output reaches onOutput only and RunOutput.output stays
  // empty, so a long and talkative program holds no memory here.
  bool keepOutput = true;
  // True: the child uses this program's console (standard input, output and
  // error) and stays in its process group, so it can read what the user
  // types; input, onOutput and keepOutput are not used and the output is
  // not collected.
  bool console = false;
};

// One argument as Windows command-line text: unchanged when it is not empty
// and holds no blank, tab, line feed, vertical tab or double quote;
// otherwise enclosed in double quotes, with each double quote inside
// escaped by a backslash and the backslashes before a double quote or the
// closing quote doubled, so that the child reads back exactly arg.
std::string QuoteArg(std::string_view arg);
// The arguments, each quoted by QuoteArg, joined by single blanks.
std::string CommandLine(const std::vector<std::string>& args);
// The arguments of a command line (without the program name) as a Windows
// program's C runtime reads them: blanks and tabs separate arguments
// outside double quotes; 2n backslashes before a double quote give n
// backslashes and the quote opens or closes quoting; 2n+1 give n
// backslashes and a literal quote; "" inside quotes is a literal quote;
// other backslashes are literal.
std::vector<std::string> SplitCommandLine(std::string_view line);

struct RunOutput {
  std::string output;   // combined standard output and error
  int exitCode = -1;    // -1 when it never ran or was killed
  // Start failure ("start <program>: <Windows message>"), "exit status N", or
  // the context's error.
  std::optional<Error> err;
  bool ok() const { return !err.has_value(); }
};

RunOutput RunProcess(const Context& ctx, const ProcessSpec& proc);

// Starts the program and returns at once: in a session of its own, input
// from nothing, output and errors appended to outputHostFile (a host path;
// "" discards them). proc.input, onOutput and the working folder's absence
// are as for RunProcess; nobody waits for the program (a thread of ours
// collects it when it ends first). The process id.
Result<int64_t> StartDetached(const ProcessSpec& proc, const std::string& outputHostFile = "");

// The id of this process (a lock's holder records it, so that it knows
// itself again on refresh).
int64_t CurrentProcessId();

// Whether a process of this computer still runs: ProcessStart of the
// running process with this id, which tells it apart from a later process
// that got the same id. It stays the same for the whole life of the process
// (a change of the clock does not move it) and is never empty. Windows takes
// the creation time; here it is the boot and the clock ticks since boot at
// which the process started ("<boot id>@<ticks>").
struct ProcessProbe {
  bool running = false;  // a process with this id runs now (not one that ended)
  std::string start;     // its ProcessStart while running
};
// An error when it cannot be told (no process table to read).
Result<ProcessProbe> ProbeProcess(int64_t pid);

}  // namespace vw::platform

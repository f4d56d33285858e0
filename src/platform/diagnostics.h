// What the process can tell about itself when something went wrong: the
// stack of the calling thread, the type of the exception being handled, and
// the report of a fatal error written as the process dies.
#pragma once

#include <string>
#include <vector>

namespace vw::platform {

// The stack of the calling thread as text lines, innermost first, with
// C++ names demangled where they can be.
std::vector<std::string> StackLines();

// The readable type name of the exception being handled on this thread
// ("std::runtime_error", "int"); "" when none is.
std::string CurrentExceptionType();

// The process's fatal-error report. From this call on, a fatal signal
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) writes "fatal error: unexpected
// signal <name>" (with "(addr=0x...)" for a faulting access), and an
// uncaught C++ exception "panic: <its text>" and "exception type: <type>",
// followed by the failing thread's stack, to the file at path (created anew,
// empty, 0600); the process then ends by the signal, so whoever started it
// sees a failure. Only the first failure writes; a second one ends the
// process after a moment. A later call moves the report to its file. False,
// with nothing installed, when the file cannot be created.
bool CaptureFatalErrors(const std::string& path);

// Puts back the handlers that were there before and closes the file.
void StopFatalErrorCapture();

}  // namespace vw::platform

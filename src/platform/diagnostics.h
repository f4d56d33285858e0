// What the process can tell about itself when something went wrong: the
// stack of the calling thread and the type of the exception being handled.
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

}  // namespace vw::platform

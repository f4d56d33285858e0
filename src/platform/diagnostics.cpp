#include "platform/diagnostics.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <typeinfo>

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

}  // namespace vw::platform

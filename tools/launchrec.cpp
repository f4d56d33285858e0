// Stand-in for programs that open a window the tests can't see (the
// browser in application mode, rundll32's URL handler): it records how it
// was started, its name, its host file and arguments, as one line of the state folder's
// "launches.jsonl", and ends.
#include <unistd.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/winpath.h"
#include "platform/statefile.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Which copy ran: the host file behind this process.
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  vw::platform::AppendStateLine("launches.jsonl",
                                vw::Json{{"program", vw::winpath::Base(argv[0])}, {"exe", exe}, {"args", args}});
  return 0;
}

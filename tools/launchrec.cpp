// Stand-in for programs that open a window the tests can't see (the
// browser in application mode, rundll32's URL handler): it records how it
// was started, its name and arguments, as one line of the state folder's
// "launches.jsonl", and ends.
#include <string>
#include <vector>

#include "base/json.h"
#include "base/winpath.h"
#include "platform/statefile.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vw::platform::AppendStateLine("launches.jsonl",
                                vw::Json{{"program", vw::winpath::Base(argv[0])}, {"args", args}});
  return 0;
}

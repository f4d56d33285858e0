// Stand-in for schtasks.exe: "/Delete /F /TN <name>" deletes the scheduled
// task, whose file is the system folder's "System32\Tasks\<name>" on the
// simulated computer. Every call is appended to the state folder's
// "schtasks.jsonl" for tests.
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/pathmap.h"
#include "platform/statefile.h"

using namespace vw;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  platform::AppendStateLine("schtasks.jsonl", Json{{"args", args}});
  bool del = false;
  std::string name;
  for (size_t i = 0; i < args.size(); ++i) {
    if (EqualFoldAscii(args[i], "/Delete")) del = true;
    if (EqualFoldAscii(args[i], "/TN") && i + 1 < args.size()) name = args[++i];
  }
  if (!del || name.empty()) {
    std::printf("ERROR: Invalid syntax.\n");
    return 1;
  }
  const std::string file = winpath::Join({platform::SystemRoot(), "System32", "Tasks", name});
  if (!platform::fs().Remove(file)) {
    std::printf("ERROR: The system cannot find the file specified.\n");
    return 1;
  }
  std::printf("SUCCESS: The scheduled task \"%s\" was successfully deleted.\n", name.c_str());
  return 0;
}

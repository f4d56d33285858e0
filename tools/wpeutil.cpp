// Stand-in for wpeutil: "reboot" and "shutdown" are recorded (tools/standin.h)
// and change nothing: no stand-in touches real power control.
#include <cstdio>
#include <string>

#include "base/text.h"
#include "standin.h"

int main(int argc, char** argv) {
  int code = 0;
  if (standin::recordAndScript("wpeutil", argc, argv, &code)) return code;
  if (argc < 2) {
    std::printf("Usage: wpeutil {reboot | shutdown | ...}\n");
    return 87;
  }
  std::string cmd = vw::ToLowerAscii(argv[1]);
  if (cmd == "reboot" || cmd == "shutdown") return 0;
  std::printf("The command %s is not supported here.\n", argv[1]);
  return 87;
}

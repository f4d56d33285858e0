// Stand-in for drvload: loads nothing; a path to an existing .inf file of
// the simulated computer "loads", anything else fails as drvload does. Runs
// are recorded (tools/standin.h).
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "base/text.h"
#include "platform/pathmap.h"
#include "standin.h"

int main(int argc, char** argv) {
  int code = 0;
  if (standin::recordAndScript("drvload", argc, argv, &code)) return code;
  if (argc < 2) {
    std::printf("Usage: drvload inf_path [inf_path ...]\n");
    return 87;
  }
  int rc = 0;
  for (int i = 1; i < argc; ++i) {
    auto host = vw::platform::HostPath(argv[i]);
    struct stat st;
    if (!host || ::stat(host->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      std::printf("DrvLoad: Unable to load %s (Error 0x80070002).\n", argv[i]);
      rc = 2;
    } else if (!vw::HasSuffix(vw::ToLowerAscii(argv[i]), ".inf")) {
      std::printf("DrvLoad: Unable to load %s (Error 0xE0000100).\n", argv[i]);
      rc = 2;
    } else {
      std::printf("DrvLoad: Successfully loaded %s.\n", argv[i]);
    }
  }
  return rc;
}

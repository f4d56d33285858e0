// Stand-in for the deployment kit's bootsect: "bootsect /nt60 <X:> [/force]
// [/mbr]" writes BOOTMGR-compatible boot code to the drive of the simulated
// computer, which here is the record "bootsect.json" in the state folder
// ({"E": {"code": "nt60", "mbr": true}}). A drive the computer lacks fails
// as bootsect does. Runs are recorded and can be scripted (tools/standin.h).
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/pathmap.h"
#include "standin.h"

int main(int argc, char** argv) {
  int code = 0;
  if (standin::recordAndScript("bootsect", argc, argv, &code)) return code;
  std::string kind, volume;
  bool mbr = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = vw::ToLowerAscii(argv[i]);
    if (a == "/nt60" || a == "/nt52") kind = a.substr(1);
    else if (a == "/mbr") mbr = true;
    else if (a == "/force") continue;
    else volume = vw::ToUpperAscii(argv[i]);
  }
  if (kind.empty() || volume.size() != 2 || volume[1] != ':') {
    std::printf("bootsect {/help|/nt52|/nt60} {SYS|ALL|<DriveLetter>:} [/force] [/mbr]\n");
    return 1;
  }
  if (!vw::platform::HostPath(volume + "\\")) {
    std::printf("\nCould not open %s: The system cannot find the file specified.\n", volume.c_str());
    return 1;
  }
  std::printf("Target volumes will be updated with BOOTMGR compatible bootcode.\n\n\\\\?\\%s\n\n"
              "    Successfully updated FAT32 filesystem bootcode.\n\nBootcode was successfully updated on all targeted volumes.\n",
              volume.c_str());
  const std::string dir = standin::stateDir();
  if (!dir.empty()) {
    bool ok = false;
    auto rec = nlohmann::json::parse(standin::readFile(dir + "/bootsect.json", &ok), nullptr, false);
    if (!ok || !rec.is_object()) rec = nlohmann::json::object();
    rec[volume.substr(0, 1)] = {{"code", kind}, {"mbr", mbr}};
    std::ofstream(dir + "/bootsect.json", std::ios::trunc) << rec.dump(2);
  }
  return 0;
}

// Stand-in for bcdboot: "bcdboot <W:\Windows> /s <S:> /f UEFI|BIOS" writes
// boot files onto the system partition of the simulated computer (the
// folder EFI\Microsoft\Boot for UEFI; the folder Boot and the file bootmgr
// for BIOS), each naming the Windows folder it starts. Runs are recorded (tools/standin.h): argv[0]
// tells the restored system's own bcdboot from the environment's.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/pathmap.h"
#include "standin.h"

namespace {

bool isDir(const std::string& win) {
  auto host = vw::platform::HostPath(win);
  struct stat st;
  return host && ::stat(host->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool writeFile(const std::string& win, const std::string& text) {
  auto host = vw::platform::HostPath(win);
  if (!host) return false;
  standin::mkdirs(host->substr(0, host->rfind('/')));
  std::ofstream out(*host, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (standin::recordAndScript("bcdboot", argc, argv, &code)) return code;
  std::string source, target, firmware = "BIOS";
  for (int i = 1; i < argc; ++i) {
    std::string a = vw::ToLowerAscii(argv[i]);
    if (a == "/s" && i + 1 < argc) target = argv[++i];
    else if (a == "/f" && i + 1 < argc) firmware = vw::ToUpperAscii(argv[++i]);
    else if (source.empty() && argv[i][0] != '/') source = argv[i];
  }
  if (source.empty()) {
    std::printf("Usage: bcdboot <source> [/s <volume letter>] [/f UEFI|BIOS|ALL]\n");
    return 87;
  }
  if (!isDir(source) || !isDir(vw::winpath::Join(source, "System32"))) {
    std::printf("Failure when attempting to copy boot files.\n");
    return 1;
  }
  if (target.empty() || !isDir(target + "\\")) {
    std::printf("Failure when attempting to copy boot files.\n");
    return 1;
  }
  const std::string root = target + "\\";
  const std::string bcd = "BCD\nfirmware=" + firmware + "\nwindows=" + source + "\n";
  bool ok;
  if (firmware == "UEFI") {
    ok = writeFile(root + "EFI\\Microsoft\\Boot\\BCD", bcd) &&
         writeFile(root + "EFI\\Microsoft\\Boot\\bootmgfw.efi", "boot manager\n");
  } else {
    ok = writeFile(root + "Boot\\BCD", bcd) && writeFile(root + "bootmgr", "boot manager\n");
  }
  if (!ok) {
    std::printf("Failure when attempting to copy boot files.\n");
    return 1;
  }
  std::printf("Boot files successfully created.\n");
  return 0;
}

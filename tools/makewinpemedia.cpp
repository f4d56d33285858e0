// Stand-in for the deployment kit's MakeWinPEMedia script:
// "MakeWinPEMedia /ISO [/F] <work folder> <ISO file>" writes a real ISO 9660
// image of <work folder>\media with xorriso, bootable through the media's
// boot files when they are there (boot\etfsboot.com for BIOS,
// efi\microsoft\boot\efisys.bin for UEFI). Without /F an existing ISO file
// is not replaced. Only /ISO is supported here. Runs are recorded and can be
// scripted (tools/standin.h).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/pathmap.h"
#include "standin.h"

namespace stdfs = std::filesystem;

int main(int argc, char** argv) {
  int code = 0;
  if (standin::recordAndScript("makewinpemedia", argc, argv, &code)) return code;
  bool iso = false, force = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = vw::ToLowerAscii(argv[i]);
    if (a == "/iso") iso = true;
    else if (a == "/f") force = true;
    else if (a == "/ufd") {
      std::printf("ERROR: Only /ISO is supported on this computer.\n");
      return 1;
    } else rest.push_back(argv[i]);
  }
  if (!iso || rest.size() != 2) {
    std::printf("Usage: MakeWinPEMedia /ISO [/F] <workingDirectory> <DestinationLocation>\n");
    return 1;
  }
  auto work = vw::platform::HostPath(rest[0]);
  auto out = vw::platform::HostPath(rest[1]);
  std::error_code ec;
  if (!work || !stdfs::is_directory(*work + "/media", ec)) {
    std::printf("ERROR: The following path is not a valid Windows PE working directory: %s\n", rest[0].c_str());
    return 1;
  }
  if (!out || !stdfs::is_directory(stdfs::path(*out).parent_path(), ec)) {
    std::printf("ERROR: The destination folder was not found: %s\n", rest[1].c_str());
    return 1;
  }
  if (stdfs::exists(*out, ec)) {
    if (!force) {
      std::printf("ERROR: The destination file exists: %s\n", rest[1].c_str());
      return 1;
    }
    stdfs::remove(*out, ec);
  }
  std::printf("Creating %s...\n", rest[1].c_str());
  std::fflush(stdout);
  const std::string media = *work + "/media";
  std::vector<std::string> args{"xorriso", "-as", "mkisofs", "-quiet", "-iso-level", "3", "-R", "-J",
                                "-V", "CD_ROM", "-o", *out};
  if (stdfs::is_regular_file(media + "/boot/etfsboot.com", ec))
    args.insert(args.end(), {"-b", "boot/etfsboot.com", "-no-emul-boot", "-boot-load-size", "8"});
  if (stdfs::is_regular_file(media + "/efi/microsoft/boot/efisys.bin", ec))
    args.insert(args.end(), {"-eltorito-alt-boot", "-e", "efi/microsoft/boot/efisys.bin", "-no-emul-boot"});
  args.push_back(media);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(STDOUT_FILENO, STDERR_FILENO);
    ::execvp("xorriso", cargs.data());
    std::printf("ERROR: xorriso could not be started.\n");
    ::_exit(127);
  }
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0) {
  }
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    stdfs::remove(*out, ec);
    std::printf("ERROR: Failed to create the ISO file %s.\n", rest[1].c_str());
    return 1;
  }
  std::printf("\nSuccess\n");
  return 0;
}

// Stand-in for the deployment kit's copype script: "copype <arch> <folder>"
// lays out a Windows PE work folder from the kit's files beside it
// (<arch>\Media and <arch>\en-us\winpe.wim): <folder>\media with the boot
// files, <folder>\media\sources\boot.wim, <folder>\mount and
// <folder>\fwfiles. As the kit's script does, it refuses a folder that
// exists. Its own Windows path is its name (argv[0]), as the cmd.exe
// stand-in starts it. Runs are recorded after the work is done, so a
// scripted rule (tools/standin.h) can hold the finished work folder in place
// or fail it.
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/text.h"
#include "base/winpath.h"
#include "platform/pathmap.h"
#include "standin.h"

namespace stdfs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf("Usage: copype amd64|x86|arm64 <workingDirectory>\n");
    return 1;
  }
  const std::string arch = vw::ToLowerAscii(argv[1]);
  const std::string dest = argv[2];
  auto self = vw::platform::HostPath(argv[0]);
  auto out = vw::platform::HostPath(dest);
  if (!self || !out) {
    std::printf("ERROR: The system cannot find the path specified.\n");
    return 1;
  }
  const std::string source = stdfs::path(*self).parent_path().string() + "/" + arch;
  std::error_code ec;
  if (!stdfs::is_directory(source + "/Media", ec)) {
    std::printf("ERROR: The following processor architecture was not found: %s.\n", arch.c_str());
    return 1;
  }
  if (stdfs::exists(stdfs::symlink_status(*out, ec))) {
    std::printf("ERROR: Destination directory exists: %s\n", dest.c_str());
    return 1;
  }
  std::printf("\n===================================================\nCreating Windows PE customization working directory\n\n    %s\n===================================================\n\n", dest.c_str());
  stdfs::create_directories(*out + "/mount", ec);
  if (!ec) stdfs::create_directories(*out + "/fwfiles", ec);
  if (!ec) stdfs::copy(source + "/Media", *out + "/media", stdfs::copy_options::recursive, ec);
  if (!ec) stdfs::create_directories(*out + "/media/sources", ec);
  if (!ec) stdfs::copy_file(source + "/en-us/winpe.wim", *out + "/media/sources/boot.wim", ec);
  if (ec) {
    std::printf("ERROR: Failed to copy Windows PE files: %s\n", ec.message().c_str());
    return 1;
  }
  int code = 0;
  if (standin::recordAndScript("copype", argc, argv, &code)) return code;
  std::printf("Success\n");
  return 0;
}

// The office computer of the disk-image tests with the deployment kit and
// its Windows PE add-on installed as stand-ins (copype, MakeWinPEMedia,
// bootsect, and an environment script that puts the add-on's folder on the
// search path), a real winpe.wim made from a small fixture tree, and USB
// disks described with their bus, removable flag and size.
#pragma once

#include <gtest/gtest.h>
#include <wimlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "image/recovery_media.h"
#include "image_fixture.h"
#include "platform/winsys.h"

namespace vw::image::testing {

inline constexpr const char* kKitRoot = "C:\\Kits\\10\\";
inline constexpr const char* kKitKey = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows Kits\\Installed Roots";

class RecoveryMachine : public ImageMachine {
 protected:
  void SetUp() override {
    ImageMachine::SetUp();
    setenv("PUBLIC", "C:\\Users\\Public", 1);
    // The carried restore tool: the real bootmend of this build.
    tool_ = ReadFileHost(std::string(VW_BINARY_DIR) + "/bin/bootmend");
    ASSERT_GE(tool_.size(), kMinToolBytes);
    env_.tool = tool_;
    env_.pause = [](const Context&) {};
  }
  void TearDown() override {
    unsetenv("PUBLIC");
    ImageMachine::TearDown();
  }

  static std::string ReadFileHost(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A USB disk numbered n with one partition lettered letter (a host folder
  // "usb<n>" with files).
  static Json UsbDisk(int n, int64_t size, const std::string& letter, int bus = 7) {
    return Json{{"number", n},      {"size", size},  {"vendor", "SanDisk "}, {"product", " Ultra"},
                {"bus", bus},       {"removable", true}, {"style", "MBR"},
                {"partitions", Json::array({{{"number", 1}, {"type", "Basic"}, {"size", size - (1 << 20)},
                                             {"letter", letter}, {"fs", "FAT32"}}})}};
  }
  static Json Drive(const std::string& letter, const std::string& host, const std::string& type, int64_t total,
                    int64_t free) {
    return Json{{"letter", letter}, {"host", host}, {"label", "STICK"}, {"type", type},
                {"fs", "FAT32"},    {"total", total}, {"free", free}};
  }

  // The description with the kit's registry value and a USB stick G: of
  // the given size on disk 1.
  Json WithStick(int64_t size) const {
    Json d = Description();
    d["registry"] = {{kKitKey, {{"KitsRoot10", kKitRoot}}}};
    d["drives"].push_back(Drive("G", "g", "removable", size, size / 2));
    d["disks"].push_back(UsbDisk(1, size, "G"));
    stdfs::create_directories(root_ + "/g");
    return d;
  }

  // The kit and the Windows PE add-on, as stand-ins, under kKitRoot.
  void InstallKit(bool winpe = true) {
    const std::string kit = std::string(kKitRoot) + "Assessment and Deployment Kit\\";
    const std::string pe = kit + "Windows Preinstallation Environment\\";
    WriteHost("c/Kits/10/Assessment and Deployment Kit/Deployment Tools/DandISetEnv.bat",
              "@echo off\r\nset PATH=%~dp0..\\Windows Preinstallation Environment;%PATH%\r\n");
    ASSERT_TRUE(platform::PlaceStandIn(kit + "Deployment Tools\\amd64\\BCDBoot\\bootsect.exe", "bootsect"));
    if (!winpe) return;
    ASSERT_TRUE(platform::PlaceStandIn(pe + "copype.cmd", "copype"));
    ASSERT_TRUE(platform::PlaceStandIn(pe + "MakeWinPEMedia.cmd", "makewinpemedia"));
    const std::string media = "c/Kits/10/Assessment and Deployment Kit/Windows Preinstallation Environment/amd64/Media/";
    WriteHost(media + "bootmgr", "BOOTMGR");
    WriteHost(media + "boot/etfsboot.com", std::string(4096, 'B'));
    WriteHost(media + "boot/bcd", "BCD");
    WriteHost(media + "efi/boot/bootx64.efi", "EFI");
    WriteHost(media + "efi/microsoft/boot/efisys.bin", std::string(4096, 'E'));
    // winpe.wim: a real WIM of a tiny Windows PE tree.
    const std::string tree = root_ + "/winpe-tree";
    stdfs::create_directories(tree + "/Windows/System32");
    std::ofstream(tree + "/Windows/System32/startnet.cmd", std::ios::binary) << "wpeinit\r\n";
    std::ofstream(tree + "/Windows/System32/cmd.exe", std::ios::binary) << "MZ";
    const std::string wim = Host("c/Kits/10/Assessment and Deployment Kit/Windows Preinstallation Environment/amd64/en-us/winpe.wim");
    stdfs::create_directories(stdfs::path(wim).parent_path());
    WIMStruct* w = nullptr;
    ASSERT_EQ(wimlib_create_new_wim(WIMLIB_COMPRESSION_TYPE_XPRESS, &w), 0);
    ASSERT_EQ(wimlib_add_image(w, tree.c_str(), "Microsoft Windows PE (amd64)", nullptr, 0), 0);
    ASSERT_EQ(wimlib_write(w, wim.c_str(), WIMLIB_ALL_IMAGES, 0, 1), 0);
    wimlib_free(w);
  }

  // Scripts a stand-in of tools/standin.h.
  void ScriptTool(const std::string& tool, const Json& rules) const {
    stdfs::create_directories(platform::CurrentMachine()->stateDir);
    std::ofstream(State(tool + ".json")) << DumpJSON(Json{{"rules", rules}});
  }

  // Records the steps and log lines of a build.
  struct Recorded {
    std::vector<std::string> steps;
    std::vector<std::pair<std::string, std::string>> log;
    bool logged(const std::string& level, const std::string& msg) const {
      for (const auto& [l, m] : log)
        if (l == level && m == msg) return true;
      return false;
    }
  };
  Result<engine::RecoveryResult> Build(const engine::RecoveryRequest& req, Recorded& rec,
                                       const Context& ctx = Context::Background()) {
    return buildRecovery(
        ctx, req, [&](const std::string& s) { rec.steps.push_back(s); },
        [&](std::string_view l, std::string_view m) { rec.log.emplace_back(std::string(l), std::string(m)); }, env_);
  }

  std::string tool_;
  RecoveryEnv env_;
};

}  // namespace vw::image::testing

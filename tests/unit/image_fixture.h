// A simulated office computer for the disk-image tests, in one temporary
// folder: the system drive C: ("c", NTFS, 40 GiB of 100 used) with a second
// fixed drive D: ("d"), the backup drives E: ("e", NTFS), F: ("f", FAT32)
// and X: ("x", exFAT), the share \\nas\backup ("nas"), a UEFI system disk
// with five partitions, and the data folder C:\ProgramData\Vaultwick.
//
// Shadow copies are the program's own (its Linux stand-in copies the
// drive's folder). Stand-in programs (DISM, PowerShell) act on this
// computer; WIM files are read back with wimlib.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include <wimlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/winpath.h"
#include "engine/handoff.h"
#include "platform/machine.h"
#include "platform/pathmap.h"
#include "platform/winsys.h"

namespace vw::image::testing {

namespace stdfs = std::filesystem;

inline constexpr int64_t kGiB = int64_t{1} << 30;

// The program's own shadow copies (the Linux stand-in copies the drive's
// folder at the moment of the snapshot), watched: afterCreate runs once a
// copy exists, so a test can change the live drive after the moment of the
// snapshot.
class WatchedSnapshots final : public engine::Snapshots {
 public:
  bool VolumeOK(const std::string& volume) override { return real_->VolumeOK(volume); }

  Result<engine::Snapshot> Create(const Context& ctx, const std::string& volume) override {
    auto s = real_->Create(ctx, volume);
    if (!s) return s;
    created_.fetch_add(1);
    if (afterCreate) afterCreate(volume);
    return s;
  }

  void Delete(const engine::Snapshot& s) override { real_->Delete(s); }

  int Created() const { return created_.load(); }
  // Snapshot links left in the data folder's "snap" folder.
  static size_t Live() {
    auto snap = platform::HostPath(winpath::Join(platform::dataDir(), "snap"));
    if (!snap || !stdfs::exists(*snap)) return 0;
    return static_cast<size_t>(std::distance(stdfs::directory_iterator(*snap), stdfs::directory_iterator()));
  }

  std::function<void(const std::string&)> afterCreate;

 private:
  const std::shared_ptr<engine::Snapshots> real_ = engine::platformSnapshots();
  std::atomic<int> created_{0};
};

// The images of a WIM file, read with wimlib.
struct WimImage {
  std::string name;
  std::string description;
};
inline std::vector<WimImage> wimImages(const std::string& hostFile) {
  std::vector<WimImage> out;
  WIMStruct* wim = nullptr;
  if (wimlib_open_wim(hostFile.c_str(), 0, &wim) != 0) return out;
  struct wimlib_wim_info info;
  wimlib_get_wim_info(wim, &info);
  for (uint32_t i = 1; i <= info.image_count; ++i) {
    const char* d = wimlib_get_image_description(wim, static_cast<int>(i));
    out.push_back({wimlib_get_image_name(wim, static_cast<int>(i)), d ? d : ""});
  }
  wimlib_free(wim);
  return out;
}

// Every file of a folder tree: relative path ("/" separated) -> content.
inline std::map<std::string, std::string> treeFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!stdfs::exists(dir)) return out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out[stdfs::relative(e.path(), dir).generic_string()] = ss.str();
  }
  return out;
}

// The files of image `index` of a WIM file, extracted with wimlib.
inline std::map<std::string, std::string> wimFiles(const std::string& hostFile, int index,
                                                   const std::string& scratch) {
  WIMStruct* wim = nullptr;
  std::map<std::string, std::string> out;
  if (wimlib_open_wim(hostFile.c_str(), 0, &wim) != 0) return out;
  const std::string target = scratch + "/extract-" + std::to_string(index);
  stdfs::remove_all(target);
  int rc = wimlib_extract_image(wim, index, target.c_str(), 0);
  wimlib_free(wim);
  if (rc != 0) return out;
  out = treeFiles(target);
  stdfs::remove_all(target);
  return out;
}

class ImageMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    char tmpl[] = "/tmp/vw-image-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"c", "d", "e", "f", "x", "nas"}) stdfs::create_directories(root_ + "/" + d);
    Install(Description());
    setenv("QMB_DATA", "C:\\ProgramData\\Vaultwick", 1);
    snaps_ = std::make_shared<WatchedSnapshots>();
    engine::SetSnapshots(snaps_);
  }

  void TearDown() override {
    engine::SetSnapshots(nullptr);
    engine::SetImageJobs(nullptr);
    platform::SetMachine(nullptr);
    unsetenv("QMB_DATA");
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  static Json Partition(int number, const char* type, int64_t size, const char* letter = "", bool system = false,
                        bool boot = false) {
    Json p = {{"number", number}, {"type", type}, {"size", size}, {"letter", letter}};
    if (system) p["system"] = true;
    if (boot) p["boot"] = true;
    return p;
  }

  Json Description() const {
    auto drive = [](const char* letter, const char* host, const char* label, const char* type, const char* fs,
                    int64_t total, int64_t free) {
      return Json{{"letter", letter}, {"host", host}, {"label", label}, {"type", type},
                  {"fs", fs},         {"total", total}, {"free", free}};
    };
    Json desc = {
        {"computer_name", "OFFICE-PC"},
        {"environment", {{"SystemDrive", "C:"}, {"SystemRoot", "C:\\Windows"}, {"ProgramData", "C:\\ProgramData"}}},
        {"os", {{"product_name", "Windows 10 Pro"}, {"current_build", "22631"}, {"caption", "Microsoft Windows 11 Pro"}}},
        {"computer", {{"manufacturer", "Dell Inc."}, {"model", "OptiPlex 7090"}}},
        {"firmware", "UEFI"},
        {"drives", Json::array({
                       drive("C", "c", "Windows", "fixed", "NTFS", 100 * kGiB, 60 * kGiB),
                       drive("D", "d", "Data", "fixed", "NTFS", 50 * kGiB, 45 * kGiB),
                       drive("E", "e", "Backup", "removable", "NTFS", 2000 * kGiB, 1000 * kGiB),
                       drive("F", "f", "STICK", "removable", "FAT32", 16 * kGiB, 8 * kGiB),
                       drive("X", "x", "Passport", "removable", "exFAT", 1000 * kGiB, 900 * kGiB),
                   })},
        {"disks", Json::array({{{"number", 0},
                                {"model", "Samsung SSD 980 500GB"},
                                {"size", int64_t{500107862016}},
                                {"style", "GPT"},
                                {"partitions", Json::array({
                                                   Partition(1, "System", 104857600, "", true),
                                                   Partition(2, "Reserved", 16777216),
                                                   Partition(3, "Basic", 100 * kGiB, "C", false, true),
                                                   Partition(4, "Recovery", 629145600),
                                                   Partition(5, "Basic", 50 * kGiB, "D"),
                                               })}}})},
        {"shares", Json::array({{{"unc", "\\\\nas\\backup"}, {"host", "nas"}, {"user", "ann"}, {"password", "pw"}}})},
    };
    return desc;
  }

  void Install(const Json& desc) {
    const std::string file = root_ + "/machine.json";
    std::ofstream(file) << DumpJSON(desc, 2);
    auto m = platform::LoadMachine(file);
    ASSERT_TRUE(m) << m.error().message();
    platform::SetMachine(std::make_shared<const platform::Machine>(std::move(*m)));
  }

  std::string Host(const std::string& rel) const { return root_ + "/" + rel; }
  void WriteHost(const std::string& rel, const std::string& data) const {
    stdfs::create_directories(stdfs::path(Host(rel)).parent_path());
    std::ofstream(Host(rel), std::ios::binary | std::ios::trunc) << data;
  }
  std::string ReadHost(const std::string& rel) const {
    std::ifstream in(Host(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The machine's state folder, where stand-ins keep what they were given.
  std::string State(const std::string& rel) const { return platform::CurrentMachine()->stateDir + "/" + rel; }
  // Scripts the DISM stand-in (tools/dism.cpp).
  void ScriptDism(const Json& rules) const {
    stdfs::create_directories(platform::CurrentMachine()->stateDir);
    std::ofstream(State("dism.json")) << DumpJSON(Json{{"rules", rules}});
  }
  // The argument lists of every DISM run so far.
  std::vector<std::vector<std::string>> DismRuns() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(State("dism.runs"));
    std::string line;
    while (std::getline(in, line)) out.push_back(Json::parse(line).get<std::vector<std::string>>());
    return out;
  }
  // Host path of a Windows path of this computer.
  static std::string HostOf(const std::string& win) {
    auto h = platform::HostPath(win);
    return h ? *h : "";
  }

  std::string root_;
  std::shared_ptr<WatchedSnapshots> snaps_;
};

}  // namespace vw::image::testing

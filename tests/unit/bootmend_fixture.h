// A simulated computer started from the recovery medium, in one temporary
// folder: the environment's drive X: (its system folder X:\Windows), the
// backup drive E: on a USB disk, the recovery stick U: (sources\boot.wim)
// on another, and the empty target disk 0. Image chains on E: are made with
// real WIM files (wimlib); the stand-in programs act on this computer.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wimlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "image/chain.h"
#include "platform/disks.h"
#include "platform/machine.h"

namespace vw::bootmend::testing {

namespace stdfs = std::filesystem;

inline constexpr int64_t kGiB = int64_t{1} << 30;

// Every file of a folder tree: relative path -> content.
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

class RecoveryMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vw-bootmend-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* d : {"x", "e", "u", "src"}) stdfs::create_directories(root_ + "/" + d);
    WriteHost("u/sources/boot.wim", "boot image");
    desc_ = Description();
  }

  void TearDown() override {
    unsetenv("VW_MACHINE");
    platform::SetMachine(nullptr);
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  Json Description() const {
    auto drive = [](const char* letter, const char* host, const char* label, const char* type) {
      return Json{{"letter", letter}, {"host", host}, {"label", label}, {"type", type}, {"fs", "NTFS"}};
    };
    auto part = [](int number, int64_t size, const char* letter) {
      return Json{{"number", number}, {"type", "Basic"}, {"size", size}, {"letter", letter}};
    };
    return Json{
        {"computer_name", "MINWINPC"},
        {"environment", {{"SystemDrive", "X:"}, {"SystemRoot", "X:\\Windows"}, {"TEMP", "X:\\Windows\\TEMP"}}},
        {"firmware", "UEFI"},
        {"system_root_host", "x/Windows"},
        {"drives", Json::array({drive("X", "x", "Boot", "ramdisk"), drive("E", "e", "Backup", "removable"),
                                drive("U", "u", "VWRECOVERY", "removable")})},
        {"disks", Json::array({
                      {{"number", 0}, {"size", 500 * kGiB}, {"vendor", "Samsung"}, {"product", "SSD 870 EVO"},
                       {"bus", 11}, {"partitions", Json::array()}},
                      {{"number", 1}, {"size", 2000 * kGiB}, {"product", "WD Elements 25A3"}, {"bus", 7},
                       {"partitions", Json::array({part(1, 2000 * kGiB, "E")})}},
                      {{"number", 2}, {"size", 16 * kGiB}, {"vendor", "SanDisk"}, {"product", "Ultra"}, {"bus", 7},
                       {"partitions", Json::array({part(1, 16 * kGiB, "U")})}},
                  })},
    };
  }

  // Writes the description and makes it this process's machine (and, through
  // VW_MACHINE, that of every program started).
  void Install() {
    const std::string file = root_ + "/machine.json";
    std::ofstream(file) << DumpJSON(desc_, 2);
    setenv("VW_MACHINE", file.c_str(), 1);
    platform::ReloadMachine();
  }

  std::string Host(const std::string& rel) const { return root_ + "/" + rel; }
  void WriteHost(const std::string& rel, const std::string& data, bool exec = false) const {
    stdfs::create_directories(stdfs::path(Host(rel)).parent_path());
    std::ofstream(Host(rel), std::ios::binary | std::ios::trunc) << data;
    if (exec) ::chmod(Host(rel).c_str(), 0755);
  }
  std::string ReadHost(const std::string& rel) const {
    std::ifstream in(Host(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string State(const std::string& rel) const { return platform::CurrentMachine()->stateDir + "/" + rel; }
  std::string ReadState(const std::string& rel) const {
    std::ifstream in(State(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The runs a stand-in recorded: program and arguments joined by blanks.
  std::vector<std::string> Runs(const std::string& tool) const {
    std::vector<std::string> out;
    std::ifstream in(State(tool + ".runs"));
    std::string line;
    while (std::getline(in, line)) {
      Json j = Json::parse(line);
      std::string s = j["program"].get<std::string>();
      for (const auto& a : j["args"]) s += " " + a.get<std::string>();
      out.push_back(s);
    }
    return out;
  }
  // Injects failures into a stand-in (tools/standin.h).
  void Script(const std::string& tool, const Json& rules) const {
    stdfs::create_directories(platform::CurrentMachine()->stateDir);
    std::ofstream(State(tool + ".json")) << DumpJSON(Json{{"rules", rules}});
  }
  // The host folder that backs a drive letter now.
  std::string DriveHost(char letter) const {
    const auto* d = platform::CurrentMachine()->Drive(letter);
    return d ? d->host : "";
  }

  // Captures host folders (relative to the root) into a WIM file as its
  // next images.
  void Capture(const std::string& wimRel, const std::vector<std::string>& dirs) const {
    WIMStruct* wim = nullptr;
    const std::string file = Host(wimRel);
    stdfs::create_directories(stdfs::path(file).parent_path());
    bool exists = stdfs::exists(file);
    ASSERT_EQ(exists ? wimlib_open_wim(file.c_str(), WIMLIB_OPEN_FLAG_WRITE_ACCESS, &wim)
                     : wimlib_create_new_wim(WIMLIB_COMPRESSION_TYPE_XPRESS, &wim),
              0);
    int n = 0;
    for (const auto& d : dirs) {
      std::string name = "image " + std::to_string(++n) + " " + d + std::to_string(::getpid());
      ASSERT_EQ(wimlib_add_image(wim, Host(d).c_str(), name.c_str(), nullptr, WIMLIB_ADD_FLAG_UNIX_DATA), 0);
    }
    ASSERT_EQ(exists ? wimlib_overwrite(wim, 0, 1) : wimlib_write(wim, file.c_str(), WIMLIB_ALL_IMAGES, 0, 1), 0);
    wimlib_free(wim);
  }

  // A chain record with one version per entry of `indexes`, each with the
  // given drives.
  static image::ImageChain Chain(const std::string& id, const std::string& computer,
                                 const std::vector<image::ImageVolume>& vols, int versions, int day = 16) {
    image::ImageChain c;
    c.ID = id;
    c.Computer = computer;
    c.Created = Time::FromUnix(1797400000 + day * 86400);
    for (const auto& v : vols) c.Volumes.push_back(v.Letter);
    for (int i = 1; i <= versions; ++i) {
      image::ImageVersion v;
      v.Taken = Time::FromUnix(1797400000 + day * 86400 + i * 3600);
      char name[32];
      std::snprintf(name, sizeof name, "2026-12-%02d %02d:00", day, 9 + i);
      v.Name = name;
      for (const auto& vol : vols) {
        v.Index[vol.Letter] = i;
        v.Used += vol.Used;
      }
      v.Volumes = vols;
      c.Versions.push_back(v);
    }
    return c;
  }
  void WriteChain(const std::string& dirRel, const image::ImageChain& c) const {
    WriteHost(dirRel + "/chain.json", DumpJSON(image::ToJSON(c), 2));
  }
  static image::ImageVolume Vol(const char* letter, int64_t used, int64_t size, bool system = false,
                                const char* label = "") {
    image::ImageVolume v;
    v.Letter = letter;
    v.Wim = std::string(letter) + ".wim";
    v.Used = used;
    v.Size = size;
    v.System = system;
    v.Label = label;
    return v;
  }

  std::string root_;
  Json desc_;
};

}  // namespace vw::bootmend::testing

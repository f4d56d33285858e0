// A simulated computer in a temporary folder for the platform tests: drive
// C: and D: map to folders inside it, a share \\nas\backup too, and the
// machine's state folder lies there as well. Nothing is written outside it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "base/json.h"
#include "platform/faultfs.h"
#include "platform/machine.h"

namespace vw::platform::testing {

class MachineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vw-platform-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/c");
    std::filesystem::create_directories(root_ + "/d");
    std::filesystem::create_directories(root_ + "/nas");
    Install(BaseDescription());
  }
  void TearDown() override {
    SetMachine(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  Json BaseDescription() const {
    Json j = {
        {"computer_name", "OFFICE-PC"},
        {"environment", {{"SystemDrive", "C:"}, {"SystemRoot", "C:\\Windows"}, {"ProgramData", "C:\\ProgramData"}}},
        {"drives", Json::array({
                       {{"letter", "C"}, {"host", "c"}, {"label", "System"}, {"type", "fixed"},
                        {"serial", "1A2B3C4D"}, {"total", "host"}, {"free", "host"}},
                       {{"letter", "D"}, {"host", "d"}, {"label", "Backup"}, {"type", "removable"},
                        {"serial", "00000ABC"}, {"total", 1000}, {"free", 400}},
                   })},
        {"shares", Json::array({{{"unc", "\\\\nas\\backup"}, {"host", "nas"}, {"user", "ann"}, {"password", "pw"}}})},
    };
    return j;
  }

  // Writes the description beside the folders and makes it the machine.
  void Install(const Json& desc) {
    std::string file = root_ + "/machine.json";
    std::ofstream(file) << DumpJSON(desc, 2);
    auto m = LoadMachine(file);
    ASSERT_TRUE(m) << m.error().message();
    SetMachine(std::make_shared<const Machine>(std::move(*m)));
  }

  std::string Host(const std::string& rel) const { return root_ + "/" + rel; }

  std::string root_;
};

// Flushes seen by a FaultFS hook (CountFlushes).
struct FlushCounts {
  std::mutex mu;    // guards the counts: workers flush on several threads
  int volume = 0;   // flushes of a whole volume
  int files = 0;    // flushes of files whose path holds the mark
};

// A hook that counts flushes into n and fails each flush of a volume with
// the Windows error volumeErr (0: they work). then, when given, sees every
// operation after the count, under n.mu.
inline FaultFS::Hook CountFlushes(FlushCounts& n, int volumeErr, std::string fileMark,
                                  std::function<void(const std::string& op, const std::string& path)> then = {}) {
  return [&n, volumeErr, fileMark, then](const std::string& op, const std::string& path) -> std::optional<Error> {
    std::lock_guard<std::mutex> lk(n.mu);
    if (then) then(op, path);
    if (op == "sync" && path.find(fileMark) != std::string::npos) ++n.files;
    if (op != "syncfs") return std::nullopt;
    ++n.volume;
    if (volumeErr == 0) return std::nullopt;
    return Error::Path(op, path, WinErr(volumeErr));
  };
}

}  // namespace vw::platform::testing

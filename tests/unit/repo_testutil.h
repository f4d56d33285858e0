// Shared helpers of the repository tests: a temporary folder per test (a
// host path, which the default machine puts on drive C:), file helpers that
// bypass the facade, and a FaultFS installed for the test's length.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/faultfs.h"
#include "platform/fs.h"

namespace vw::repo::testing {

namespace stdfs = std::filesystem;

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names and buckets of points are local time: pin it.
    setenv("TZ", "UTC", 1);
    tzset();
    char tmpl[] = "/tmp/vw-repo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    platform::SetFileSystemForTest(nullptr);
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  // A path below the test's folder, usable both as Windows path text and on
  // the host.
  std::string P(const std::string& rel = "") const { return rel.empty() ? root_ : root_ + "/" + rel; }

  platform::FaultFS& Faults() {
    if (!faults_) {
      faults_ = std::make_unique<platform::FaultFS>();
      platform::SetFileSystemForTest(faults_.get());
    }
    return *faults_;
  }

  static std::string ReadHost(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void WriteHost(const std::string& path, std::string_view data) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  // Sets a host file's modification time to t.
  static void SetMtime(const std::string& path, const Time& t) {
    auto st = platform::RealFileSystem().SetTimes(path, t.UnixNano(), t.UnixNano());
    ASSERT_TRUE(st) << st.error().message();
  }
  // Names of the files in a host folder (not recursive).
  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root_;
  std::unique_ptr<platform::FaultFS> faults_;
};

// 5 March 2024 14:30:00 UTC, the moment most tests stand at.
inline Time Mar5() { return Time::FromLocalCivil(2024, 3, 5, 14, 30, 0); }

}  // namespace vw::repo::testing

// A simulated computer for the mirror tests: drive C: holds the sources,
// drive D: the backup folder, both folders inside a temporary folder. Host
// helpers bypass the facade so that what a test sets up or checks never
// depends on the code under test; faults go through a FaultFS installed for
// the test's length.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "platform/faultfs.h"
#include "platform/fs.h"
#include "platform_fixture.h"

namespace vw::mirror::testing {

namespace stdfs = std::filesystem;

class MirrorFixture : public platform::testing::MachineFixture {
 protected:
  void SetUp() override {
    // Stamps and the cut-off of pruning are local time: pin it.
    setenv("TZ", "UTC", 1);
    tzset();
    MachineFixture::SetUp();
  }
  void TearDown() override {
    platform::SetFileSystemForTest(nullptr);
    MachineFixture::TearDown();
  }

  // The host path of a Windows path on C: or D: ("D:\Backup\x").
  std::string H(const std::string& win) const {
    std::string rest = ReplaceAll(win.substr(2), "\\", "/");
    return root_ + "/" + static_cast<char>(std::tolower(static_cast<unsigned char>(win[0]))) + rest;
  }

  platform::FaultFS& Faults() {
    if (!faults_) {
      faults_ = std::make_unique<platform::FaultFS>();
      platform::SetFileSystemForTest(faults_.get());
    }
    return *faults_;
  }

  // Writes a file (Windows path) with the given modification time.
  void Put(const std::string& win, std::string_view data, const Time& mtime) {
    const std::string h = H(win);
    stdfs::create_directories(stdfs::path(h).parent_path());
    std::ofstream(h, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
    SetMtimeNs(win, mtime.UnixNano());
  }
  void SetMtimeNs(const std::string& win, int64_t ns) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
    ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, H(win).c_str(), ts, 0), 0) << win;
  }
  int64_t MtimeNs(const std::string& win) const {
    struct stat st;
    if (::stat(H(win).c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  std::string Read(const std::string& win) const {
    std::ifstream in(H(win), std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Has(const std::string& win) const { return stdfs::exists(H(win)); }
  void Remove(const std::string& win) { stdfs::remove_all(H(win)); }

  // Every file below a Windows folder, as paths relative to it with "\",
  // sorted; folders listed too when withDirs (ending in "\").
  std::vector<std::string> Tree(const std::string& win, bool withDirs = false) const {
    std::vector<std::string> out;
    const std::string base = H(win);
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(base, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
      std::string rel = ReplaceAll(stdfs::relative(it->path(), base).string(), "/", "\\");
      if (it->is_directory()) {
        if (withDirs) out.push_back(rel + "\\");
      } else {
        out.push_back(rel);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<platform::FaultFS> faults_;
};

// Collects the lines of a log step; safe from any thread.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;  // "level: message"
  std::function<void(const std::string&, const std::string&)> Func() {
    return [this](const std::string& level, const std::string& msg) {
      std::lock_guard<std::mutex> lk(mu);
      lines.push_back(level + ": " + msg);
    };
  }
};

// 14 March 2025 09:30:15 UTC.
inline Time Mar14() { return Time::FromLocalCivil(2025, 3, 14, 9, 30, 15); }

}  // namespace vw::mirror::testing

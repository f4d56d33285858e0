// A fresh data folder for each engine test: QMB_DATA points at a temporary
// host folder (with the default machine a host path is a path on C:), so
// dataDir() and every file the engine keeps lie inside it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vw::engine::testing {

class DataDirFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vw-engine-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("QMB_DATA", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QMB_DATA");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  bool Has(const std::string& rel) const { return std::filesystem::exists(Path(rel)); }
  std::string Read(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Write(const std::string& rel, const std::string& data) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << data;
  }
  unsigned Mode(const std::string& rel) const {
    return static_cast<unsigned>(std::filesystem::status(Path(rel)).permissions()) & 0777;
  }

  std::string dir_;
};

}  // namespace vw::engine::testing

// A simulated office computer "OFFICE-PC" backed by one temporary folder:
// the test names its drives (host folders inside the temporary folder), and
// the share \\nas\backup (user "ann", password "pw") lies in its "nas" folder.
// Host* helpers read and write files there by their path below that folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>

#include "base/json.h"
#include "platform/machine.h"

namespace vw::engine::testing {

class OfficeMachine : public ::testing::Test {
 protected:
  // Creates the temporary folder and the given folders inside it.
  void MakeRoot(const char* prefix, std::initializer_list<const char*> dirs) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    for (const char* d : dirs) std::filesystem::create_directories(root_ + "/" + d);
  }

  void RemoveRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Installs the computer with these drives (a list of drive descriptions)
  // and any further members of the description (SQL Server instances...).
  void InstallDrives(const Json& drives, const Json& more = Json::object()) {
    Json desc = {
        {"computer_name", "OFFICE-PC"},
        {"environment", {{"SystemDrive", "C:"}, {"SystemRoot", "C:\\Windows"}, {"ProgramData", "C:\\ProgramData"}}},
        {"drives", drives},
        {"shares", Json::array({{{"unc", "\\\\nas\\backup"}, {"host", "nas"}, {"user", "ann"}, {"password", "pw"}}})},
    };
    for (const auto& [k, v] : more.items()) desc[k] = v;
    const std::string file = root_ + "/machine.json";
    std::ofstream(file) << DumpJSON(desc, 2);
    auto m = platform::LoadMachine(file);
    ASSERT_TRUE(m) << m.error().message();
    platform::SetMachine(std::make_shared<const platform::Machine>(std::move(*m)));
  }

  std::string Host(const std::string& rel) const { return root_ + "/" + rel; }
  void WriteHost(const std::string& rel, const std::string& data) const {
    std::filesystem::create_directories(std::filesystem::path(Host(rel)).parent_path());
    std::ofstream(Host(rel), std::ios::binary | std::ios::trunc) << data;
  }
  std::string ReadHost(const std::string& rel) const {
    std::ifstream in(Host(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool HostExists(const std::string& rel) const { return std::filesystem::exists(Host(rel)); }

  std::string root_;
};

}  // namespace vw::engine::testing

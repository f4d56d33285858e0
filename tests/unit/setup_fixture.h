// A simulated computer for the setup program's tests: drives C: and D:,
// the all-users Desktop and Start menu, an elevated setup, and a System
// whose waits are counted rather than slept. The carried program is a small
// shell script that records every switch it is started with in runs.log
// and answers "--install-service" with the exit code and output the test
// chose.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../unit/platform_fixture.h"
#include "platform/shell.h"
#include "setup/install.h"
#include "setup/system.h"

namespace vw::setup::testing {

class TestSystem : public System {
 public:
  platform::RunOutput run(const std::string& program, const std::vector<std::string>& args) override {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    ran.push_back(line);
    return System::run(program, args);
  }
  Status runElevatedWait(const std::string& program, const std::vector<std::string>& args) override {
    elevatedRuns.push_back(program + " " + args.at(0));
    return elevatedResult;
  }
  std::vector<int64_t> processes(const std::string& program) override {
    asked.push_back(program);
    return lingering;
  }
  void endProcesses(const std::string& program) override { ended.push_back(program); }
  bool stopServiceNamed(const std::string& name) override {
    stoppedServices.push_back(name);
    return serviceRunning;
  }
  Result<std::string> selfPath() override { return self; }
  void sleep(std::chrono::milliseconds d) override { slept.push_back(static_cast<int>(d.count())); }
  int64_t unixSeconds() override { return 1700000000; }

  std::string self = "C:\\Downloads\\vaultwick-setup.exe";
  Status elevatedResult = Ok();
  std::vector<int64_t> lingering;
  bool serviceRunning = false;
  std::vector<std::string> ran, elevatedRuns, asked, ended, stoppedServices;
  std::vector<int> slept;
};

class SetupFixture : public platform::testing::MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    Json desc = BaseDescription();
    desc["environment"]["ProgramFiles"] = "C:\\Program Files";
    desc["environment"]["PUBLIC"] = "C:\\Users\\Public";
    desc["environment"]["USERNAME"] = "ann";
    desc["elevation"] = {{"elevated", true}};
    Install(desc);
    for (const char* d : {"c/Users/Public/Desktop", "c/ProgramData/Microsoft/Windows/Start Menu/Programs",
                          "c/Downloads", "c/Windows"}) {
      std::filesystem::create_directories(Host(d));
    }
    std::ofstream(Host("c/Downloads/vaultwick-setup.exe")) << "setup program bytes";
    payload = Script(0, "");
  }

  // The carried program: records its switches; "--install-service" ends
  // with exitCode after printing output.
  std::string Script(int exitCode, const std::string& output, size_t padTo = 0) const {
    std::string s = "#!/bin/sh\necho \"$@\" >> '" + Host("runs.log") + "'\n" +
                    "if [ \"$1\" = --install-service ]; then printf '%s' '" + output + "'; exit " +
                    std::to_string(exitCode) + "; fi\nexit 0\n";
    if (s.size() < padTo) s += std::string(padTo - s.size(), '#');
    return s;
  }

  std::vector<std::string> Runs() const {
    std::ifstream in(Host("runs.log"));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::string HostFile(const std::string& rel) const {
    std::ifstream in(Host(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  struct Recorded {
    std::vector<std::pair<int, std::string>> progress;
    std::vector<std::string> log;
    Progress onProgress() {
      return [this](int p, const std::string& t) { progress.emplace_back(p, t); };
    }
    Log onLog() {
      return [this](const std::string& t) { log.push_back(t); };
    }
    std::vector<int> percents() const {
      std::vector<int> out;
      for (auto& p : progress) out.push_back(p.first);
      return out;
    }
  };

  TestSystem sys;
  std::string payload;
};

}  // namespace vw::setup::testing

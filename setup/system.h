// What the setup program asks of Windows, in one place, so that tests can
// replace single operations (the waits above all) and keep the rest real.
// The real operations go through the platform layer: the process runner,
// the shell's "runas" verb, the process table, the service manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace vw::setup {

class System {
 public:
  virtual ~System() = default;

  // Starts program hidden, without a console window, and waits for it; the
  // combined output; an exit code other than 0 is an error.
  virtual platform::RunOutput run(const std::string& program, const std::vector<std::string>& args);
  // Runs program through the shell's "runas" verb (an elevation prompt when
  // needed), hidden, waiting at most elevatedLimit; success only with exit
  // code 0 ("exit code %d" otherwise, 259 when it still ran at the limit).
  virtual Status runElevatedWait(const std::string& program, const std::vector<std::string>& args);
  // Identifiers of the running processes of exactly this program file (a
  // full path, compared without regard to case), this process excepted.
  virtual std::vector<int64_t> processes(const std::string& program);
  // Enables the debug privilege (failure ignored) and ends every such
  // process with exit code 1; those that can't be ended are skipped.
  virtual void endProcesses(const std::string& program);
  // True when it asked a running service to stop (and then waited up to 60
  // queries); false when the manager, the service or its status can't be
  // reached or the service is stopped already.
  virtual bool stopServiceNamed(const std::string& name);
  // Starts explorer.exe with the program's path, so the program runs as
  // the signed-in user; not waited for, errors ignored.
  virtual void launchAsUser(const std::string& program);
  // Starts this executable again through "runas", shown normally, with args
  // and "--no-elevate"; the launch error.
  virtual Status relaunchElevated(const std::vector<std::string>& args);
  // Marks a file or empty folder for deletion at the next restart; failure
  // ignored.
  virtual void deleteAtRestart(const std::string& path);

  virtual bool elevated();
  // The running setup executable's full path.
  virtual Result<std::string> selfPath();
  virtual void sleep(std::chrono::milliseconds d);
  virtual int64_t unixSeconds();

  std::chrono::milliseconds elevatedLimit{120000};
};

}  // namespace vw::setup

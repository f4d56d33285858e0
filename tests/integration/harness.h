// The real Vaultwick program on loopback, for the integration tests.
//
// Computer: a temporary folder holding a machine description (VW_MACHINE)
// whose drives C: and D: are folders inside it, and the data folder
// C:\VaultwickData (QMB_DATA) on that C:. Service: build/bin/Vaultwick
// started with a role, its own environment and a free port (QMB_PORT), its
// standard output and errors kept in files. Client: HTTP as the console's
// own pages speak it (Host 127.0.0.1:port, "X-QMB: 1" on everything but
// GET, the session cookie), with every answer body kept so a test can look
// through all of them at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "base/json.h"

namespace vw::itest {

// A free TCP port on 127.0.0.1 (bound once and released).
int FreePort();

// A listening socket on 127.0.0.1:port, closed on destruction or Close.
class PortHolder {
 public:
  explicit PortHolder(int port);
  ~PortHolder() { Close(); }
  bool ok() const { return fd_ >= 0; }
  void Close();

 private:
  int fd_ = -1;
};

class Computer {
 public:
  Computer();
  ~Computer();
  Computer(const Computer&) = delete;
  Computer& operator=(const Computer&) = delete;

  // The host path of a Windows path on C: or D: ("C:\Data\a" -> <root>/c/Data/a).
  std::string Host(const std::string& winPath) const;
  void WriteFile(const std::string& winPath, const std::string& data) const;
  std::string ReadFile(const std::string& winPath) const;
  void MakeDir(const std::string& winPath) const;

  // Merges members into the machine description (a JSON merge patch).
  void Describe(const Json& patch) const;
  // A file of the machine's state folder ("" when missing), and its JSON
  // lines.
  std::string StateFile(const std::string& name) const;
  std::vector<Json> StateLines(const std::string& name) const;
  // Waits until the state file holds at least n lines (started programs
  // write them on their own time); the lines.
  std::vector<Json> WaitStateLines(const std::string& name, size_t n,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Copies the program under test to a Windows path of this computer.
  void InstallProgram(const std::string& winPath) const;

  const std::string& root() const { return root_; }
  std::string machineFile() const { return root_ + "/machine.json"; }
  // The data folder as the program sees it.
  static constexpr const char* kDataDir = "C:\\VaultwickData";

 private:
  std::string root_;
};

// One run of the program.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the program with args and env added to the test's own
  // environment (without its QMB_* and VW_MACHINE).
  void Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::string& outDir);
  // The same with another program in place of the one under test.
  void StartProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& outDir);
  // Waits until it ends or the limit passes; its exit code, or nullopt when
  // it still runs. A death by signal gives 128 + the signal.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  bool Running();
  void Signal(int sig);
  // SIGKILL and reap, when still running.
  void Kill();
  std::string Stdout() const;
  std::string Stderr() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
  std::string out_, err_;
};

struct Answer {
  int status = 0;  // 0 when no answer came
  std::string body;
  Json json;       // the body parsed; null when it is not JSON
  std::string setCookie;
};

class Client {
 public:
  explicit Client(int port) : port_(port) {}
  Answer Get(const std::string& path);
  Answer Post(const std::string& path, const Json& body);
  // A request with the method and headers given as they are.
  Answer Raw(const std::string& method, const std::string& path, const httplib::Headers& headers,
             const std::string& body = "");

  // Takes the session cookie of an answer that set one.
  void Keep(const Answer& a);
  void Forget() { cookie_.clear(); }
  // Every answer body received so far.
  const std::vector<std::string>& Bodies() const { return bodies_; }

 private:
  Answer send(const std::string& method, const std::string& path, httplib::Headers headers,
              const std::string& body);
  int port_;
  std::string cookie_;
  std::vector<std::string> bodies_;
};

// The program on a computer: start as "--console" (or another role), wait
// for its ping, stop with SIGTERM.
class Service {
 public:
  explicit Service(const Computer& pc, int port = 0);
  ~Service();

  // Starts the role with the computer's environment plus extra; returns
  // without waiting for the console.
  void Launch(const std::string& role = "--console", const std::map<std::string, std::string>& extra = {});
  // Waits until GET /api/ping answers 200; false when the limit passes or
  // the program ends first.
  bool WaitReady(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Launch and WaitReady; a failure to come up fails the test with the
  // program's output.
  void Start(const std::string& role = "--console");
  // SIGTERM, then the exit code within the limit (nullopt: still running,
  // then killed).
  std::optional<int> Stop(std::chrono::milliseconds limit = std::chrono::seconds(15));

  // The environment the program gets on this computer.
  std::map<std::string, std::string> Env() const;
  // Runs another role of the program on the same computer and port to its
  // end (at most limit).
  struct RunResult {
    std::optional<int> code;
    std::string out;
    std::string err;
  };
  RunResult Run(const std::string& role, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The same with the program at a Windows path of the computer (see
  // Computer::InstallProgram) and extra environment.
  RunResult RunAt(const std::string& winProgram, const std::string& role,
                  const std::map<std::string, std::string>& extra = {},
                  std::chrono::milliseconds limit = std::chrono::seconds(60));

  int port() const { return port_; }
  Process& proc() { return proc_; }
  Client& client() { return client_; }

 private:
  const Computer& pc_;
  int port_;
  int runs_ = 0;
  Process proc_;
  Client client_;
};

// The path of the program under test.
std::string ProgramPath();

}  // namespace vw::itest

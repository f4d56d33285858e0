/*
 * Runs the real program as a child process against a simulated Windows computer and talks to it
 * over loopback HTTP. A Computer must exist first and outlive the Service built on it, because the
 * Service keeps a reference and takes the machine file, host paths and output folder from it.
 * Service builds the environment, Process spawns, polls and reaps the child, and Client sends
 * requests to the same port. Control runs from launch through pinging and requests to SIGTERM,
 * with SIGKILL when a time limit passes. Everything written lands under the Computer's temporary
 * root, which its destructor deletes.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vw::itest {

namespace fs = std::filesystem;

// An empty VW_BIN counts as unset, so the path compiled in as VW_PROGRAM is used.
std::string ProgramPath() {
  if (const char* p = getenv("VW_BIN"); p && *p) return p;
  return VW_PROGRAM;
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket is closed before returning so that the program can bind the number itself. Returns 0 on
// failure.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// A failed bind or listen leaves fd_ at -1, which ok() reports. Nothing here accepts, so a client
// can connect through the backlog but gets no answer until its own timeout.
PortHolder::PortHolder(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd_ >= 0 && (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0)) {
    close(fd_);
    fd_ = -1;
  }
}

// Resetting fd_ makes a second call harmless; the destructor calls this again after an explicit
// Close.
void PortHolder::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// ---- Computer ---------------------------------------------------------------

Computer::Computer() {
  // mkdtemp replaces the X's in place, so this must be a writable array and not a string literal.
  char tmpl[] = "/tmp/vw-itest-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  // The lower-case folder names must match both the "host" members of the description below and
  // the letter Host() produces.
  fs::create_directories(root_ + "/c");
  fs::create_directories(root_ + "/d");
  Json desc = {
      {"computer_name", "OFFICE-PC"},
      {"environment", {{"SystemDrive", "C:"}, {"SystemRoot", "C:\\Windows"}, {"ProgramData", "C:\\ProgramData"}}},
      {"drives", Json::array({
                     {{"letter", "C"}, {"host", "c"}, {"label", "System"}, {"type", "fixed"},
                      {"serial", "1A2B3C4D"}, {"total", "host"}, {"free", "host"}},
                     {{"letter", "D"}, {"host", "d"}, {"label", "Backup"}, {"type", "fixed"},
                      {"serial", "00000ABC"}, {"total", "host"}, {"free", "host"}},
                 })},
  };
  std::ofstream(machineFile()) << DumpJSON(desc, 2);
}

Computer::~Computer() {
  // Services the simulated service manager started outlive the programs
  // that started them: end them with the computer.
  Json services = ParseJSON(StateFile("scm/services.json")).value_or(Json::object());
  // A missing or unparsable state file has become an empty object by now, so there is nothing to
  // kill. Each record's type is checked before reading it, since a throw would escape a
  // destructor.
  if (services.is_object()) {
    for (const auto& [name, rec] : services.items()) {
      if (rec.is_object() && rec.contains("pid") && rec["pid"].is_number_integer()) {
        ::kill(static_cast<pid_t>(rec["pid"].get<int64_t>()), SIGKILL);
      }
    }
  }
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Only the drive letter is lowered; the rest keeps its case, which matters on a case-sensitive
// host. The backslash after the colon becomes the separator, so "D:\Sub\x" gives root_ +
// "/d/Sub/x".
std::string Computer::Host(const std::string& winPath) const {
  if (winPath.size() < 2 || winPath[1] != ':') throw std::runtime_error("not a drive path: " + winPath);
  std::string rest = winPath.substr(2);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  char letter = static_cast<char>(tolower(static_cast<unsigned char>(winPath[0])));
  return root_ + "/" + std::string(1, letter) + rest;
}

void Computer::WriteFile(const std::string& winPath, const std::string& data) const {
  std::string h = Host(winPath);
  fs::create_directories(fs::path(h).parent_path());
  std::ofstream(h, std::ios::binary) << data;
}

// A file that is missing reads as "", the same as an empty one.
std::string Computer::ReadFile(const std::string& winPath) const {
  std::ifstream in(Host(winPath), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Computer::MakeDir(const std::string& winPath) const { fs::create_directories(Host(winPath)); }

// Reads, patches and rewrites the whole description. In a merge patch a null removes a member and
// an array replaces the old one entirely, so changing one drive means passing the full "drives"
// list.
void Computer::Describe(const Json& patch) const {
  std::ifstream in(machineFile());
  std::stringstream ss;
  ss << in.rdbuf();
  Json desc = ParseJSON(ss.str()).value_or(Json::object());
  desc.merge_patch(patch);
  std::ofstream(machineFile(), std::ios::trunc) << DumpJSON(desc, 2);
}

std::string Computer::StateFile(const std::string& name) const {
  std::ifstream in(machineFile() + ".state/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lines that do not parse are skipped, so one that a running program has only half written is left
// out now and picked up by a later read.
std::vector<Json> Computer::StateLines(const std::string& name) const {
  std::vector<Json> out;
  std::stringstream ss(StateFile(name));
  std::string line;
  while (std::getline(ss, line)) {
    if (auto j = ParseJSON(line)) out.push_back(*j);
  }
  return out;
}

// The file is read before the clock is checked, so even a zero limit gives one read. On timeout
// the shorter list is returned, and the caller must check its size.
std::vector<Json> Computer::WaitStateLines(const std::string& name, size_t n, std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto lines = StateLines(name);
    if (lines.size() >= n || std::chrono::steady_clock::now() >= until) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Computer::InstallProgram(const std::string& winPath) const {
  std::string h = Host(winPath);
  fs::create_directories(fs::path(h).parent_path());
  fs::copy_file(ProgramPath(), h, fs::copy_options::overwrite_existing);
}

// ---- Process ----------------------------------------------------------------

Process::~Process() { Kill(); }

void Process::Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    const std::string& outDir) {
  StartProgram(ProgramPath(), args, env, outDir);
}

void Process::StartProgram(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& outDir) {
  // The counter is shared by all Process objects and getpid() is the test's own pid, so runs
  // sharing a folder get separate files, such as stdout-4242-3 for the third start.
  static int seq = 0;
  ++seq;
  out_ = outDir + "/stdout-" + std::to_string(getpid()) + "-" + std::to_string(seq);
  err_ = outDir + "/stderr-" + std::to_string(getpid()) + "-" + std::to_string(seq);
  // Without this, Wait on a reused object would return the previous run's exit code at once.
  code_.reset();

  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first '=' only, so "A=b=c" gives key A and value "b=c".
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string key = kv.substr(0, eq);
    // The program's own settings come only from the test.
    if (key.rfind("QMB_", 0) == 0 || key == "VW_MACHINE") continue;
    all[key] = kv.substr(eq + 1);
  }
  // Applied after the inherited variables so that the test's values win.
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> envText;
  for (const auto& [k, v] : all) envText.push_back(k + "=" + v);
  // The pointers are taken only once envText is complete, because a growing vector may move its
  // strings. Both envp and argv must end in a null pointer.
  std::vector<char*> envp;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argText{program};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argText) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is at end of file from the start. Output goes to files and not pipes, so the
  // child cannot block on a full pipe while nobody reads.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawn returns the error number itself, and it does not search PATH, so program has to be
  // a path.
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(rc);
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  // A child can be reaped only once, so its code is kept for later calls.
  if (code_) return code_;
  if (pid_ < 0) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Once reaped, the pid may be reused by the system; -1 keeps Signal and Kill from reaching
      // another process.
      pid_ = -1;
      return code_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The zero limit still polls waitpid once. If the child has ended, this call reaps it and the code
// stays available through Wait.
bool Process::Running() { return pid_ >= 0 && !Wait(std::chrono::milliseconds(0)); }

void Process::Signal(int sig) {
  if (pid_ >= 0) kill(pid_, sig);
}

void Process::Kill() {
  if (pid_ < 0) return;
  kill(pid_, SIGKILL);
  Wait(std::chrono::seconds(10));
}

static std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Can be read while the child runs, giving what it has written so far; "" before the first start.
std::string Process::Stdout() const { return out_.empty() ? "" : slurp(out_); }
std::string Process::Stderr() const { return err_.empty() ? "" : slurp(err_); }

// ---- Client -----------------------------------------------------------------

Answer Client::send(const std::string& method, const std::string& path, httplib::Headers headers,
                    const std::string& body) {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_connection_timeout(std::chrono::seconds(5));
  cli.set_read_timeout(std::chrono::seconds(60));
  // Added for Raw requests too, so a test that wants none must call Forget first.
  if (!cookie_.empty()) headers.emplace("Cookie", cookie_);
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = std::move(headers);
  req.body = body;
  Answer a;
  auto res = cli.send(req);
  // Without an answer the status stays 0 and nothing is added to bodies_.
  if (!res) return a;
  a.status = res->status;
  a.body = res->body;
  a.setCookie = res->get_header_value("Set-Cookie");
  auto parsed = ParseJSON(a.body);
  if (parsed) a.json = *parsed;
  bodies_.push_back(a.body);
  return a;
}

Answer Client::Raw(const std::string& method, const std::string& path, const httplib::Headers& headers,
                   const std::string& body) {
  return send(method, path, headers, body);
}

Answer Client::Get(const std::string& path) {
  return send("GET", path, {{"Host", "127.0.0.1:" + std::to_string(port_)}}, "");
}

Answer Client::Post(const std::string& path, const Json& body) {
  return send("POST", path,
              {{"Host", "127.0.0.1:" + std::to_string(port_)}, {"X-QMB", "1"}, {"Content-Type", "application/json"}},
              DumpJSON(body));
}

// Keeps only the name and value: "qmb_session=abc; Path=/" becomes "qmb_session=abc". An answer
// without that cookie leaves the current one in place.
void Client::Keep(const Answer& a) {
  auto at = a.setCookie.find("qmb_session=");
  if (at == std::string::npos) return;
  auto end = a.setCookie.find(';', at);
  cookie_ = a.setCookie.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// ---- Service ----------------------------------------------------------------

Service::Service(const Computer& pc, int port) : pc_(pc), port_(port ? port : FreePort()), client_(port_) {}

// Gives the program a chance to end on SIGTERM; the Process destructor alone would use SIGKILL.
Service::~Service() {
  if (proc_.Running()) Stop(std::chrono::seconds(10));
}

// The tools folder is looked for beside the program, so /x/bin/prog gives /x/bin/tools. The fixed
// TZ keeps local times independent of the host.
std::map<std::string, std::string> Service::Env() const {
  return {{"QMB_PORT", std::to_string(port_)},
          {"QMB_DATA", Computer::kDataDir},
          {"VW_MACHINE", pc_.machineFile()},
          {"VW_TOOLS_DIR", fs::path(ProgramPath()).parent_path().string() + "/tools"},
          {"TZ", "UTC"}};
}

void Service::Launch(const std::string& role, const std::map<std::string, std::string>& extra) {
  auto env = Env();
  for (const auto& [k, v] : extra) env[k] = v;
  proc_.Start({role}, env, pc_.root());
}

bool Service::WaitReady(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Stops waiting as soon as the child has died, instead of pinging until the limit.
    if (!proc_.Running()) return false;
    httplib::Client cli("127.0.0.1", port_);
    cli.set_connection_timeout(std::chrono::seconds(1));
    // A socket that accepts and never answers (a busy port) must not hold
    // the wait up.
    cli.set_read_timeout(std::chrono::seconds(1));
    auto res = cli.Get("/api/ping", {{"Host", "127.0.0.1:" + std::to_string(port_)}});
    if (res && res->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// ADD_FAILURE does not end the test, so the caller's next steps still run.
void Service::Start(const std::string& role) {
  Launch(role);
  if (!WaitReady()) {
    ADD_FAILURE() << "Vaultwick did not answer /api/ping on port " << port_ << "\nstdout:\n"
                  << proc_.Stdout() << "\nstderr:\n"
                  << proc_.Stderr();
  }
}

std::optional<int> Service::Stop(std::chrono::milliseconds limit) {
  proc_.Signal(SIGTERM);
  auto code = proc_.Wait(limit);
  // The code is still returned as nullopt after the kill, which lets a test tell a forced end from
  // a normal exit.
  if (!code) proc_.Kill();
  return code;
}

// Uses its own Process, so the service in proc_ can keep running meanwhile. Output is read only
// after the child has ended or been killed, and a nullopt code marks a run that hit the limit.
Service::RunResult Service::RunAt(const std::string& winProgram, const std::string& role,
                                  const std::map<std::string, std::string>& extra,
                                  std::chrono::milliseconds limit) {
  Process p;
  auto env = Env();
  for (const auto& [k, v] : extra) env[k] = v;
  p.StartProgram(pc_.Host(winProgram), {role}, env, pc_.root());
  RunResult r;
  r.code = p.Wait(limit);
  if (!r.code) p.Kill();
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

Service::RunResult Service::Run(const std::string& role, std::chrono::milliseconds limit) {
  Process p;
  p.Start({role}, Env(), pc_.root());
  RunResult r;
  r.code = p.Wait(limit);
  if (!r.code) p.Kill();
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

}  // namespace vw::itest

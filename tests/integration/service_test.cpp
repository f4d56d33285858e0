// The Windows service on the simulated service manager, driven the way the
// setup program and users drive it: "--install-service" from the installed
// program, a reinstall after the program moved, "--stop-service",
// "--uninstall-service", the launcher with and without elevation, a stop
// while a backup runs, and version 1's jobs on the first start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"

namespace vw::itest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kProgram = "C:\\Program Files\\Vaultwick\\Vaultwick.exe";
// Access rights for four groups: the system, administrators, interactive users and service
// accounts. The interactive entry (IU) holds RP, the right to start, but not WP, the right to
// stop, so an ordinary user can start the service but not stop it. The text is compared exactly,
// so even reordering the entries fails the install test.
const char* const kSDDL =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLORPRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)";

// Connecting and reading may each wait a second, so a server that accepts but does not answer
// counts as down. A failed request leaves res empty, which is tested before the status is read.
bool ping(int port) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(1s);
  cli.set_read_timeout(1s);
  auto res = cli.Get("/api/ping", {{"Host", "127.0.0.1:" + std::to_string(port)}});
  return res && res->status == 200;
}

// The limit is checked only before each attempt, so the last ping can run past it by its own
// timeouts. A limit of zero gives false without a single ping.
bool pingWithin(int port, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (ping(port)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Whether a process runs (an ended one waiting to be collected does not).
bool alive(int64_t pid) {
  // A process that is gone has no stat file; the text is then empty, no parenthesis is found and
  // the answer is false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or parentheses, so the
  // search runs from the end. In "412 (a) b) S 1" the last parenthesis is the one after b, and two
  // characters on stands the state, S. A Z there marks an ended process not yet collected.
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Reads the file anew at each call and returns a copy, so a record taken before a command must be
// fetched again after it. A missing or unreadable file gives an empty object, in which no service
// is found.
Json services(const Computer& pc) { return ParseJSON(pc.StateFile("scm/services.json")).value_or(Json::object()); }

// The status log grows through the whole test, so an expected list must also name the states of
// earlier commands.
std::vector<std::string> stateNames(const Computer& pc) {
  std::vector<std::string> out;
  for (const auto& l : pc.StateLines("scm/Vaultwick.status.jsonl")) {
    std::string s = l["state_name"];
    // Only this state carries its wait hint, in milliseconds: a hint of 30000 gives "stop pending
    // 30000".
    if (s == "stop pending") s += " " + std::to_string(l["wait_hint"].get<int>());
    out.push_back(s);
  }
  return out;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests start elevated so that the install can succeed; those about missing rights describe
    // the computer again afterwards.
    pc.Describe({{"elevation", {{"elevated", true}}},
                 {"environment", {{"ProgramFiles", "C:\\Program Files"}, {"PUBLIC", "C:\\Users\\Public"}}}});
    pc.InstallProgram(kProgram);
  }
  Computer pc;
  // Built from pc, so it must stay declared after it: members are built in this order and
  // destroyed in reverse.
  Service svc{pc};
};

TEST_F(ServiceTest, InstallReinstallAfterMoveStopAndUninstall) {
  Service::RunResult r = svc.RunAt(kProgram, "--install-service");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(pingWithin(svc.port(), 20s)) << pc.StateFile("scm/Vaultwick.out");

  Json rec = services(pc)["Vaultwick"];
  // The path is quoted inside the value because it contains spaces. In the service manager's own
  // numbers, type 16 is a process of its own, start 2 is automatic and error control 0 ignores a
  // failed start.
  EXPECT_EQ(rec["config"], Json({{"binary_path", "\"C:\\Program Files\\Vaultwick\\Vaultwick.exe\" --service"},
                                 {"display_name", "Vaultwick Backup Service"},
                                 {"description",
                                  "Runs the Vaultwick backup jobs on schedule, even when nobody is logged in, and "
                                  "hosts the backup console."},
                                 {"type", 16},
                                 {"start", 2},
                                 {"error_control", 0},
                                 {"account", ""},
                                 {"delayed_auto_start", true}}));
  // Action type 1 restarts the service: after 30 seconds, then one minute, then five. The failure
  // count starts over after a day (86400 s).
  EXPECT_EQ(rec["recovery"], Json({{"reset_period_s", 86400},
                                   {"actions", Json::array({{{"type", 1}, {"delay_ms", 30000}},
                                                            {{"type", 1}, {"delay_ms", 60000}},
                                                            {{"type", 1}, {"delay_ms", 300000}}})}}));
  EXPECT_EQ(rec["sddl"], kSDDL);
  // Kept to show after the move that this very process has ended, not merely that another one
  // runs.
  const int64_t first = rec["pid"];
  EXPECT_EQ(stateNames(pc), (std::vector<std::string>{"start pending", "running"}));

  // The program moved: the old process is stopped, the new one runs.
  const char* moved = "C:\\Apps\\Vaultwick.exe";
  pc.InstallProgram(moved);
  // Run from the new place, since the registered path must follow the program that installs. The
  // capitals check that the switch ignores case.
  r = svc.RunAt(moved, "--INSTALL-SERVICE");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  rec = services(pc)["Vaultwick"];
  EXPECT_EQ(rec["config"]["binary_path"], "\"C:\\Apps\\Vaultwick.exe\" --service");
  EXPECT_NE(rec["pid"].get<int64_t>(), first);
  EXPECT_FALSE(alive(first));
  EXPECT_TRUE(pingWithin(svc.port(), 20s));
  // The first two entries come from the first install; the reinstall adds a full stop before the
  // new start.
  EXPECT_EQ(stateNames(pc), (std::vector<std::string>{"start pending", "running", "stop pending 30000", "stopped",
                                                      "start pending", "running"}));

  r = svc.RunAt(moved, "--stop-service");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  // A single ping without waiting: the service must be down by the time the command returns. State
  // 1 below is the service manager's number for stopped.
  EXPECT_FALSE(ping(svc.port()));
  EXPECT_EQ(services(pc)["Vaultwick"]["status"]["state"], 1);

  // The second round finds nothing registered and must succeed all the same.
  for (int i = 0; i < 2; ++i) {
    r = svc.RunAt(moved, "--uninstall-service");
    EXPECT_EQ(r.code, 0) << i;
    EXPECT_FALSE(services(pc).contains("Vaultwick")) << i;
  }
}

TEST_F(ServiceTest, InstallWithoutElevationFailsAtConnecting) {
  pc.Describe({{"elevation", {{"elevated", false}}}});
  Service::RunResult r = svc.RunAt(kProgram, "--install-service");
  EXPECT_EQ(r.code, 1);
  const std::string text =
      "Could not install the backup service:\n\nconnecting to the Windows Service Manager (run Setup as "
      "administrator): Access is denied.";
  // The same text goes to standard output, with a newline added, and to the error box, without
  // one.
  EXPECT_EQ(r.out, text + "\n");
  auto boxes = pc.StateLines("messagebox.jsonl");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], Json({{"caption", "Vaultwick"}, {"text", text}, {"icon", "error"}, {"topmost", true}}));
  EXPECT_FALSE(services(pc).contains("Vaultwick"));
}

// The access list lets an ordinary user start the installed service: the
// launcher does so and opens the console window.
TEST_F(ServiceTest, LauncherStartsTheStoppedServiceWithUserRights) {
  ASSERT_EQ(svc.RunAt(kProgram, "--install-service").code, 0);
  ASSERT_EQ(svc.RunAt(kProgram, "--stop-service").code, 0);
  ASSERT_FALSE(ping(svc.port()));
  // Rights are dropped only after the install and stop, which ran elevated. Declining the prompt
  // means an elevated install cannot be what brings the service up.
  pc.Describe({{"elevation", {{"elevated", false}, {"prompt", "decline"}}}});

  auto t0 = Clock::now();
  Service::RunResult r = svc.RunAt(kProgram, "open");
  EXPECT_EQ(r.code, 0);
  EXPECT_LT(Clock::now() - t0, 20s) << "the launcher went on to the elevated install";
  EXPECT_TRUE(ping(svc.port()));
  auto launches = pc.WaitStateLines("launches.jsonl", 1);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0]["program"], "rundll32.exe");
}

// Nothing installed and no rights: the launcher relaunches itself elevated
// to install the service, and the window opens from the launcher only, in
// the user's browser in application mode.
TEST_F(ServiceTest, LauncherInstallsThroughTheElevatedRelaunch) {
  const std::string local = "C:\\Users\\ann\\AppData\\Local";
  pc.Describe({{"elevation", {{"elevated", false}, {"prompt", "accept"}}}});
  const std::string edge = local + "\\Microsoft\\Edge\\Application\\msedge.exe";
  std::filesystem::create_directories(std::filesystem::path(pc.Host(edge)).parent_path());
  // A recording tool stands in for the browser at a path under LOCALAPPDATA, which is passed to
  // the launcher below.
  std::filesystem::copy_file(std::filesystem::path(ProgramPath()).parent_path() / "tools" / "launchrec",
                             pc.Host(edge));

  Service::RunResult r = svc.RunAt(kProgram, "", {{"LOCALAPPDATA", local}}, 90s);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(ping(svc.port()));
  EXPECT_EQ(services(pc)["Vaultwick"]["config"]["binary_path"],
            "\"C:\\Program Files\\Vaultwick\\Vaultwick.exe\" --service");
  auto launches = pc.WaitStateLines("launches.jsonl", 1);
  // The wait above is asked for one launch only. The pause gives a second window, such as one
  // opened by the elevated copy, time to show up in the count.
  std::this_thread::sleep_for(300ms);
  launches = pc.StateLines("launches.jsonl");
  ASSERT_EQ(launches.size(), 1u);
  const std::string url = "http://127.0.0.1:" + std::to_string(svc.port()) + "/";
  EXPECT_EQ(launches[0]["exe"], pc.Host(edge));
  // The host path was checked on its own; without it the rest of the record can be compared whole,
  // so an extra field or argument fails.
  launches[0].erase("exe");
  EXPECT_EQ(launches[0], Json({{"program", "msedge.exe"},
                               {"args", {"--app=" + url, "--user-data-dir=" + local + "\\Vaultwick\\console",
                                         "--window-size=1320,860", "--no-first-run", "--no-default-browser-check",
                                         "--disable-features=Translate"}}}));
  // The browser's profile folder must be open to its owner alone (mode 0700).
  auto mode = std::filesystem::status(pc.Host(local + "\\Vaultwick\\console")).permissions();
  EXPECT_EQ(mode, std::filesystem::perms::owner_all);
}

TEST_F(ServiceTest, StopWhileABackupRunsEndsWithinTheBound) {
  pc.WriteFile("C:\\Data\\a.txt", "a");
  ASSERT_EQ(svc.RunAt(kProgram, "--install-service").code, 0);
  ASSERT_TRUE(pingWithin(svc.port(), 20s));
  Client& c = svc.client();
  Answer a = c.Post("/api/setup", {{"password", "service-pass"}});
  ASSERT_EQ(a.status, 204);
  c.Keep(a);
  // The command before the backup sleeps for 60 seconds, twice the bound on the stop below, so a
  // stop that waited for it to finish would fail the test.
  Answer saved = c.Post("/api/job/save", {{"name", "Slow"},
                                          {"type", "versioned"},
                                          {"sources", {"C:\\Data"}},
                                          {"dest", "D:\\"},
                                          {"schedule", {{"mode", "manual"}}},
                                          {"pre_cmd", "sleep 60"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  Answer run = c.Post("/api/job/run", {{"id", saved.json["id"]}});
  ASSERT_EQ(run.status, 200) << run.body;
  std::this_thread::sleep_for(1s);
  // Without a task still running here, the quick stop would prove nothing.
  ASSERT_EQ(c.Get("/api/task?id=" + run.json["task"].get<std::string>()).json["status"], "running");

  auto t0 = Clock::now();
  Service::RunResult r = svc.RunAt(kProgram, "--stop-service");
  EXPECT_EQ(r.code, 0);
  // The bound equals the wait hint of 30000 ms that the service announces while stopping.
  EXPECT_LT(Clock::now() - t0, 30s);
  EXPECT_EQ(services(pc)["Vaultwick"]["status"]["state"], 1);
  EXPECT_EQ(stateNames(pc),
            (std::vector<std::string>{"start pending", "running", "stop pending 30000", "stopped"}));
}

// Version 1's jobs in two profiles become mirror jobs once, also across
// restarts; the same files on a computer where version 1 was never
// installed (a folder any user could make) give nothing.
TEST_F(ServiceTest, VersionOneJobsAreImportedOnceAndOnlyFromARealInstallation) {
  const std::string jobs = R"({"jobs": [
      {"id": "x1", "name": "Docs", "sources": ["C:\\Docs"], "dest": "D:\\Mirror", "keep_days": 14,
       "enabled": true, "schedule": {"mode": "weekly", "time": "20:30", "day": 3}}]})";
  const std::string jobs2 = R"({"jobs": [
      {"name": "Photos", "sources": ["C:\\Photos"], "dest": "D:\\Mirror", "keep_days": 7,
       "enabled": true, "schedule": {"mode": "hours", "hours": 24}}]})";
  const std::string dir = "\\AppData\\Roaming\\Morvane Plovermark\\jobs.json";
  pc.WriteFile("C:\\Users\\ann" + dir, jobs);
  pc.WriteFile("C:\\Users\\bob" + dir, jobs2);
  // A copy in the Public profile, which must add nothing: the list below still holds two jobs, not
  // three.
  pc.WriteFile("C:\\Users\\Public" + dir, jobs2);
  // The system folder lies in the machine's state folder.
  const std::filesystem::path taskFile = pc.machineFile() + ".state/Windows/System32/Tasks/Morvane Plovermark";
  pc.MakeDir("C:\\Docs");
  pc.MakeDir("C:\\Photos");

  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "version 1 installed" : "no version 1");
    // The case without version 1 gets a computer of its own, so its configuration and import
    // marker cannot affect the other case.
    Computer other;
    Computer& host = installed ? pc : other;
    if (!installed) {
      other.Describe({{"elevation", {{"elevated", true}}}, {"environment", {{"ProgramFiles", "C:\\Program Files"}}}});
      other.InstallProgram(kProgram);
      other.WriteFile("C:\\Users\\ann" + dir, jobs);
      other.WriteFile("C:\\ProgramData\\Morvane Plovermark\\config.json", R"({"jobs":[{"name":"x"}]})");
    } else {
      // The traces of a real installation: a registered service, an uninstall entry and, below, a
      // scheduled task. The job files alone are not enough.
      pc.Describe({{"services", {{"MorvanePlovermark", {{"binary_path", "C:\\MP\\mp.exe"}}}}},
                   {"registry", {{"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\MorvanePlovermark",
                                  {{"DisplayName", "Morvane Plovermark"}}}}}});
      std::filesystem::create_directories(taskFile.parent_path());
      std::ofstream(taskFile) << "<Task/>";
    }
    Service s(host);
    // The second install starts the service again on the same data; a repeated import would show
    // as more than two jobs.
    for (int start = 0; start < 2; ++start) {
      ASSERT_EQ(s.RunAt(kProgram, "--install-service").code, 0);
      ASSERT_TRUE(pingWithin(s.port(), 20s));
      Json cfg = ParseJSON(host.ReadFile("C:\\VaultwickData\\config.json")).value_or(Json::object());
      const Json& list = ListOrEmpty(cfg, "jobs");
      // The marker is expected in both cases, also where nothing was imported.
      EXPECT_TRUE(std::filesystem::exists(host.Host("C:\\VaultwickData\\v1-imported")));
      if (!installed) {
        EXPECT_TRUE(list.empty()) << cfg.dump();
        continue;
      }
      ASSERT_EQ(list.size(), 2u) << cfg.dump();
      EXPECT_EQ(list[0]["name"], "Docs");
      EXPECT_EQ(list[0]["type"], "mirror");
      // A weekly job on day 3 becomes a daily one limited to day 3.
      EXPECT_EQ(list[0]["schedule"]["mode"], "daily");
      EXPECT_EQ(list[0]["schedule"]["days"], Json::array({3}));
      EXPECT_EQ(list[1]["name"], "Photos");
      // An interval of 24 hours arrives as 12.
      EXPECT_EQ(list[1]["schedule"]["every"], 12);
    }
    if (installed) {
      EXPECT_FALSE(services(pc).contains("MorvanePlovermark"));
      EXPECT_FALSE(std::filesystem::exists(taskFile));
      auto calls = pc.StateLines("schtasks.jsonl");
      // One call across both starts: the second start does not try to delete the old task again.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0]["args"], Json::array({"/Delete", "/F", "/TN", "Morvane Plovermark"}));
    }
  }
}

}  // namespace
}  // namespace vw::itest

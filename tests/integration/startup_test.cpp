// The program's start, its console port and its stop, seen from outside:
// the banner, QMB_PORT, a busy port, a second instance, SIGTERM with a task
// running, the password reset, the launcher, the service switches and the
// shadow-copy links left by an earlier run.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "harness.h"

namespace vw::itest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits until the program's standard output holds a full line.
std::string firstLine(Process& p, std::chrono::milliseconds limit = 10s) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    std::string out = p.Stdout();
    auto nl = out.find('\n');
    if (nl != std::string::npos) return out.substr(0, nl + 1);
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

void setUp(Client& c) {
  Answer a = c.Post("/api/setup", {{"password", "startup-pass"}});
  ASSERT_EQ(a.status, 204) << a.body;
  c.Keep(a);
}

TEST(Startup, BannerAndOrderlyStop) {
  Computer pc;
  Service svc(pc);
  // The switch is compared without regard to case.
  svc.Start("--CoNsOlE");
  EXPECT_EQ(firstLine(svc.proc()), "Vaultwick 2.2.1 console on http://127.0.0.1:" + std::to_string(svc.port()) +
                                       "/  data: C:\\VaultwickData\n");
  // The data folder is the Windows path of QMB_DATA on the simulated C:.
  EXPECT_TRUE(std::filesystem::is_directory(pc.Host("C:\\VaultwickData")));

  auto t0 = Clock::now();
  auto code = svc.Stop(10s);
  ASSERT_TRUE(code.has_value()) << "still running 10 s after SIGTERM";
  EXPECT_EQ(*code, 0);
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(svc.proc().Stderr(), "");
}

TEST(Startup, LinksLeftByAnEarlierRunAreRemovedAndWhatTheyPointAtIsKept) {
  namespace fs = std::filesystem;
  Computer pc;
  pc.WriteFile("C:\\Data\\ledger.xls", "the only copy");
  pc.WriteFile("C:\\VaultwickData\\snapshots.txt", "C-1\n");
  pc.MakeDir("C:\\VaultwickData\\snap");
  const std::string snap = pc.Host("C:\\VaultwickData\\snap");
  fs::create_directory_symlink(pc.Host("C:\\Data"), snap + "/C-1718000000000000001");
  fs::create_directory_symlink(pc.root() + "/gone", snap + "/D-1718000000000000002");

  Service svc(pc);
  svc.Start();
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(snap)));
  EXPECT_TRUE(fs::is_empty(snap));
  EXPECT_FALSE(fs::exists(pc.Host("C:\\VaultwickData\\snapshots.txt")));
  EXPECT_EQ(pc.ReadFile("C:\\Data\\ledger.xls"), "the only copy");
  EXPECT_EQ(svc.Stop(), 0);
}

TEST(Startup, EmptyPortVariableMeansTheDefaultPort) {
  Computer pc;
  Service svc(pc);
  svc.Launch("--console", {{"QMB_PORT", ""}});
  EXPECT_EQ(firstLine(svc.proc()), "Vaultwick 2.2.1 console on http://127.0.0.1:47820/  data: C:\\VaultwickData\n");
  // Stopped at once, also while it may still be waiting for a busy port.
  auto code = svc.Stop(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

TEST(Startup, ConsoleComesUpWhenABusyPortIsReleased) {
  Computer pc;
  const int port = FreePort();
  PortHolder holder(port);
  ASSERT_TRUE(holder.ok());
  Service svc(pc, port);
  svc.Launch();
  // Three seconds of failed attempts: the program keeps running without a
  // console.
  EXPECT_FALSE(svc.WaitReady(3s));
  EXPECT_TRUE(svc.proc().Running());
  holder.Close();
  auto released = Clock::now();
  ASSERT_TRUE(svc.WaitReady(10s)) << svc.proc().Stderr();
  // The next attempt, a second after the last, takes it.
  EXPECT_LT(Clock::now() - released, 3s);
  EXPECT_EQ(svc.proc().Stderr(), "");
  EXPECT_EQ(svc.Stop(), 0);
}

// A port that stays busy: after its 30 attempts the program says so on
// stderr and runs on without the console until it is stopped. The attempts
// are 100 ms apart here (a second in service; the console's unit tests hold
// the count and the interval).
TEST(Startup, PortBusyForGoodLeavesTheServiceWithoutConsole) {
  Computer pc;
  const int port = FreePort();
  PortHolder holder(port);
  ASSERT_TRUE(holder.ok());
  Service svc(pc, port);
  auto t0 = Clock::now();
  svc.Launch("--console", {{"VW_LISTEN_RETRY_MS", "100"}});
  const std::string want = "Vaultwick: the console could not listen on 127.0.0.1:" + std::to_string(port) +
                           " (Address already in use); running without the console\n";
  while (svc.proc().Stderr().empty() && Clock::now() - t0 < 30s) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(svc.proc().Stderr(), want);
  EXPECT_GE(Clock::now() - t0, 29 * 100ms);
  EXPECT_TRUE(svc.proc().Running());
  auto code = svc.Stop(10s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

// A second instance cannot share the port with the first: it waits, and
// takes the port when the first stops.
TEST(Startup, SecondInstanceWaitsForThePort) {
  Computer first, second;
  Service a(first);
  a.Start();
  setUp(a.client());
  Service b(second, a.port());
  b.Launch();
  ASSERT_FALSE(firstLine(b.proc()).empty());
  std::this_thread::sleep_for(1500ms);
  // Every request reaches the first (set up) instance, none the second.
  Client probe(a.port());
  for (int i = 0; i < 20; ++i) {
    Answer s = probe.Get("/api/session");
    ASSERT_EQ(s.status, 200);
    ASSERT_EQ(s.json["setup_needed"], false) << "request " << i << " reached the second instance";
  }
  EXPECT_EQ(a.Stop(), 0);
  ASSERT_TRUE(b.WaitReady(5s)) << b.proc().Stderr();
  EXPECT_EQ(probe.Get("/api/session").json["setup_needed"], true);
  EXPECT_EQ(b.Stop(), 0);
}

// SIGTERM while a backup runs: the task is stopped and recorded, the
// program ends promptly and cleanly, and the next start finds no crash.
TEST(Startup, StopCancelsRunningBackupAndRecordsIt) {
  Computer pc;
  pc.WriteFile("C:\\Data\\a.txt", "a");
  Service svc(pc);
  svc.Start();
  Client& c = svc.client();
  setUp(c);
  Answer saved = c.Post("/api/job/save", {{"name", "Slow"},
                                          {"type", "versioned"},
                                          {"sources", {"C:\\Data"}},
                                          {"dest", "D:\\"},
                                          {"schedule", {{"mode", "manual"}}},
                                          {"pre_cmd", "sleep 60"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string jobID = saved.json["id"];
  Answer run = c.Post("/api/job/run", {{"id", jobID}});
  ASSERT_EQ(run.status, 200) << run.body;
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(c.Get("/api/task?id=" + run.json["task"].get<std::string>()).json["status"], "running");

  auto t0 = Clock::now();
  auto code = svc.Stop(15s);
  ASSERT_TRUE(code.has_value()) << "still running 15 s after SIGTERM";
  EXPECT_EQ(*code, 0) << svc.proc().Stderr();
  EXPECT_LT(Clock::now() - t0, 8s);

  svc.Start();
  Answer login = c.Post("/api/login", {{"password", "startup-pass"}});
  ASSERT_EQ(login.status, 204);
  c.Keep(login);
  Answer hist = c.Get("/api/history");
  ASSERT_EQ(hist.status, 200);
  ASSERT_EQ(hist.json["runs"].size(), 1u) << hist.body;  // no crash record beside it
  EXPECT_EQ(hist.json["runs"][0]["job_id"], jobID);
  EXPECT_EQ(hist.json["runs"][0]["status"], "cancelled");
  EXPECT_EQ(svc.Stop(), 0);
}

TEST(Startup, ResetPasswordFlag) {
  Computer pc;
  Service svc(pc);
  svc.Start();
  setUp(svc.client());
  Service::RunResult r = svc.Run("--Reset-Password");
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "The console password has been removed.\n\nOpen Vaultwick and set a new password.\n");
  EXPECT_TRUE(std::filesystem::exists(pc.Host("C:\\VaultwickData\\reset-password.flag")));
  // The running console applies it at the next request.
  Answer s = svc.client().Get("/api/session");
  EXPECT_EQ(s.json["setup_needed"], true);
  EXPECT_FALSE(std::filesystem::exists(pc.Host("C:\\VaultwickData\\reset-password.flag")));
  EXPECT_EQ(svc.Stop(), 0);

  // A data folder that cannot be written (here: a file stands in its
  // place) asks for an elevated copy. When the user declines the prompt, or
  // when this already is the elevated copy, the error box says so (an
  // elevated copy never starts yet another one).
  pc.WriteFile("C:\\Blocked", "x");
  pc.InstallProgram("C:\\Vaultwick.exe");
  for (bool elevated : {false, true}) {
    SCOPED_TRACE(elevated ? "elevated" : "prompt declined");
    pc.Describe({{"elevation", {{"elevated", elevated}, {"prompt", "decline"}}}});
    Process p;
    auto env = svc.Env();
    env["QMB_DATA"] = "C:\\Blocked";
    p.StartProgram(pc.Host("C:\\Vaultwick.exe"), {"--reset-password"}, env, pc.root());
    ASSERT_EQ(p.Wait(30s), 0);
    EXPECT_EQ(p.Stdout(), "Please run this as administrator.\n");
  }
  // Accepted: the elevated copy runs and shows its own box; this one none.
  pc.Describe({{"elevation", {{"elevated", false}, {"prompt", "accept"}}}});
  Process p;
  auto env = svc.Env();
  env["QMB_DATA"] = "C:\\Blocked";
  p.StartProgram(pc.Host("C:\\Vaultwick.exe"), {"--reset-password"}, env, pc.root());
  ASSERT_EQ(p.Wait(30s), 0);
  EXPECT_EQ(p.Stdout(), "");
  // The boxes: the removal at the top, the two refusals, the elevated copy's.
  auto boxes = pc.WaitStateLines("messagebox.jsonl", 4);
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[0]["icon"], "information");
  EXPECT_EQ(boxes[3]["text"], "Please run this as administrator.");
  EXPECT_EQ(boxes[3]["icon"], "error");
}

// Without a known switch the launcher starts: it pings until the service
// answers, then opens the console window at the console address.
TEST(Startup, LauncherOpensTheConsoleOnceTheServiceAnswers) {
  Computer pc;
  Service svc(pc);
  Process launcher;
  // "--console" with a letter added is no switch.
  launcher.Start({"--consolex"}, svc.Env(), pc.root());
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(launcher.Running());
  svc.Start();
  ASSERT_EQ(launcher.Wait(10s), 0);
  EXPECT_EQ(launcher.Stdout(), "");
  // Without a browser in application mode, the system's URL handler gets
  // the console address.
  auto launches = pc.WaitStateLines("launches.jsonl", 1);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0]["program"], "rundll32.exe");
  EXPECT_EQ(launches[0]["args"],
            Json::array({"url.dll,FileProtocolHandler", "http://127.0.0.1:" + std::to_string(svc.port()) + "/"}));
  EXPECT_EQ(svc.Stop(), 0);
}

TEST(Startup, ServiceSwitchesAndExitCodes) {
  Computer pc;
  Service svc(pc);
  struct Case {
    const char* arg;
    int code;
    const char* outPrefix;
  };
  const Case cases[] = {
      {"--stop-service", 0, ""},
      {"--uninstall-service", 0, ""},
      // The setup program relies on this exit code.
      {"--INSTALL-SERVICE", 1, "Could not install the backup service:\n\n"},
  };
  for (const auto& c : cases) {
    Service::RunResult r = svc.Run(c.arg);
    EXPECT_EQ(r.code, c.code) << c.arg;
    EXPECT_EQ(r.out.substr(0, std::string(c.outPrefix).size()), c.outPrefix) << c.arg;
    if (!*c.outPrefix) {
      EXPECT_EQ(r.out, "") << c.arg;
    }
  }
}

}  // namespace
}  // namespace vw::itest

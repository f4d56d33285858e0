// A backup killed at any moment leaves a repository that still works: every
// point restores, a full check reading all data passes, and the next backup
// succeeds and restores to exactly the sources.
//
// Drives the real program (bin/support/vwdrive) and kills it with SIGKILL at
// spread-out delays across the length of a backup, on a data set that
// changes before each attempt so that every attempt has blobs to write.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <random>
#include <thread>

#include "repo/repo.h"
#include "repo_testutil.h"

extern char** environ;

namespace vw::repo {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDirTest;
using Clock = std::chrono::steady_clock;

// Unencrypted: every run of the program would otherwise spend most of its
// time deriving the key, and the framing of both kinds is written the same
// way.
const char kPassword[] = "";

std::string vwdrive() { return std::string(VW_BINARY_DIR) + "/bin/support/vwdrive"; }

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Exit status of the finished child; -signal when it was killed.
int wait(pid_t pid) {
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1000;
  if (WIFSIGNALED(st)) return -WTERMSIG(st);
  return WEXITSTATUS(st);
}

int run(const std::vector<std::string>& args) {
  const pid_t pid = spawn(args);
  return pid < 0 ? -1000 : wait(pid);
}

class BackupKillTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The driver is built with the tests; without it the test has nothing
    // to kill, which is a broken build, not a reason to pass.
    ASSERT_EQ(access(vwdrive().c_str(), X_OK), 0) << vwdrive() << " is not built";
  }

  std::vector<std::string> Backup() const {
    return {vwdrive(), "backup", "--repo", P("repo"), "--password", kPassword, "--compress", P("src")};
  }
  int Verify() const {
    return run({vwdrive(), "verify", "--repo", P("repo"), "--password", kPassword, "--read-data"});
  }
  int Restore(const std::string& point, const std::string& target) const {
    return run({vwdrive(), "restore", "--repo", P("repo"), "--password", kPassword, "--target",
                target, "--point", point});
  }
  std::vector<std::string> Points() const {
    auto r = Repo::Open(P("repo"), kPassword);
    if (!r) return {};
    auto l = (*r)->ListPoints();
    std::vector<std::string> names;
    if (l) {
      for (const auto& s : *l) names.push_back(s.Name);
    }
    return names;
  }

  // Changes the sources: some files rewritten, one added, one removed.
  void Change(std::mt19937& rng, int round) {
    for (int i = 0; i < 6; ++i) {
      const int k = static_cast<int>(rng() % 300);
      WriteHost(P("src/d" + std::to_string(k % 7) + "/f" + std::to_string(k) + ".txt"),
                Text(rng, 2000 + rng() % 30000));
    }
    WriteHost(P("src/big/r" + std::to_string(round) + ".bin"), Random(rng, (2 + round % 3) << 20));
    std::error_code ec;
    stdfs::remove(P("src/big/r" + std::to_string(round - 3) + ".bin"), ec);
  }

  static std::string Random(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  }
  static std::string Text(std::mt19937& rng, size_t n) {
    static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta "};
    std::string s;
    while (s.size() < n) s += words[rng() % 6];
    return s;
  }

  // Whether two host trees hold the same files with the same content.
  static bool SameTree(const std::string& a, const std::string& b, std::string& why) {
    std::map<std::string, std::string> fa, fb;
    for (auto* m : {&fa, &fb}) {
      const std::string& root = m == &fa ? a : b;
      for (auto& e : stdfs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) (*m)[stdfs::relative(e.path(), root).string()] = ReadHost(e.path());
      }
    }
    if (fa.size() != fb.size()) {
      why = std::to_string(fa.size()) + " files against " + std::to_string(fb.size());
      return false;
    }
    for (const auto& [k, v] : fa) {
      if (!fb.count(k) || fb[k] != v) {
        why = "differs: " + k;
        return false;
      }
    }
    return true;
  }
};

TEST_F(BackupKillTest, KilledBackupsLeaveAWorkingRepository) {
  std::mt19937 rng(20240305);
  for (int i = 0; i < 300; ++i) {
    WriteHost(P("src/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt"),
              Text(rng, 1000 + rng() % 20000));
  }
  Change(rng, -1);
  ASSERT_EQ(run(Backup()), 0);

  // A whole backup after a change, to learn how long one like those below
  // takes.
  Change(rng, 0);
  const auto t0 = Clock::now();
  ASSERT_EQ(run(Backup()), 0);
  // Shortened whenever an attempt outruns its kill: on a loaded machine this
  // first measure can come out far longer than the attempts below take.
  auto full = std::max<Clock::duration>(Clock::now() - t0, std::chrono::milliseconds(20));

  constexpr int kRounds = 8;
  int killed = 0;
  std::set<std::string> restored;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Change(rng, round);
    // Delays spread over the whole length of a backup, start to saving.
    const auto delay = full * (round - 1) / kRounds + full * (rng() % 100) / 800;
    const pid_t pid = spawn(Backup());
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    const int st = wait(pid);
    EXPECT_TRUE(st == -SIGKILL || st == 0) << st;
    killed += st == -SIGKILL;
    if (st == 0) full = std::max<Clock::duration>(full / 2, std::chrono::milliseconds(20));

    // The whole repository checks out, and a point the attempt left
    // restores (older ones are restored again at the end).
    EXPECT_EQ(Verify(), 0);
    for (const auto& name : Points()) {
      if (restored.count(name)) continue;
      const std::string target = P("restore-" + name);
      EXPECT_EQ(Restore(name, target), 0) << name;
      stdfs::remove_all(target);
      restored.insert(name);
    }
  }
  for (const auto& name : Points()) {
    const std::string target = P("restore-" + name);
    EXPECT_EQ(Restore(name, target), 0) << name;
    stdfs::remove_all(target);
  }

  EXPECT_GE(killed, kRounds / 2) << "most attempts must end killed, not finished";

  // The next backup succeeds, and its point is exactly the sources.
  ASSERT_EQ(run(Backup()), 0);
  EXPECT_EQ(Verify(), 0);
  const auto names = Points();
  ASSERT_FALSE(names.empty());
  ASSERT_EQ(Restore(names.back(), P("final")), 0);
  // The point holds the source folder under its label.
  std::string label;
  for (auto& e : stdfs::directory_iterator(P("final"))) label = e.path().filename().string();
  std::string why;
  EXPECT_TRUE(SameTree(P("src"), P("final/" + label), why)) << why;
}

}  // namespace
}  // namespace vw::repo

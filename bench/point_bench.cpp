// A restore point of one million entries: saved, loaded, browsed and
// searched, with the process's memory at each step. A point this large must
// stay within 1 GiB.
//
//   bin/bench/point_bench --benchmark_counters_tabular=true
//
// Each benchmark runs in a child process of its own, so that its peak
// memory (peak_MiB, the child's maximum resident set) is its own and not
// the largest of all steps before it. Entries look like an office share's:
// paths of 40 to 70 bytes over 12 levels of folders, one or two blobs per
// file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "repo/browse.h"
#include "repo/repo.h"

namespace {

using namespace vw;
using namespace vw::repo;

constexpr int kEntries = 1000000;

Point makePoint() {
  Point p;
  p.Name = "2024-03-05_143000";
  p.Started = Time::FromUnix(1709649000);
  p.Finished = p.Started;
  p.Status = "ok";
  p.Sources = {{"D:\\Shares\\Office", "D_Shares_Office"}};
  std::mt19937_64 rng(5);
  p.Entries.reserve(kEntries);
  char buf[160];
  for (int i = 0; i < kEntries; ++i) {
    Entry e;
    std::snprintf(buf, sizeof buf, "D_Shares_Office/Clients/client%03d/%04d/project-%02d/file-%07d.docx",
                  i / 10000, 2010 + i / 1000 % 15, i / 50 % 20, i);
    e.P = buf;
    e.S = static_cast<int64_t>(rng() % 3000000);
    e.M = 1700000000000000000 + static_cast<int64_t>(rng() % 100000000000000);
    const int blobs = 1 + static_cast<int>(rng() % 2);
    for (int b = 0; b < blobs; ++b) {
      BlobId id;
      for (int k = 0; k < 4; ++k) {
        const uint64_t v = rng();
        std::memcpy(id.bytes.data() + 8 * k, &v, 8);
      }
      e.C.push_back(id);
    }
    p.Entries.push_back(std::move(e));
  }
  return p;
}

std::string repoDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/vw-point-bench-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir + "/repo";
}

// The repository with the point saved, made once (in a child).
void ensureSaved() {
  if (Exists(repoDir())) return;
  auto r = Repo::Create(repoDir(), "bench", "PC1", "Bench", "b");
  if (!r) std::abort();
  Point p = makePoint();
  if (!(*r)->SavePoint(p)) std::abort();
}

double peakMiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Runs step in a child process (timed there) and reports the child's
// seconds and peak memory.
template <typename Step>
void inChild(benchmark::State& state, Step step) {
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      const auto t0 = std::chrono::steady_clock::now();
      step();
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double out[2] = {secs, peakMiB()};
      if (write(fds[1], out, sizeof out) != sizeof out) _exit(1);
      _exit(0);
    }
    close(fds[1]);
    double in[2] = {0, 0};
    const bool got = read(fds[0], in, sizeof in) == sizeof in;
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (!got) {
      state.SkipWithError("the step failed");
      break;
    }
    state.SetIterationTime(in[0]);
    state.counters["peak_MiB"] = in[1];
  }
}

void BM_Save1M(benchmark::State& state) {
  inChild(state, [] {
    auto r = Repo::Create(repoDir() + "-save", "bench", "PC1", "Bench", "b");
    if (!r) std::abort();
    Point p = makePoint();
    if (!(*r)->SavePoint(p)) std::abort();
  });
  std::filesystem::remove_all(repoDir() + "-save");
}

void BM_Load1M(benchmark::State& state) {
  ensureSaved();
  inChild(state, [] {
    auto r = Repo::Open(repoDir(), "bench");
    if (!r) std::abort();
    auto p = (*r)->LoadPoint("2024-03-05_143000");
    if (!p || p->Entries.size() != kEntries) std::abort();
  });
}

void BM_LoadBrowseSearch1M(benchmark::State& state) {
  ensureSaved();
  inChild(state, [] {
    auto r = Repo::Open(repoDir(), "bench");
    if (!r) std::abort();
    auto p = CachedPoint(**r, "2024-03-05_143000");
    if (!p) {
      std::fprintf(stderr, "cannot load: %s\n", p.error().message().c_str());
      std::abort();
    }
    auto top = Browse(**p, "");
    auto deep = Browse(**p, "D_Shares_Office/Clients/client042/2015");
    auto clients = Browse(**p, "D_Shares_Office/Clients");
    auto found = Search(**p, "file-09", 500);
    auto none = Search(**p, "no such name", 500);
    if (top.size() != 1 || deep.empty() || clients.size() != 100 || found.size() != 500 || !none.empty()) {
      std::fprintf(stderr, "unexpected: %zu top, %zu deep, %zu clients, %zu found, %zu none\n",
                   top.size(), deep.size(), clients.size(), found.size(), none.size());
      std::abort();
    }
  });
}

BENCHMARK(BM_Save1M)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load1M)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadBrowseSearch1M)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)repoDir();  // one folder for the parent and every child
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(repoDir()).parent_path(), ec);
  return 0;
}

// Browsing and searching a restore point of 1,000,000 entries: loading it
// through the point cache, listing the top, a folder of 1000 files and the
// folder that holds everything, searching by name, and the versions of one
// file over three such points. The counter peak_rss_mib is the process's
// peak memory so far (the budget for browsing such a point is 1 GiB).
//
//   bin/bench/browse_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "repo/browse.h"
#include "repo/repo.h"

namespace {

using namespace vw;
using namespace vw::repo;

// Entry numbers must fit the three identifier bytes the fixture fills from them, that is stay
// below 16,777,216; beyond that identifiers would repeat within a point.
constexpr int kEntries = 1000000;

// On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB. It is a high-water mark that does
// not fall, so a benchmark also reports the peak of those run before it.
double peakRssMiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// One repository with three points of kEntries files each, made once.
struct Fixture {
  std::string dir;
  std::unique_ptr<Repo> repo;
  std::vector<std::string> names;

  Fixture() {
    char tmpl[] = "/tmp/vw-browse-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    auto r = Repo::Create(dir + "/repo", "", "PC1", "Bench", "b1");
    if (!r) std::abort();
    repo = std::move(*r);
    // Points run from 2024-03-01_120000 to 2024-03-03_120000, so names ends with the newest, which
    // point() loads.
    for (int n = 0; n < 3; ++n) {
      Point p;
      p.Name = "2024-03-0" + std::to_string(n + 1) + "_120000";
      p.Started = Time::FromLocalCivil(2024, 3, n + 1, 12, 0, 0);
      p.Sources = {{"C:\\Users\\Ann\\Documents", "C_Users_Ann_Documents"}};
      p.Entries.reserve(kEntries);
      char path[160];
      // Entry 500500 gives folder500 (500500 / 1000) and sub05 (5005 % 10), the file that
      // BM_Versions looks up; the pattern here and the paths in the benchmarks below must change
      // together.
      for (int i = 0; i < kEntries; ++i) {
        // 1000 folders of 10 subfolders of 100 files.
        std::snprintf(path, sizeof path, "C_Users_Ann_Documents/Projects/folder%03d/sub%02d/report-%07d.docx",
                      i / 1000, i / 100 % 10, i);
        Entry e;
        e.P = path;
        e.S = 10000 + i;
        e.M = 1709632800000000000 + int64_t{i} * 1000;
        BlobId id;
        // The low 24 bits of i and the point's number tell identifiers apart, so the three
        // versions of a path differ in their blob. Entry 999999 gets the bytes 3F 42 0F and then
        // n. Only points are saved; the fixture writes no blobs for them.
        id.bytes[0] = static_cast<uint8_t>(i);
        id.bytes[1] = static_cast<uint8_t>(i >> 8);
        id.bytes[2] = static_cast<uint8_t>(i >> 16);
        id.bytes[3] = static_cast<uint8_t>(n);
        e.C.push_back(id);
        p.Entries.push_back(std::move(e));
      }
      if (!repo->SavePoint(p)) std::abort();
      names.push_back(p.Name);
    }
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built by the first caller, so the first benchmark to run makes the three points outside its
// timed loop. The destructor clears the folder at normal exit; std::abort() skips it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

PointRef point() {
  auto p = CachedPoint(*fixture().repo, fixture().names.back());
  if (!p) std::abort();
  return *p;
}

void BM_LoadPoint(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // Without this, iterations after the first would be answered from the cache and not measure a
    // load.
    ForgetCache(f.repo->Dir());
    benchmark::DoNotOptimize(point());
  }
  state.counters["entries"] = kEntries;
  state.counters["point_mib"] = static_cast<double>(PointMemory(*point())) / (1 << 20);
  state.counters["peak_rss_mib"] = peakRssMiB();
}
BENCHMARK(BM_LoadPoint)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Browse(benchmark::State& state) {
  PointRef p = point();
  const char* folders[] = {"", "C_Users_Ann_Documents/Projects", "C_Users_Ann_Documents/Projects/folder500/sub05"};
  const char* folder = folders[state.range(0)];
  size_t n = 0;
  for (auto _ : state) n = Browse(*p, folder).size();
  state.counters["items"] = static_cast<double>(n);
  state.counters["peak_rss_mib"] = peakRssMiB();
}
BENCHMARK(BM_Browse)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state) {
  PointRef p = point();
  // Query 0 is upper case while the stored paths hold lower-case report-; its digits fit files
  // 0999000 to 0999999. The last query fits no path.
  const char* queries[] = {"REPORT-0999", "report", "no such name"};
  const char* q = queries[state.range(0)];
  size_t n = 0;
  for (auto _ : state) n = Search(*p, q, 500).size();
  state.counters["items"] = static_cast<double>(n);
  state.counters["peak_rss_mib"] = peakRssMiB();
}
BENCHMARK(BM_Search)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_Versions(benchmark::State& state) {
  Fixture& f = fixture();
  size_t n = 0;
  for (auto _ : state) {
    ForgetCache(f.repo->Dir());
    auto v = Versions(*f.repo, "C_Users_Ann_Documents/Projects/folder500/sub05/report-0500500.docx");
    if (!v) std::abort();
    n = v->size();
  }
  state.counters["versions"] = static_cast<double>(n);
  state.counters["peak_rss_mib"] = peakRssMiB();
}
BENCHMARK(BM_Versions)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();

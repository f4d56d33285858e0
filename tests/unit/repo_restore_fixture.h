// A repository with hand-made restore points for the browsing, restore and
// check tests: files are stored as blobs of a chosen size and entries are
// put together directly, so that a test can make any point it needs
// (crafted paths, short or missing blobs) without a backup pass.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "repo/point.h"
#include "repo/repo.h"
#include "repo/types.h"
#include "repo_testutil.h"

namespace vw::repo::testing {

// 2024-03-05 10:00:00.123456789 UTC: a modification time with nanoseconds.
inline constexpr int64_t kMtime = 1709632800123456789;

inline std::string RandomText(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Collects log lines and progress reports, and the threads they came from.
class Recorder {
 public:
  std::function<void(const std::string&, const std::string&)> Log() {
    return [this](const std::string& level, const std::string& msg) {
      std::lock_guard<std::mutex> lk(mu_);
      lines.emplace_back(level, msg);
      threads.push_back(std::this_thread::get_id());
    };
  }
  std::function<void(const Progress&)> Prog() {
    return [this](const Progress& p) {
      std::lock_guard<std::mutex> lk(mu_);
      reports.push_back(p);
      threads.push_back(std::this_thread::get_id());
    };
  }
  void Reset() {
    std::lock_guard<std::mutex> lk(mu_);
    lines.clear();
    reports.clear();
    threads.clear();
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.second);
    return out;
  }

  std::vector<std::pair<std::string, std::string>> lines;
  std::vector<Progress> reports;
  std::vector<std::thread::id> threads;

 private:
  std::mutex mu_;
};

// A point in memory only (for paths a saved point need not carry).
inline Point MakePoint(std::vector<SourceInfo> sources, std::vector<Entry> entries) {
  Point p;
  p.Name = "2024-03-05_143000";
  p.Started = Mar5();
  p.Sources = std::move(sources);
  p.Entries = std::move(entries);
  return p;
}

class RepoFixture : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto r = Repo::Create(P("repo"), "", "PC1", "Docs", "j1", clock_);
    ASSERT_TRUE(r) << r.error().message();
    repo_ = std::move(*r);
  }

  // A file entry whose content is stored in blobs of at most `piece` bytes.
  Entry File(const std::string& path, std::string_view content, int64_t mtime = kMtime,
             size_t piece = 1 << 20) {
    Entry e;
    e.P = path;
    e.S = static_cast<int64_t>(content.size());
    e.M = mtime;
    for (size_t off = 0; off < content.size(); off += piece) {
      std::string_view chunk = content.substr(off, piece);
      BlobId id = repo_->BlobID(chunk);
      auto put = repo_->PutBlob(id, chunk, true);
      EXPECT_TRUE(put) << put.error().message();
      e.C.push_back(id);
    }
    return e;
  }
  static Entry Folder(const std::string& path) {
    Entry e;
    e.P = path;
    e.Dir = true;
    return e;
  }

  // A point with these sources and entries, saved and loaded back.
  Point Save(const std::string& name, std::vector<SourceInfo> sources, std::vector<Entry> entries,
             const Time& started = Mar5()) {
    Point p;
    p.Name = name;
    p.Started = started;
    p.Finished = started;
    p.Status = "ok";
    p.Sources = std::move(sources);
    p.Entries = std::move(entries);
    Status st = repo_->SavePoint(p);
    EXPECT_TRUE(st) << st.error().message();
    auto back = repo_->LoadPoint(name);
    EXPECT_TRUE(back) << back.error().message();
    return back ? *back : p;
  }

  // The path of a blob's file on the host.
  std::string BlobFile(const BlobId& id) const {
    const std::string hex = id.Hex();
    return P("repo/data/" + hex.substr(0, 2) + "/" + hex);
  }

  // Every file below a host folder, as relative paths with "/", sorted.
  static std::vector<std::string> Tree(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(dir, ec); it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
      std::string rel = stdfs::relative(it->path(), dir).generic_string();
      out.push_back(it->is_directory() ? rel + "/" : rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static int64_t MtimeNs(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  }

  FakeClock clock_{Mar5()};
  std::unique_ptr<Repo> repo_;
};

}  // namespace vw::repo::testing

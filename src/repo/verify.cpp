// Verify: which blobs the points need, whether each is present (and sound),
// and which files a bad blob affects.
#include "repo/verify.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/winpath.h"
#include "platform/fs.h"
#include "repo/browse.h"
#include "repo/errors.h"
#include "repo/friendly.h"
#include "repo/progress_throttle.h"
#include "repo/repo.h"

namespace vw::repo {

namespace fsys = vw::platform;

namespace {


constexpr auto kReportEvery = std::chrono::milliseconds(300);
constexpr auto kPollEvery = std::chrono::milliseconds(50);

// kUnreadable: the file is there but could not be read (an I/O failure);
// it counts as damaged, but its content is not known to be wrong.
enum BlobState : uint8_t { kUnchecked = 0, kGood, kMissing, kDamaged, kUnreadable };

size_t checkThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp<size_t>(n == 0 ? 4 : n, 2, 8);
}

Error unreadable(const std::string& name, const Error& err) {
  return Error::WrapText("restore point " + name + " cannot be read: " + FriendlyErr(err), err);
}

BlobState checkBlob(const Repo& r, const BlobId& id, bool readData) {
  if (!readData) return r.HasBlob(id) ? kGood : kMissing;
  auto got = r.GetBlob(id);
  if (got) return kGood;
  if (!r.HasBlob(id)) return kMissing;
  return Is(got.error(), ErrDamaged) ? kDamaged : kUnreadable;
}

}  // namespace

Json VerifyResult::ToJSON() const {
  Json j;
  j["points"] = Points;
  j["blocks"] = Blocks;
  j["missing"] = Missing;
  j["damaged"] = Damaged;
  j["files"] = Files;
  if (!BadFiles.empty()) j["bad_files"] = BadFiles;
  j["read_data"] = ReadData;
  if (!UnreadablePoints.empty()) j["unreadable_points"] = UnreadablePoints;
  return j;
}

namespace {

// The distinct blobs of the points in the order first met (points in order,
// entries in point order, blobs in file order), and their files. Points are
// loaded one at a time.
struct pointBlobs {
  std::vector<BlobId> order;
  int64_t files = 0;
};

Result<pointBlobs> collectBlobs(const Repo& r, const Context& ctx, const std::vector<std::string>& points) {
  pointBlobs out;
  std::vector<BlobId> seen;  // sorted: every blob in out.order
  for (const std::string& name : points) {
    if (ctx.Done()) return Fail(ErrStopped);
    auto pt = r.LoadPoint(name);
    if (!pt) return Fail(unreadable(name, pt.error()));
    std::unordered_set<BlobId, BlobIdHash> fresh;
    const size_t before = out.order.size();
    for (const Entry& e : pt->Entries) {
      if (!e.Dir) ++out.files;
      for (const BlobId& id : e.C) {
        if (std::binary_search(seen.begin(), seen.end(), id)) continue;
        if (fresh.insert(id).second) out.order.push_back(id);
      }
    }
    std::vector<BlobId> added(out.order.begin() + static_cast<std::ptrdiff_t>(before), out.order.end());
    std::sort(added.begin(), added.end());
    std::vector<BlobId> merged;
    merged.reserve(seen.size() + added.size());
    std::merge(seen.begin(), seen.end(), added.begin(), added.end(), std::back_inserter(merged));
    seen = std::move(merged);
  }
  return out;
}

// The state of each blob of order, checked once each on several threads
// while the calling thread reports progress.
struct blobStates {
  std::vector<uint8_t> state;  // a BlobState per blob of order
  int64_t done = 0, missing = 0, damaged = 0;
};

blobStates checkBlobs(const Repo& r, const Context& ctx, const std::vector<BlobId>& order, bool readData,
                      Progress& prog, ProgressThrottle& throttle) {
  prog.FilesTotal = static_cast<int64_t>(order.size());
  std::vector<uint8_t> state(order.size(), kUnchecked);
  std::atomic<size_t> next{0};
  std::atomic<int64_t> done{0}, missing{0}, damaged{0};
  std::mutex mu;  // guards running
  std::condition_variable cv;
  size_t running = std::min(checkThreads(), std::max<size_t>(order.size(), 1));
  std::vector<std::thread> threads;
  for (size_t w = 0, n = running; w < n; ++w) {
    threads.emplace_back([&] {
      for (;;) {
        if (ctx.Done()) break;
        const size_t i = next.fetch_add(1);
        if (i >= order.size()) break;
        const BlobState s = checkBlob(r, order[i], readData);
        state[i] = s;
        if (s == kMissing) missing.fetch_add(1);
        if (s == kDamaged || s == kUnreadable) damaged.fetch_add(1);
        done.fetch_add(1);
      }
      std::lock_guard<std::mutex> lk(mu);
      --running;
      cv.notify_all();
    });
  }
  for (;;) {
    bool finished;
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait_for(lk, kPollEvery, [&] { return running == 0; });
      finished = running == 0;
    }
    if (finished) break;
    if (throttle.Due()) {
      prog.FilesDone = done.load();
      throttle.Report(prog);
    }
  }
  for (auto& t : threads) t.join();
  return blobStates{std::move(state), done.load(), missing.load(), damaged.load()};
}

// Names the files that use a bad blob: each point path once, with the
// oldest checked point that has it, up to kMaxBadFiles.
void nameBadFiles(const Repo& r, const std::vector<std::string>& points, std::vector<BlobId> bad,
                  VerifyResult& res) {
  std::sort(bad.begin(), bad.end());
  std::unordered_set<std::string> reported;
  for (const std::string& name : points) {
    if (res.BadFiles.size() >= kMaxBadFiles) break;
    // Loaded a moment ago; one that went meanwhile names no files.
    auto pt = r.LoadPoint(name);
    if (!pt) continue;
    for (const Entry& e : pt->Entries) {
      if (e.Dir) continue;
      const bool hit = std::any_of(e.C.begin(), e.C.end(), [&](const BlobId& id) {
        return std::binary_search(bad.begin(), bad.end(), id);
      });
      if (!hit || !reported.insert(e.P).second) continue;
      if (res.BadFiles.size() >= kMaxBadFiles) break;
      std::string where = OriginalPath(*pt, e.P);
      if (where.empty()) where = e.P;
      res.BadFiles.push_back(where + "  (" + name + ")");
    }
  }
}

}  // namespace

VerifyOutcome Verify(const Repo& r, const Context& ctx, const std::vector<std::string>& names,
                     bool readData, const VerifyProgressFunc& progress) {
  VerifyOutcome out;
  out.Result.ReadData = readData;
  auto failed = [&](const Error& err) {
    VerifyOutcome o;
    o.Result.ReadData = readData;
    o.Err = err;
    return o;
  };

  std::vector<std::string> points = names;
  if (points.empty()) {
    auto list = r.ScanPoints();
    if (!list) return failed(list.error());
    for (const auto& s : list->Points) points.push_back(s.Name);
    for (auto& [name, err] : list->Unreadable) {
      out.Result.UnreadablePoints.push_back(name);
      out.PointErrors.push_back(unreadable(name, err));
    }
  }

  Progress prog;
  prog.Phase = "Checking backup";
  ProgressThrottle throttle(progress, kReportEvery);
  throttle.Report(prog);

  auto blobs = collectBlobs(r, ctx, points);
  if (!blobs) return failed(blobs.error());
  out.Result.Points = static_cast<int64_t>(points.size());

  const std::vector<BlobId>& order = blobs->order;
  const blobStates checked = checkBlobs(r, ctx, order, readData, prog, throttle);
  out.Result.Missing = checked.missing;
  out.Result.Damaged = checked.damaged;
  if (checked.done < static_cast<int64_t>(order.size())) {
    out.Err = ErrStopped;
    return out;
  }
  out.Result.Blocks = static_cast<int64_t>(order.size());
  out.Result.Files = blobs->files;

  if (out.Result.Missing > 0 || out.Result.Damaged > 0) {
    std::vector<BlobId> bad;
    for (size_t i = 0; i < order.size(); ++i) {
      if (checked.state[i] == kGood) continue;
      bad.push_back(order[i]);
      if (checked.state[i] == kDamaged) out.CorruptBlobs.push_back(order[i]);
    }
    out.BadBlobs = bad;
    blobs = pointBlobs{};
    nameBadFiles(r, points, std::move(bad), out.Result);
  }

  prog.FilesDone = static_cast<int64_t>(out.Result.Blocks);
  throttle.Report(prog);
  return out;
}

}  // namespace vw::repo

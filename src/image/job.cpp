/*
 * Runs a job's disk image backup, checks existing images and lists restore points for the console.
 * ImageRun::Run tests the destination first, picks a chain to add to or starts a new one, waits
 * for the disk-task slot, snapshots the drives and captures them one by one. The chain record is
 * saved only after the last capture, and old chains are removed only after that save, so a failed
 * run does not cost an older backup. ImageRun's members hold what must be undone, and its
 * destructor does that on success and failure alike. ImageJobsImpl connects these functions to the
 * engine.
 */
#include "image/job.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "base/text.h"
#include "base/winpath.h"
#include "engine/format.h"
#include "engine/handoff.h"
#include "engine/network.h"
#include "image/dism.h"
#include "image/layout.h"
#include "platform/drives.h"
#include "platform/fs.h"
#include "platform/winsys.h"
#include "repo/friendly.h"

namespace vw::image {

namespace {

using engine::RunOutcome;
using engine::kStatusCancelled;
using engine::kStatusError;
using engine::kStatusOK;

std::string str(int64_t n) { return std::to_string(n); }

// A duration rounded to whole seconds as "1h2m3s", "4m5s" or "6s".
std::string shortDur(std::chrono::nanoseconds d) {
  // Half a second is added before the division, so 59.6 s becomes 60 and prints as "1m0s". A
  // negative duration prints as "0s".
  int64_t s = (d.count() + 500000000) / 1000000000;
  if (s < 0) s = 0;
  const int64_t h = s / 3600, m = s % 3600 / 60, sec = s % 60;
  if (h > 0) return str(h) + "h" + str(m) + "m" + str(sec) + "s";
  if (m > 0) return str(m) + "m" + str(sec) + "s";
  return str(sec) + "s";
}

// A chain's start as the user reads it: day-month-year.
std::string dayOf(const Time& t) { return t.Local().Format("%d-%m-%Y"); }

// Adds up the listed sizes of regular files. Links are passed over, so nothing outside the folder
// is counted, and a folder that cannot be listed adds 0. The result is therefore a best effort and
// not an error.
int64_t sizeBelow(platform::FileSystem& fs, const std::string& dir, int depth) {
  // Chains are two levels deep; the bound only guards against a cycle no
  // listing should ever show.
  if (depth > 64) return 0;
  auto entries = fs.ReadDir(dir);
  if (!entries) return 0;
  int64_t total = 0;
  for (const auto& e : *entries) {
    if (e.isLink) continue;
    if (e.isDir) {
      total += sizeBelow(fs, winpath::Join(dir, e.name), depth + 1);
    } else if (e.isRegular) {
      total += e.size;
    }
  }
  return total;
}

// One doImage. Every way out runs the clean-ups in the destructor: a new
// chain's folder that was not committed is removed, then the disk-task
// slot is released, then every snapshot is deleted.
class ImageRun {
 public:
  // The manager, job, record and log callbacks are kept as references and must outlive this
  // object; the context, task and paths are copied. doImage meets this by holding the run as a
  // local.
  ImageRun(engine::Manager& m, const Context& ctx, const engine::TaskRef& task, const engine::Job& job,
           const std::string& dest, const std::string& jobFolder, engine::RunRecord& rec,
           const engine::LogStep& log, const engine::LogStep& warn)
      : m_(m), ctx_(ctx), task_(task), job_(job), dest_(dest), jobFolder_(jobFolder), rec_(rec), log_(log),
        warn_(warn) {}
  ~ImageRun() { cleanUp(); }
  ImageRun(const ImageRun&) = delete;
  ImageRun& operator=(const ImageRun&) = delete;

  RunOutcome Run();

 private:
  void info(const std::string& msg) { log_("info", msg); }
  // Raises the count itself, so a warning should go through here and not straight to warn_, or
  // rec_.Warnings would miss it.
  void warn(const std::string& msg) {
    ++rec_.Warnings;
    warn_("warn", msg);
  }
  // Builds a fresh Progress each time, so byte figures of an earlier phase do not linger when the
  // next one gives none.
  void phase(const std::string& p, int64_t total = 0, int64_t done = 0) {
    repo::Progress pr;
    pr.Phase = p;
    pr.BytesTotal = total;
    pr.BytesDone = done;
    m_.taskTable().setProgress(task_, pr);
  }
  RunOutcome fail(std::string msg) { return {kStatusError, std::move(msg)}; }
  RunOutcome stopped() { return {kStatusCancelled, kMsgImageStopped}; }
  void cleanUp();

  engine::Manager& m_;
  const Context ctx_;
  const engine::TaskRef task_;
  const engine::Job& job_;
  const std::string dest_;
  const std::string jobFolder_;
  engine::RunRecord& rec_;
  const engine::LogStep& log_;
  const engine::LogStep& warn_;

  std::string newChainDir_;  // set while a new chain's folder is not committed
  // Empty until the slot is held, so a run that ends earlier releases nothing.
  std::optional<engine::ReleaseStep> release_;
  // Filled in the order of the job's letters, as the volumes are, so one index finds a drive's
  // record and its snapshot.
  std::vector<engine::Snapshot> snaps_;
};

// Each part forgets what it has undone, so a second call does nothing.
void ImageRun::cleanUp() {
  if (!newChainDir_.empty()) {
    (void)platform::fs().RemoveAll(newChainDir_);
    newChainDir_.clear();
  }
  if (release_) {
    (*release_)();
    release_.reset();
  }
  if (!snaps_.empty()) {
    auto snapshots = engine::snapshots();
    for (const auto& s : snaps_) snapshots->Delete(s);
    snaps_.clear();
  }
}

RunOutcome ImageRun::Run() {
  rec_.Warnings = 0;
  // 1. A FAT drive cannot hold an image file over 4 GB.
  const std::string fsType = ToUpperAscii(fsTypeOf(dest_));
  if (fsType == "FAT32" || fsType == "FAT") {
    return fail("The backup drive " + dest_ +
                " is formatted as FAT32, which cannot hold files over 4 GB. Format it as NTFS or exFAT (or use a "
                "NAS) for disk images.");
  }

  // 2-3. Drives and the chain to add to.
  const std::vector<std::string> letters = jobLetters(job_);
  std::vector<ImageChain> chains = loadChains(jobFolder_);
  const Time started = m_.clock().Now();
  // The result points into chains, so that list must stay unchanged until the chain is copied
  // below.
  const ImageChain* found = chooseChain(chains, letters, started, job_.ImageFullDays);
  const bool adding = found != nullptr;

  // 4. The disk layout, for the restore tool's partition plan.
  phase("Reading the disk layout");
  std::optional<DiskLayout> layout;
  // A missing layout costs only a warning: the images are still made, and the version is saved
  // without one.
  if (auto l = captureLayout(ctx_)) {
    layout = std::move(*l);
    std::string who = TrimSpace(layout->Maker + " " + layout->Model);
    info("Disk: " + layout->DiskModel + ", " + engine::humanBytes(layout->DiskSize) + ", " + layout->Style + "/" +
         layout->Firmware + ", " + str(static_cast<int64_t>(layout->Partitions.size())) + " partitions; " + who +
         " " + layout->OS);
  } else {
    warn("Could not read the disk layout (" + l.error().message() +
         "); the recovery USB will use a standard layout.");
  }

  // 5. One volume record per drive.
  std::vector<ImageVolume> volumes;
  int64_t used = 0;
  const std::string sysDrive = platform::systemDrive();
  for (const auto& letter : letters) {
    platform::DiskSpace ds;
    // Only a checked letter is made into a path to query. A total below 1 means the drive could
    // not be found.
    if (ValidLetter(letter)) ds = platform::diskSpace(letter + ":\\");
    if (ds.total < 1) return fail("Drive " + letter + ": was not found on this computer.");
    ImageVolume v;
    v.Letter = letter;
    v.Wim = letter + ".wim";
    v.System = EqualFoldAscii(letter + ":", sysDrive);
    v.Size = ds.total;
    // A negative free value means unknown and counts as 0, so the whole drive is then taken as
    // used.
    v.Used = ds.total - std::max<int64_t>(ds.free, 0);
    // The partition's figures replace those of the file system where the letters match. Its Used
    // is taken only when above 0, since 0 stands for a value that was not read.
    if (layout) {
      for (const auto& p : layout->Partitions) {
        if (!EqualFoldAscii(p.Letter, letter)) continue;
        v.Label = p.Label;
        v.Size = p.Size;
        if (p.Used > 0) v.Used = p.Used;
      }
    }
    used += v.Used;
    volumes.push_back(std::move(v));
  }
  rec_.TotalSize = used;

  // 6. Room for the new images.
  const int64_t need = adding ? used / 10 : used * 6 / 10;
  const int64_t free = platform::diskSpace(dest_).free;
  // A negative free value, meaning the size could not be read, lets the run go on.
  if (free >= 0 && free < need) {
    return fail("Not enough space on the backup drive: about " + engine::humanBytes(need) + " needed, " +
                engine::humanBytes(free) + " free. Remove old data or use a bigger drive.");
  }

  // 7. The chain: the one found, or a new one in a folder of its own.
  ImageChain chain;
  if (adding) {
    // A copy, so the version added later stays out of the loaded list, and Dir comes along for the
    // save.
    chain = *found;
    info("Adding to the image started " + dayOf(chain.Created) + " (only changed files are stored)");
  } else {
    chain.ID = started.Format("%Y%m%d-%H%M%S");
    chain.Created = started;
    chain.Computer = platform::computerName();
    chain.Job = job_.Name;
    chain.JobID = job_.ID;
    chain.Volumes = letters;
    const std::string root = winpath::Join(jobFolder_, kChainsFolder);
    chain.Dir = winpath::Join(root, chain.ID);
    auto& fs = platform::fs();
    Status made = fs.MkdirAll(root, 0755);
    // Exclusive: a folder of the same second belongs to another chain, which
    // a failure here must never remove.
    if (made) made = fs.Mkdir(chain.Dir, 0755);
    if (!made) return fail("Cannot write to the backup location: " + repo::FriendlyErr(made.error()));
    // Set only after Mkdir succeeded, so the clean-up can remove no folder but the one this run
    // made.
    newChainDir_ = chain.Dir;
    info("Starting a new full image in " + chain.Dir);
  }

  // 8. Size before.
  const int64_t before = dirSize(chain.Dir);

  // 10. The single disk-task slot.
  phase("Waiting for another disk task");
  // Waiting comes before the snapshots, so they do not grow old in the queue. Holding the slot
  // also keeps other captures away from the configuration file and scratch folder that dismCapture
  // shares. From here on the destructor gives the slot back.
  auto slot = m_.acquireHeavy(ctx_, job_.Name, log_);
  if (!slot) return stopped();
  release_ = std::move(*slot);

  // 11. Every drive's snapshot before the first capture.
  auto snapshots = engine::snapshots();
  // Taken together, the snapshots show the drives at nearly the same time. One made just before
  // its own capture could be hours later than the first.
  for (const auto& letter : letters) {
    phase("Creating snapshot of drive " + letter + ":");
    auto s = snapshots->Create(ctx_, letter + ":");
    if (!s) {
      // A cancellation can surface as an ordinary failure of the step it interrupted. The context
      // is asked first, here and in the capture loop, so the user sees a stopped run and not an
      // error.
      if (ctx_.Done()) return stopped();
      return fail("Snapshot of drive " + letter + ": failed: " + s.error().message());
    }
    // Stored at once, so that a failure on a later drive still deletes this snapshot.
    snaps_.push_back(std::move(*s));
    info("Snapshot of drive " + letter + ": created");
  }
  rec_.Snapshot = true;

  // 12. The version.
  const Time now = m_.clock().Now();
  // The version's time is read after the wait and the snapshots, while a new chain keeps the time
  // the run started. The two can lie far apart when another disk task was busy.
  ImageVersion version;
  version.Name = now.Format("%Y-%m-%d %H:%M");
  version.Taken = now;
  version.Used = used;
  version.Layout = layout;
  version.Volumes = volumes;

  // 13. Capture drive by drive.
  const std::string host = platform::computerName();
  const int n = static_cast<int>(volumes.size());
  for (int k = 0; k < n; ++k) {
    if (ctx_.Done()) return stopped();
    const ImageVolume& vol = volumes[static_cast<size_t>(k)];
    const std::string file = winpath::Join(chain.Dir, vol.Wim);
    // A chain may lack one drive's file; that drive then gets a new file while the others are
    // appended to. Its image numbers start again at 1, which is why the index is kept per drive.
    const bool append = adding && platform::Exists(file);
    char buf[64];
    std::snprintf(buf, sizeof buf, "Imaging drive %s: (%d of %d)", vol.Letter.c_str(), k + 1, n);
    const std::string title = buf;
    phase(title, vol.Used, 0);
    info("Imaging drive " + vol.Letter + ": (" + engine::humanBytes(vol.Used) + " used)\xE2\x80\xA6");
    // The steady clock keeps the duration right when the system time is changed during a long
    // capture.
    const auto t0 = std::chrono::steady_clock::now();
    // DISM reports only a percentage, so the bytes done are worked out from the used space: 45 %
    // of 200 GB shows as 90 GB.
    Status captured = dismCapture(
        ctx_, file, snaps_[static_cast<size_t>(k)].Link, vol.Letter + " " + version.Name, append,
        job_.Name + " on " + host,
        [&](double pct) { phase(title, vol.Used, static_cast<int64_t>(pct * static_cast<double>(vol.Used) / 100)); },
        [&](const std::string& msg) { info(msg); });
    if (!captured) {
      if (ctx_.Done()) return stopped();
      return fail("Imaging drive " + vol.Letter + ": failed: " + captured.error().message());
    }
    // Reading the list back proves that the file can be opened and gives the number of the new
    // image, since an append puts it last.
    auto count = dismImageCount(ctx_, file);
    if (!count || *count < 1) {
      if (ctx_.Done()) return stopped();
      return fail("The image of drive " + vol.Letter + ": could not be read back: " +
                  (count ? std::string("no images found") : count.error().message()));
    }
    // The number comes from the file and not from the version's position. If an earlier run
    // appended an image but ended before the record was saved, the third version can hold image 4.
    // A restore must use this number to find the right image.
    version.Index[vol.Letter] = *count;
    info("Drive " + vol.Letter + ": imaged in " + shortDur(std::chrono::steady_clock::now() - t0) + " (image " +
         str(*count) + " in " + vol.Wim + ")");
  }

  // 14. The record, replaced in one step.
  version.Added = dirSize(chain.Dir) - before;
  // Added is the growth of the whole chain folder, measured before the record is rewritten: 60 GB
  // before and 63 GB after gives 3 GB.
  chain.Versions.push_back(version);
  // If the save fails, a new chain's folder is removed by the clean-up. An existing chain keeps
  // its old record, which does not name the images appended in this run.
  if (auto st = chain.save(); !st) {
    return fail("Cannot save the image information: " + repo::FriendlyErr(st.error()));
  }
  // This commits the new chain. Cleared any earlier, a failed run would leave its folder behind;
  // not cleared at all, the destructor would delete a finished image.
  newChainDir_.clear();

  // 15-16.
  writeImageReadme(jobFolder_);
  rec_.Point = version.Name;
  rec_.NewStored = version.Added;
  rec_.ReadBytes = used;

  // 17. Retention of whole chains; only folders found by the listing.
  const int keep = std::max(job_.ImageKeep, 1);
  // Read again from disk, so the list includes the chain just saved. Chains that do not load are
  // absent and so are neither counted nor removed.
  std::vector<ImageChain> all = loadChains(jobFolder_);
  // The list runs from newest to oldest, so the first keep entries stay: with ImageKeep 2 and four
  // chains, entries 2 and 3 go. A setting of 0 or less still keeps one.
  for (size_t i = static_cast<size_t>(keep); i < all.size(); ++i) {
    const ImageChain& old = all[i];
    // Creation times decide the order, and a clock that was set back could push the current chain
    // into the tail. It is passed over by ID and by folder.
    if (old.ID == chain.ID || winpath::EqualFold(old.Dir, chain.Dir)) continue;
    // The backup itself is already complete, so a failed removal is only a warning.
    if (auto st = platform::fs().RemoveAll(old.Dir); st) {
      info("Old full image from " + dayOf(old.Created) + " removed");
    } else {
      warn("Could not remove the old image " + old.ID + ": " + st.error().message());
    }
  }

  // 18.
  rec_.RepoSize = dirSize(winpath::Join(jobFolder_, kChainsFolder));
  // Read after the retention, so the space it freed is included.
  rec_.DestFree = platform::diskSpace(dest_).free;

  // 19.
  std::vector<std::string> drives;
  for (const auto& l : letters) drives.push_back(l + ":");
  return {kStatusOK, "Done. " + std::string(adding ? "Changes added to the image" : "Full image created") + ": " +
                         engine::humanBytes(used) + " of drive " + Join(drives, ", ") + ", " +
                         engine::humanBytes(version.Added) +
                         " written. Restore with the Vaultwick Recovery USB."};
}

// Holds no state: each method passes its arguments on to the free function that does the work, so
// the engine reaches imaging through its own interface.
class ImageJobsImpl final : public engine::ImageJobs {
 public:
  RunOutcome Run(engine::Manager& m, const Context& ctx, const engine::TaskRef& task, const engine::Job& job,
                 const std::string& dest, const std::string& jobFolder, engine::RunRecord& rec,
                 const engine::LogStep& log, const engine::LogStep& counted) override {
    return doImage(m, ctx, task, job, dest, jobFolder, rec, log, counted);
  }
  void Verify(engine::Manager& m, const Context& ctx, const engine::TaskRef& task, const engine::Job& job,
              engine::RunRecord& rec, const engine::LogStep& log) override {
    verifyImage(m, ctx, task, job, rec, log);
  }
  Json Versions(const std::string& jobFolder) override {
    // Starts as an array, so a job without images gives [] and not null.
    Json out = Json::array();
    for (const auto& v : imageVersions(jobFolder)) out.push_back(v.ToJSON());
    return out;
  }
};

}  // namespace

Json ImageVersionView::ToJSON() const {
  Json j;
  j["chain"] = Chain;
  j["name"] = Name;
  j["time"] = TimeToJSON(Taken);
  j["full"] = Full;
  j["used"] = Used;
  j["volumes"] = Volumes;
  j["computer"] = Computer;
  j["model"] = Model;
  j["firmware"] = Firmware;
  j["os"] = OS;
  return j;
}

int64_t dirSize(const std::string& folder) { return sizeBelow(platform::fs(), folder, 0); }

// Compares as sets of upper-case letters, so order, case and repeats do not matter: "C", "D"
// equals "d", "c", "C".
bool sameVolumes(const std::vector<std::string>& chainLetters, const std::vector<std::string>& jobLetters) {
  auto set = [](const std::vector<std::string>& v) {
    std::set<std::string> s;
    for (const auto& l : v) s.insert(ToUpperAscii(l));
    return s;
  };
  return set(chainLetters) == set(jobLetters);
}

// Takes the first character of each source, in the order of the job: "C:\" and "c:\data" together
// give one "C". Nothing is checked here; ImageRun::Run tests the letters before it uses them in a
// path.
std::vector<std::string> jobLetters(const engine::Job& job) {
  std::vector<std::string> out;
  for (const auto& s : job.Sources) {
    if (s.empty()) continue;
    std::string l = ToUpperAscii(s.substr(0, 1));
    if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
  }
  return out;
}

// Answers nullptr when a new full image is due. Only the newest chain is considered, so after the
// job's drives change, an older chain that fits again is not taken up. The result points into
// chains.
const ImageChain* chooseChain(const std::vector<ImageChain>& chains, const std::vector<std::string>& letters,
                              const Time& now, int fullDays) {
  if (chains.empty()) return nullptr;
  const ImageChain& newest = chains.front();
  if (!sameVolumes(newest.Volumes, letters)) return nullptr;
  // A chain without versions has no full image to build on, and one with kMaxVersions is full.
  if (newest.Versions.empty() || newest.Versions.size() >= kMaxVersions) return nullptr;
  // Days are periods of 24 hours from the chain's creation. With fullDays 30, a run at 29 days and
  // 23 hours still adds and one at exactly 30 days starts anew.
  const auto limit = std::chrono::hours(24) * fullDays;
  if (now.Sub(newest.Created) >= limit) return nullptr;
  return &newest;
}

std::vector<ImageVersionView> imageVersions(const std::string& jobFolder) {
  std::vector<ImageVersionView> out;
  for (const auto& c : loadChains(jobFolder)) {
    for (size_t i = 0; i < c.Versions.size(); ++i) {
      const ImageVersion& v = c.Versions[i];
      ImageVersionView row;
      row.Chain = c.ID;
      row.Name = v.Name;
      row.Taken = v.Taken;
      // The first version of a chain is its full image; the later ones were added to it.
      row.Full = i == 0;
      row.Used = v.Used;
      for (const auto& vol : v.Volumes) row.Volumes.push_back(vol.Letter + ":");
      row.Computer = c.Computer;
      // Without a layout the model, firmware and system stay empty in the row.
      if (v.Layout) {
        row.Model = TrimSpace(v.Layout->Maker + " " + v.Layout->Model);
        row.Firmware = v.Layout->Firmware;
        row.OS = v.Layout->OS;
      }
      out.push_back(std::move(row));
    }
  }
  // Sorted again over all chains, since inside a chain the versions run from oldest to newest.
  // Equal times keep the order they were gathered in.
  std::stable_sort(out.begin(), out.end(),
                   [](const ImageVersionView& a, const ImageVersionView& b) { return b.Taken.Before(a.Taken); });
  return out;
}

void writeImageReadme(const std::string& jobFolder) {
  static const std::string_view kText =
      "Vaultwick disk image\n"
      "====================\n"
      "\n"
      "This folder holds disk images of a Windows computer (the .wim files in \"chains\").\n"
      "\n"
      "To restore the whole computer (new hard disk, Windows not starting, or another PC):\n"
      "1. Make a Vaultwick Recovery USB on the Recovery USB page of the Vaultwick console.\n"
      "2. Connect this backup drive to the computer (or make sure the network share is reachable).\n"
      "3. Start the computer from the Recovery USB: open its boot menu with the usual key (F12, F11, F9 or Esc).\n"
      "4. Choose the image and the target disk, and follow the steps on screen.\n"
      "\n"
      "Do not rename or move the files inside \"chains\": the restore needs them as they are.\n";
  auto& fs = platform::fs();
  const std::string path = winpath::Join(jobFolder, kReadmeName);
  // An existing readme is left as it is, and one that was deleted comes back with the next image.
  // A failure is not reported, as the images do not depend on it.
  if (platform::Exists(path)) return;
  // Exclusive, so a readme the user edited meanwhile is never replaced.
  auto f = fs.Create(path, platform::CreateMode::kExclusive, 0644);
  if (!f) return;
  if (!(*f)->Write(kText) || !(*f)->Close()) (void)fs.Remove(path);
}

engine::RunOutcome doImage(engine::Manager& m, const Context& ctx, const engine::TaskRef& task,
                           const engine::Job& job, const std::string& dest, const std::string& jobFolder,
                           engine::RunRecord& rec, const engine::LogStep& log, const engine::LogStep& warn) {
  // The run is a local, so its clean-up has finished before the caller gets the outcome.
  ImageRun run(m, ctx, task, job, dest, jobFolder, rec, log, warn);
  return run.Run();
}

void verifyImage(engine::Manager& m, const Context& ctx, const engine::TaskRef& task, const engine::Job& job,
                 engine::RunRecord& rec, const engine::LogStep& log) {
  // Each way out of the check calls this once. The message is logged before the task's log is read
  // for the history, and the task is marked as finished last.
  auto finish = [&](const std::string& status, const std::string& message) {
    rec.Status = status;
    rec.Message = message;
    rec.Finished = m.clock().Now();
    log(status == kStatusOK ? "info" : "error", message);
    engine::appendHistory(rec, m.taskTable().taskLog(task));
    m.taskTable().finishTask(task, status, message);
  };

  const engine::Settings settings = m.store()->Get();
  engine::DisconnectStep disconnect = engine::prepareNetwork({job.Dest}, log, settings);
  // Disconnects at the end of the scope, after finish has run and the images have been read. The
  // step can be empty, so it is tested before the call.
  struct Disconnect {
    engine::DisconnectStep& step;
    ~Disconnect() {
      if (step) step();
    }
  } disconnectAtEnd{disconnect};

  auto dest = engine::resolveDest(job, log);
  if (!dest) {
    finish(kStatusError, "Backup location not available: " + job.Dest);
    return;
  }
  std::vector<ImageChain> chains = loadChains(job.RepoDir(*dest));
  if (chains.empty()) {
    finish(kStatusError, kMsgNoImageYet);
    return;
  }
  int64_t versions = 0, unreadable = 0;
  for (const auto& c : chains) {
    versions += static_cast<int64_t>(c.Versions.size());
    // A chain record may name a letter twice, and this keeps its file from being checked and
    // counted twice.
    std::vector<std::string> seen;
    for (const auto& letter : c.Volumes) {
      if (std::find(seen.begin(), seen.end(), letter) != seen.end()) continue;
      seen.push_back(letter);
      repo::Progress pr;
      pr.Phase = "Checking " + c.ID + " drive " + letter + ":";
      m.taskTable().setProgress(task, pr);
      // The highest image number that the versions refer to for this drive. With 1, 2 and 4
      // recorded, the file must hold at least 4 images; more than that is accepted.
      int64_t expected = 0;
      for (const auto& v : c.Versions) {
        if (auto it = v.Index.find(letter); it != v.Index.end()) expected = std::max(expected, it->second);
      }
      const std::string file = winpath::Join(c.Dir, letter + ".wim");
      auto count = dismImageCount(ctx, file);
      if (!count || *count < expected) {
        log("error", file + ": " + (count ? std::string("no images found") : count.error().message()));
        // The check goes on to the remaining files, so the log shows the state of each one and the
        // closing message gives the number that failed.
        ++unreadable;
      } else {
        log("info", file + ": OK (" + str(*count) + " image(s))");
      }
    }
  }
  if (unreadable == 0) {
    finish(kStatusOK, "Disk images are readable: " + str(static_cast<int64_t>(chains.size())) +
                          " full image(s), " + str(versions) + " restore point(s).");
  } else {
    finish(kStatusError, str(unreadable) + " image file(s) could not be read. Make a new full image to a healthy drive.");
  }
}

// Has to run before the engine is asked for an image job, because this is where it receives the
// implementation.
void Register() { engine::SetImageJobs(std::make_shared<ImageJobsImpl>()); }

}  // namespace vw::image

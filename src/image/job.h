// The disk-image job: the rest of a backup run for a job of type "image"
// (doImage), its check (verifyImage), the console's list of image versions
// (imageVersions) and the readme in the job's folder.
//
// A run images every drive of the job from shadow copies, either as a new
// chain (a full image per drive in a new chain folder) or as one more
// version of the newest chain (one appended image per drive file). A chain
// is born complete or not at all: a new chain's folder is created
// exclusively and removed again on every failure or stop; a reused chain's
// record is replaced in one rename after all drives were captured.
//
// Drive lists are sets: a drive named twice is imaged once, and a chain is
// reused only for the same set of drives. Retention removes whole chains,
// and only folders found by listing "chains" that hold a valid chain file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/timeval.h"
#include "engine/config.h"
#include "engine/history.h"
#include "engine/manager.h"
#include "engine/outcome.h"
#include "image/chain.h"

namespace vw::image {

// A chain takes at most this many versions (the full image and 59 added).
inline constexpr size_t kMaxVersions = 60;
inline constexpr const char* kReadmeName = "HOW TO RESTORE.txt";
inline constexpr const char* kMsgImageStopped = "Backup was stopped. The previous images are safe.";
inline constexpr const char* kMsgNoImageYet = "No disk image has been made yet.";

// One row of the console's list of image versions. JSON keys in member
// order.
struct ImageVersionView {
  std::string Chain;  // the chain's id
  std::string Name;
  Time Taken;         // "time"
  bool Full = false;  // the first version of its chain
  int64_t Used = 0;
  std::vector<std::string> Volumes;  // "C:", "D:"
  std::string Computer;
  std::string Model;  // maker and model; "" without a layout
  std::string Firmware;
  std::string OS;

  Json ToJSON() const;
};

// The sum of the sizes of all files below folder; unreadable entries are
// passed over, links are not followed; 0 for a missing folder.
int64_t dirSize(const std::string& folder);

// Whether a chain's drives and a job's drives are the same set (letters
// compared without regard to case).
bool sameVolumes(const std::vector<std::string>& chainLetters, const std::vector<std::string>& jobLetters);

// The job's drive letters: the first character of each source in upper
// case, each once, in source order.
std::vector<std::string> jobLetters(const engine::Job& job);

// The chain a run adds to: the newest chain when it has the job's drives,
// 1 to 59 versions, and is younger than fullDays days; else nullptr (a new
// chain is started). chains is newest first.
const ImageChain* chooseChain(const std::vector<ImageChain>& chains, const std::vector<std::string>& letters,
                              const Time& now, int fullDays);

// Every version of every chain in the job folder, newest first.
std::vector<ImageVersionView> imageVersions(const std::string& jobFolder);

// Writes "HOW TO RESTORE.txt" in the job folder when it is missing; an
// existing file is never rewritten. Failures are ignored.
void writeImageReadme(const std::string& jobFolder);

// One image run (see the header). log appends to the task's log; warn logs
// at "warn" and counts the line as a warning of the run. Fills rec's point,
// sizes, snapshot flag and warnings; returns the run's status and message.
engine::RunOutcome doImage(engine::Manager& m, const Context& ctx, const engine::TaskRef& task,
                           const engine::Job& job, const std::string& dest, const std::string& jobFolder,
                           engine::RunRecord& rec, const engine::LogStep& log, const engine::LogStep& warn);

// Checks every image file of the job's chains against the highest image
// number its versions record, then records the check in the history and
// finishes the task. Never changes the backup.
void verifyImage(engine::Manager& m, const Context& ctx, const engine::TaskRef& task, const engine::Job& job,
                 engine::RunRecord& rec, const engine::LogStep& log);

// Registers the image job with the job engine (at start-up).
void Register();

}  // namespace vw::image

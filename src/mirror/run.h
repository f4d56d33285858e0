// One run of a mirror job: a plain, readable copy of the job's sources in the
// mirror folder's "Current", with every copy that the run replaces or finds
// deleted at the source moved into this run's version folder (versions.h).
//
// A run scans the sources in name order, copies new and changed files
// (unchanged: same size, modification times at most 2 seconds apart), sweeps
// from "Current" the copies whose source files are gone or now excluded,
// removes emptied folders and deletes version folders older than keep days.
//
// What a run never loses: a copy in "Current" leaves it only for the version
// folder; a failed copy puts the older copy back; copies below a source that
// is missing, a folder that cannot be listed, a file whose details cannot
// be read or an entry whose name Windows can't hold (logged as a problem,
// winpath::NameFault) stay in "Current". A source file replaced by a folder of the same
// name (or the reverse) moves the old copy aside and the run goes on.
//
// The run takes no lock: the job engine never runs two runs of one job at
// once and nothing else writes into a mirror folder. It runs on the calling
// thread; the progress and log steps are called from it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "repo/backup.h"
#include "repo/types.h"

namespace vw::mirror {

// Receives a level ("info", "warn" or "error") and a sentence for the user.
using LogFunc = std::function<void(const std::string& level, const std::string& message)>;
// Receives a copy of the progress record (NewStored stays 0).
using ProgressFunc = std::function<void(const repo::Progress&)>;

// The outcome of a run, in the order the job engine records it.
struct MirrorCounts {
  int64_t Files = 0;        // files found in the sources
  int64_t New = 0;          // copied where no copy existed
  int64_t Changed = 0;      // copied over an older copy
  int64_t Removed = 0;      // copies moved aside: source gone or excluded
  int64_t Problems = 0;     // folders and files skipped, plus missing sources
  int64_t BytesCopied = 0;
  int64_t TotalBytes = 0;   // of the files found
};

struct MirrorOptions {
  std::string MirrorDir;
  std::vector<repo::Source> Sources;  // in the job's order
  int KeepDays = 0;                   // below 1 keeps every version folder
  std::vector<std::string> Excludes;  // MatchExclude patterns
  std::vector<std::string> SkipPaths;  // folders never entered
  ProgressFunc Progress;               // may be empty
  LogFunc Log;                         // may be empty
};

// Mirrors the sources into MirrorDir. Each source's Label names its folder
// below "Current" (UniqueLabels of the job's sources); ReadRoot, when set, is
// the folder actually read (a shadow-copy view of Path). Excludes are
// MatchExclude patterns tested on the path inside the mirror (label, a
// backslash and the path below the source) and the name; skip paths are
// folders never entered. keepDays below 1 keeps every version folder.
//
// Errors: repo::ErrStopped when ctx ends (no sweep, no pruning); "cannot
// write to the backup location: %s", "none of the folders to back up were
// found", "cannot write to the backup drive: %s". counts (not null) is
// filled also when the run fails. The version folder's stamp is the start
// time read from clock.
Status RunMirror(const Context& ctx, const MirrorOptions& opts, MirrorCounts* counts,
                 const Clock& clock = systemClock());

}  // namespace vw::mirror

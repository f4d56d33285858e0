// The backup pass: one file backup of a job into its versioned repository,
// leaving a new restore point (Repo::Backup, backup.cpp).
//
// The pass runs in stages, one unit each:
//   backup_scan      walks the sources in name order into a list of items
//   backup_saver     cuts a changed or new file into chunks and stores the
//                    chunks the repository does not hold yet
//   backup_progress  the progress record and its ticker
//   backup_exclude   the exclude-pattern rule (MatchExclude)
//   backup_labels    the names of sources inside points (SourceLabel,
//                    UniqueLabels) and the paths shown in messages
//   backup.cpp       the run itself: previous point, workers, carry-over of
//                    what could not be reached, counts, saving the point
//
// Files whose size and modification time (to the nanosecond) match the
// newest point are taken over without being opened, unless one of their
// blobs is listed as missing or damaged (bad_blocks.h): those are read and
// stored again, and count as changed. Sources that are not
// found and folders that cannot be listed keep their entries of the newest
// point. The caller holds the repository's lock (lock.h) for the whole run.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "repo/backup_exclude.h"
#include "repo/backup_labels.h"
#include "repo/types.h"

namespace vw::repo {

// One folder to back up.
struct Source {
  // The folder as the user chose it (C:\Users\Ann\Documents, \\nas\share\x);
  // recorded in the point and used in every message.
  std::string Path;
  // The source's top folder inside restore points; unique within a job
  // without regard to case (UniqueLabels).
  std::string Label;
  // The folder actually read when it differs from Path (a shadow-copy view
  // of it); empty to read Path itself.
  std::string ReadRoot;
};

struct BackupOptions {
  // Receives a level ("info", "warn" or "error"; the pass itself sends
  // "info" only to say that listed bad blocks were stored again) and a
  // complete sentence for the user.
  //
  // CALLED FROM SEVERAL THREADS AT ONCE: from every worker and from the
  // calling thread, possibly at the same moment. The callback must be safe
  // for concurrent use (take a lock of its own).
  using LogFunc = std::function<void(const std::string& level, const std::string& message)>;
  // Receives a copy of the progress record: at the start, every
  // ProgressEvery from a ticker thread, and when the phase turns to "Saving
  // restore point" from the calling thread; two calls may overlap. Never
  // called with a lock of the pass held.
  using ProgressFunc = std::function<void(const Progress&)>;

  std::vector<Source> Sources;  // in the job's order
  // MatchExclude patterns: the built-in defaults followed by the job's own.
  std::vector<std::string> Excludes;
  // Absolute folders never entered (the destination and the data folder),
  // compared without regard to case.
  std::vector<std::string> SkipPaths;
  bool Compress = false;
  // Parallel workers; below 1 means the number of logical processors,
  // at least 1 and at most 4.
  int Workers = 0;
  std::string Computer;  // recorded in the Summary
  std::string Job;       // recorded in the Summary
  bool Snapshot = false;  // the sources are shadow-copy views; only recorded
  ProgressFunc Progress;  // may be empty
  LogFunc Log;            // may be empty
  // The ticker's interval; tests shorten it.
  std::chrono::milliseconds ProgressEvery{400};
  // New blobs are made durable file by file even where the volume could be
  // flushed as a whole (tests and benchmarks of the fallback).
  bool FlushPerFile = false;
};

}  // namespace vw::repo

// The scan of a backup: every source folder walked in name order into a
// flat list of items, files and empty folders, each with its point path
// (label + "/" + path below the source's top folder).
//
// Only plain folders and regular files are taken: links, junctions and other
// reparse points, devices, pipes and sockets are passed over without a
// message. Folders named by a skip path and items an exclude pattern names
// are passed over too. A folder that cannot be listed and a file whose
// details cannot be read are logged, counted as skipped and remembered as
// failed paths, so that the run keeps their entries of the previous point.
// An entry whose name Windows can't hold (winpath::NameFault: reserved or
// control characters, text that is not UTF-8, a device name, a trailing dot
// or blank) is logged with the reason ("Skipped <path>: <why>", for a folder
// "Cannot open folder <path>: <why>"), counted as skipped and remembered as
// failed, so that its previous entries are kept: no restore could write it
// under its name, and under another it would come back as another file.
//
// Folders are listed by several threads (the calling one among them); the
// items come out in no particular order and the run sorts them. Warnings
// may therefore come in any order, from any of those threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "repo/backup_exclude.h"
#include "repo/point.h"

namespace vw::repo {

// One item found by the scan. The path to read is the source's read folder
// joined with the point path below its label (readPath).
struct ScanItem {
  Entry E;              // P, Dir, S (size seen), M (ns since 1970 UTC)
  uint32_t Source = 0;  // index of its source in the options
};

class WalkCtx {
 public:
  using Warn = std::function<void(const std::string& message)>;

  WalkCtx(Context ctx, const std::vector<std::string>& excludes,
          const std::vector<std::string>& skipPaths, Warn warn);

  // Queues one source: readRoot is the folder read, shownRoot the folder as
  // the user knows it (Source.Path).
  void AddSource(const std::string& readRoot, const std::string& shownRoot,
                 const std::string& label, uint32_t source);
  // Walks every queued source on `threads` threads, the calling one
  // included, and fills the results below. Returns early, with partial
  // results, once the context is cancelled.
  void Run(int threads);

  std::vector<ScanItem> Items;
  int64_t Skipped = 0;      // folders not listed, files not read, names not valid
  int64_t TotalBytes = 0;   // sum of the files' sizes
  std::vector<std::string> Failed;  // point paths of what could not be read

 private:
  struct Folder {
    std::string readDir;
    std::string shownDir;
    std::string rel;  // below the source's top folder; empty at the top
    uint32_t source = 0;
  };
  // What one thread found.
  struct Found {
    std::vector<ScanItem> items;
    int64_t skipped = 0;
    int64_t total = 0;
    std::vector<std::string> failed;
  };

  void worker(Found& out);
  void walk(const Folder& f, Found& out);
  void push(Folder f);
  bool isSkipPath(const std::string& shown) const;

  Context ctx_;
  ExcludeSet excludes_;
  std::vector<std::string> skipKeys_;  // skip paths cleaned and lower-cased
  Warn warn_;
  std::string sysDrive_;  // the system drive, for rooted paths
  std::vector<std::string> labels_;    // by source index

  std::mutex mu_;  // guards queue_ and pending_
  std::condition_variable cv_;
  std::vector<Folder> queue_;  // taken last in, first out: the walk stays deep, the queue short
  int64_t pending_ = 0;        // folders queued or being listed
};

// The path to read for a point path of the source read from readRoot under
// label.
std::string readPath(const std::string& readRoot, const std::string& label,
                     const std::string& pointPath);

}  // namespace vw::repo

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
// An entry whose name is not valid Unicode text is logged and skipped: a
// point cannot hold its name without changing it.
//
// The scan runs on the calling thread only.
#pragma once

#include <cstdint>
#include <functional>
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

  // Scans one source: readRoot is the folder read, shownRoot the folder as
  // the user knows it (Source.Path).
  void ScanSource(const std::string& readRoot, const std::string& shownRoot,
                  const std::string& label, uint32_t source);

  std::vector<ScanItem> Items;
  int64_t Skipped = 0;      // folders not listed, files not read, names not valid
  int64_t TotalBytes = 0;   // sum of the files' sizes
  std::vector<std::string> Failed;  // point paths of what could not be read

 private:
  void walk(const std::string& readDir, const std::string& shownDir, const std::string& rel,
            const std::string& label, uint32_t source);
  bool isSkipPath(const std::string& shown) const;

  Context ctx_;
  ExcludeSet excludes_;
  std::vector<std::string> skipKeys_;  // skip paths cleaned and lower-cased
  Warn warn_;
};

// The path to read for a point path of the source read from readRoot under
// label.
std::string readPath(const std::string& readRoot, const std::string& label,
                     const std::string& pointPath);

}  // namespace vw::repo

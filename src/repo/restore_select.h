// Which entries of a restore point a restore takes, and where each goes:
// the one selection rule of the repository's restore (restore.h) and the
// mirror's (mirror/restore.h).
//
// Each selected point path (slashes trimmed) takes every entry equal to it
// or below it, in the point's order, unless an earlier one took it; an
// empty list takes the whole point. Below a target folder an entry lands
// under its path less the selected path's parent (a selected folder keeps
// its own name, the whole point keeps the labels); without a target it goes
// back to its original path (OriginalPath, browse.h).
//
// Point paths are outside input (a point file can be crafted): an entry
// whose path has a part that cannot be a Windows file name (safeRel) is
// refused before anything is written, and so is one without a target whose
// original folder is not known.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "repo/point.h"

namespace vw::repo {

// Why a taken entry may not be restored.
enum class Refusal {
  kNone,
  kUnsafe,    // a part of its path cannot be a Windows name
  kNoOrigin,  // restored to its original place, which is not known
};

// The user's words for the refusal of the entry at pointPath, to follow
// "Could not restore <path>: ".
std::string refusalText(Refusal why, std::string_view pointPath);

class RestoreSelection {
 public:
  // An entry taken by a selected path: two indexes, so that a selection of
  // a million entries stays small.
  struct Taken {
    uint32_t entry;  // into the point's entries
    uint32_t req;    // the selected path that took it
  };
  using AcceptFunc = std::function<void(const Taken&, const std::string& dest)>;
  using RefuseFunc = std::function<void(const Taken&, Refusal why)>;

  // p must outlive the selection; paths are point paths.
  RestoreSelection(const Point& p, const std::vector<std::string>& paths, std::string target);

  // Walks the taken entries in order (folder entries only when folders is
  // true): accept receives each one that may be restored with its
  // destination, refuse (may be empty) each one that may not and why.
  // Returns how many entries were taken, refused ones included.
  size_t Walk(bool folders, const AcceptFunc& accept, const RefuseFunc& refuse) const;

  // Where a taken entry goes (a Windows path), or why it may not go anywhere.
  Refusal Destination(const Taken& t, std::string& dest) const;

  const Point& point() const { return p_; }
  const std::string& target() const { return target_; }

 private:
  struct Request {
    std::string path;    // trimmed of slashes
    std::string parent;  // the part before its last "/"
  };

  const Point& p_;
  std::vector<Request> reqs_;
  std::string target_;
};

// Reports the entries a restore refuses, the same way for the repository's
// restore and the mirror's: "Could not restore <point path>: <why>" at level
// "warn", one line each for the first kMaxNamed and one line for the rest.
// Both count them as files that could not be restored, so the run ends with
// warnings: an entry stored under a name Windows can't hold (a device name,
// a trailing dot) is never passed over in silence.
class RefusalLog {
 public:
  using Log = std::function<void(const std::string& level, const std::string& message)>;
  static constexpr int64_t kMaxNamed = 100;

  // p must outlive the log; log may be empty.
  RefusalLog(const Point& p, Log log) : p_(p), log_(std::move(log)) {}

  void Add(const RestoreSelection::Taken& t, Refusal why);
  // Writes the line for the refusals not named; returns how many there were.
  int64_t Finish();

 private:
  const Point& p_;
  Log log_;
  int64_t count_ = 0;
};

}  // namespace vw::repo

// The read side of restore points for the console's restore pages: a small
// process-wide cache of loaded points, the Windows path a point path was
// backed up from, folder listings, name search and the distinct versions of
// one file across all points (browse.cpp). Nothing here changes a
// repository.
//
// Browse, Search, OriginalPath and find work on any Point, also on the ones
// the mirror store builds in memory (whose entries need not be sorted; only
// find needs the sorted order of saved points).
//
// Point cache: keyed by (repository folder as the Repo holds it, point
// name). It holds at most 4 points, and fewer when their estimated memory
// passes a budget (the newest loaded point always stays, so a point larger
// than the budget can still be browsed page by page). The oldest loaded
// point leaves first, however often it is used. Cached points are shared,
// read-only, by all callers; a caller's reference keeps a point alive after
// it left the cache. The cache's lock is held only for a look-up or an
// update, never while a point loads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeval.h"
#include "repo/point.h"

namespace vw::repo {

class Repo;

// One row of a folder listing or a search; JSON keys name, path, dir, size,
// files (left out when 0), mod_time, orig (left out when empty).
struct Item {
  // The file's or folder's name; at the top of a point a source's path.
  std::string Name;
  // Its point path (label/..., with "/"), to browse further and to restore.
  std::string Path;
  bool Dir = false;
  // A file's size; for a folder the sum of the sizes of all files below it.
  int64_t Size = 0;
  // For a folder, the number of files below it at any depth.
  int64_t Files = 0;
  // A file's modification time in local time; the zero time for a folder.
  Time ModTime;
  // The Windows path it was backed up from (OriginalPath).
  std::string Orig;

  Json ToJSON() const;
};

// One distinct content of a file; JSON keys point, taken, size, mod_time.
struct Version {
  std::string Point;  // the oldest point of the run of points that hold this content
  Time Taken;         // that point's Started time
  int64_t Size = 0;
  Time ModTime;       // the file's modification time in local time

  Json ToJSON() const;
};

using PointRef = std::shared_ptr<const Point>;

// The point from the cache, loaded with LoadPoint on a miss (a failure is
// returned and nothing is cached). Thread safe.
Result<PointRef> CachedPoint(const Repo& r, const std::string& name);
// Drops every cached point of the repository folder dir (compared as exact
// text). The backup run calls it after each successful backup.
void ForgetCache(const std::string& dir);

// The cache's bounds: at most `points` points, and while more than one is
// held, at most `bytes` of estimated memory. For tests and tuning.
struct PointCacheLimits {
  size_t points = 4;
  int64_t bytes = int64_t{512} << 20;
};
void SetPointCacheLimits(const PointCacheLimits& limits);
// Estimated memory of a loaded point (its records, path texts and blob
// lists).
int64_t PointMemory(const Point& p);

// The Windows path that pointPath was backed up from: the source whose
// label is the path's first part, joined with the rest ("/" turned into
// "\") and cleaned; the source's path alone for a top folder; empty when no
// source of p has that label.
std::string OriginalPath(const Point& p, std::string_view pointPath);

// The folders and files directly inside folder (a point path; empty for
// the top), folders first, each group sorted by lower-cased name. At the
// top, folders are named by their source's path and keep the order of
// their labels. A folder no entry has gives an empty list.
std::vector<Item> Browse(const Point& p, std::string_view folder);

// The files (in point order) whose name, the last part of their point path,
// contains text (trimmed; compared in lower case); every file for an empty
// text. At most limit items (none when limit < 1); the console asks for 500.
std::vector<Item> Search(const Point& p, std::string_view text, int limit);

// The distinct versions of the file at pointPath across all points, newest
// first; a content that stayed the same over several points (also with
// points between them that lack the file) is listed once, under the oldest
// of them. Points that cannot be loaded are passed over; only a failure to
// list the points is returned.
Result<std::vector<Version>> Versions(const Repo& r, std::string_view pointPath);

// s in lower case, for comparing names: ASCII and the case pairs of the
// Latin, Greek and Cyrillic letters (also fullwidth Latin); every other
// character, and bytes that are not valid UTF-8, stay as they are.
std::string lowerText(std::string_view s);
// The same, written into out (replacing its content; reuses its buffer).
void lowerTextInto(std::string& out, std::string_view s);

// The entry with exactly pointPath (folders too), by binary search over the
// entries of a saved point (sorted by path in byte order); nullptr if none.
const Entry* find(const Point& p, std::string_view pointPath);

}  // namespace vw::repo

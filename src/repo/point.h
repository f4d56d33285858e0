// Restore points: the records and their names.
//
// A point is named after the local start time of its backup,
// "2024-03-05_143000", with "-2", "-3"... added when that name is taken;
// names sort chronologically as text. Its files in the repository's
// "points" folder are <name>.hbp (the whole Point) and <name>.sum (its
// Summary alone, so that listing never reads file lists); a point exists
// when its ".sum" exists. Operations on them are members of Repo (repo.h).
//
// Entry::C holds blob identifiers as 32-byte values (blobid.h); they become
// 64-character hexadecimal texts only in the point files' JSON.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/timeval.h"
#include "repo/blobid.h"

namespace vw::repo {

struct SourceInfo {
  std::string Path;
  std::string Label;
};

// The description of a restore point; JSON keys in this order: name,
// started, finished, status, computer, job, sources, files, folders,
// total_size, new_files, changed, removed, skipped, read_bytes, new_blocks,
// new_stored, snapshot, note (left out when empty).
struct Summary {
  std::string Name;  // set from the file name when read, never trusted from the JSON
  Time Started;      // local time of the start of the backup
  Time Finished;
  std::string Status;  // "ok" or "warn"
  std::string Computer;
  std::string Job;
  std::vector<SourceInfo> Sources;
  int64_t Files = 0;
  int64_t Folders = 0;
  int64_t TotalSize = 0;
  int64_t NewFiles = 0;
  int64_t Changed = 0;
  int64_t Removed = 0;
  int64_t Skipped = 0;
  int64_t ReadBytes = 0;
  int64_t NewBlocks = 0;
  int64_t NewStored = 0;
  bool Snapshot = false;
  std::string Note;
};

// One file or empty folder of a point; JSON keys p, d, s, m, c, the last
// four left out when false, 0 or empty.
struct Entry {
  std::string P;  // label/path/below/the/source, "/"-separated
  bool Dir = false;
  int64_t S = 0;  // size in bytes
  int64_t M = 0;  // modification time, ns since 1970-01-01 UTC
  std::vector<BlobId> C;  // content in order: the file is their concatenation
};

// The Summary's members at the top level of the JSON object, then
// "entries". Saved points have their entries sorted by P (byte order).
struct Point : Summary {
  std::vector<Entry> Entries;
};

// The local start time as "YYYY-MM-DD_HHMMSS"; when taken, the first of
// "-2", "-3"... that is free.
std::string newPointName(const Time& start, const std::set<std::string>& taken);
// Exactly the 17-character stamp of a real date and time, optionally followed
// by "-" and one or more digits.
bool validPointName(std::string_view name);

// The point files' JSON (HTML-sensitive characters escaped, one final line
// break), exposed for tests and the format's own reader.
std::string summaryJSON(const Summary& s);

}  // namespace vw::repo

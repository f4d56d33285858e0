// Restore orchestration: the console's restore pages never touch a backup
// store directly. They name a job (by its id) or a backup folder the user
// opened by path (by the id OpenExternal hands out), and the Manager turns
// that into an open store (declared in manager.h; restore_orch.cpp):
//
//   resolve(jobID, extID)            -> resolved: a Repo, or a mirror folder
//   OpenExternal(path, password)     -> a new opened-folder id and its Repo
//   Points(jobID, extID)             -> restore points, oldest first, and the
//                                       kind, "versioned" or "mirror"
//   point(jobID, extID, name)        -> one point for browsing, searching and
//                                       restoring (Browse/Search of browse.h)
//   Versions(jobID, extID, path)     -> the versions of one file, newest first
//   StartRestore(...)                -> a restore task's id, at once
//
// Every operation takes the pair (job id, opened-folder id); a non-empty
// opened-folder id wins and the job id is then ignored.
//
// Repositories are opened through the manager's RepoCache (repo_cache.h);
// a Repo it returns is shared and read-only. Folders opened by path are kept
// in the manager's OpenedFolders until the process ends; after a restart
// their ids are unknown ("please open the backup folder again"). Share
// connections made to reach a destination or an opened folder are left open.
//
// A restore runs as a task of kind "restore" on a routine of its own; any
// number may run at once, also beside a backup of the same job (a restore
// takes no repository lock). It ends in the run history (kind "restore",
// trigger "manual") and is never reported by e-mail. A restore of an opened
// folder has no job: its task and record carry an empty job id and the
// repository's job name followed by " (opened backup)".
//
// Mirror jobs are seen through mirror points (mirror/point.h): "Current" and
// one point per version stamp. A mirror file's versions are not collapsed.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeval.h"
#include "engine/config.h"
#include "engine/repo_cache.h"
#include "repo/browse.h"
#include "repo/point.h"

namespace vw::engine {

// A backup folder the user opened by path.
struct extRepo {
  std::string Dir;       // the folder that holds the repository configuration
  std::string Password;  // as typed; empty for a plain repository
  Time Opened;
};

// The folders opened by path, by the id handed out for each.
class OpenedFolders {
 public:
  void Add(const std::string& id, extRepo folder);
  std::optional<extRepo> Find(std::string_view id) const;

 private:
  mutable std::mutex mu_;  // guards folders_
  std::map<std::string, extRepo, std::less<>> folders_;
};

// What a job or an opened folder resolves to.
struct resolved {
  RepoRef r;                // the open repository; null for a mirror
  std::string mirror;       // the job's mirror folder; empty for a repository
  std::optional<Job> job;   // the job; absent for an opened folder
  std::string name;         // the job's name, or the repository's job_name
};

// Points' answer.
struct PointList {
  std::vector<repo::Summary> Points;  // oldest first
  std::string Kind;                   // kPointsVersioned or kPointsMirror
};

// point's answer: the resolution and the point, shared and read-only.
struct ResolvedPoint {
  resolved Res;
  std::shared_ptr<const repo::Point> Point;
};

// OpenExternal's answer: the id to pass as the opened-folder id, and the
// repository (Cfg() gives the job name, computer and encryption to show).
struct OpenedFolder {
  std::string ID;
  RepoRef Repo;
};

inline constexpr const char* kPointsVersioned = "versioned";
inline constexpr const char* kPointsMirror = "mirror";
// The mirror's point of its "Current" folder.
inline constexpr const char* kCurrentPoint = "Current";

// Messages returned to the console.
inline constexpr const char* kMsgOpenAgain = "please open the backup folder again";
inline constexpr const char* kMsgNoBackupYet = "no backup has been made yet";
inline constexpr const char* kMsgRestoreStopped = "Restore was stopped.";
inline constexpr const char* kMirrorVersionNote = "Older copies of files changed or deleted in this run";
inline constexpr const char* kMirrorCurrentNote = "Latest copy of all files";

// The folders below path (typed by the user, white space trimmed) that hold
// a repository configuration, in walk order: path itself when it holds one;
// otherwise every folder of the tree below it, entered in name order,
// without following links, ignoring folders that cannot be read, and not
// entering a folder whose path after the typed path holds more than three
// backslashes (three levels below a typed folder; one more below a typed
// path ending in a backslash, such as a drive root).
std::vector<std::string> findRepoFolders(const std::string& path);

}  // namespace vw::engine

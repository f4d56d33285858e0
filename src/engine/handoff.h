// Hand-off points of the backup run to work done outside the job engine's
// own code: disk-image jobs (the image library, which sits above the engine
// and registers itself at start-up), SQL Server dumps and open-file
// snapshots (the Windows integration).
//
// Each is one process-wide registration, set once at start-up before the
// scheduler runs (tests set and reset them around a case). Until something
// is registered the defaults stand:
//  - an image job, and a job with SQL Server options, end "error" with a
//    short sentence saying that this part is not available;
//  - no drive can be snapshotted, so sources are read live without a
//    warning.
// Getters return copies that stay valid while a run uses them, also when a
// registration changes meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/config.h"
#include "engine/history.h"
#include "engine/manager.h"
#include "engine/outcome.h"
#include "platform/snapshot.h"

namespace vw::engine {

// ---- Disk-image jobs ------------------------------------------------------

// The results when no image implementation is registered.
inline constexpr const char* kImageNotAvailable = "Disk-image backup is not available in this version.";

class ImageJobs {
 public:
  virtual ~ImageJobs() = default;

  // The rest of a backup run of an image job (doImage). Called after the
  // command before the backup, the share connections and the destination
  // check, with the job folder already created. log appends to the task's
  // log; counted does the same and counts a line of any level but "info"
  // as a warning of the run. Fills the record's sizes and point and returns
  // the run's status and message; the backup run then records it.
  virtual RunOutcome Run(Manager& m, const Context& ctx, const TaskRef& task, const Job& job,
                         const std::string& dest, const std::string& jobFolder, RunRecord& rec,
                         const LogStep& log, const LogStep& counted) = 0;

  // The check of an image job (verifyImage): checks every image file, then
  // records the run (rec is of kind "verify", filled with the task's and
  // the job's identity) and finishes the check task itself.
  virtual void Verify(Manager& m, const Context& ctx, const TaskRef& task, const Job& job,
                      RunRecord& rec, const LogStep& log) = 0;

  // The image versions of a job folder for the console (imageVersions): a
  // list of rows, newest first.
  virtual Json Versions(const std::string& jobFolder) = 0;
};

void SetImageJobs(std::shared_ptr<ImageJobs> impl);
// nullptr when none is registered.
std::shared_ptr<ImageJobs> imageJobs();

// ---- SQL Server dumps -------------------------------------------------------

inline constexpr const char* kSQLNotAvailable = "SQL Server backup is not available in this version.";

// What sqlBackup gives back: the planned dump file of every database, in
// order (none when all failed), and the error to report, if any (some or
// all databases failed, or the server could not be reached).
struct SQLDumps {
  std::vector<std::string> Files;
  std::optional<Error> Err;
};

// sqlBackup (context, options, dump folder, one line per database result).
using SQLBackupFunc = std::function<SQLDumps(const Context& ctx, const SQLOptions& opts,
                                             const std::string& folder,
                                             const std::function<void(const std::string&)>& log)>;

void SetSQLBackup(SQLBackupFunc fn);
// Empty when none is registered.
SQLBackupFunc sqlBackupFunc();

// sqlListDatabases (context, options): the databases an instance offers,
// for the console's connection test.
using SQLListFunc =
    std::function<Result<std::vector<std::string>>(const Context& ctx, const SQLOptions& opts)>;
void SetSQLList(SQLListFunc fn);
// Empty when none is registered.
SQLListFunc sqlListFunc();

// ---- Open-file snapshots ----------------------------------------------------

// One shadow copy exposed as a folder link, owned by the run between Create
// and Delete (platform/snapshot.h).
using Snapshot = platform::Snapshot;

class Snapshots {
 public:
  virtual ~Snapshots() = default;
  // Whether the drive ("C:") can have a shadow copy.
  virtual bool VolumeOK(const std::string& volume) = 0;
  // Makes and exposes a shadow copy of the drive; ends as soon as ctx ends.
  virtual Result<Snapshot> Create(const Context& ctx, const std::string& volume) = 0;
  // Removes the link and releases the shadow copy; never fails; a second
  // call for the same snapshot does nothing.
  virtual void Delete(const Snapshot& s) = 0;
};

// The platform's own shadow copies (snapVolumeOK, createSnapshot and
// deleteSnapshot of platform/snapshot.h), which the program registers.
std::shared_ptr<Snapshots> platformSnapshots();

// nullptr restores the default, under which no drive can be snapshotted.
void SetSnapshots(std::shared_ptr<Snapshots> impl);
// Never nullptr.
std::shared_ptr<Snapshots> snapshots();

}  // namespace vw::engine

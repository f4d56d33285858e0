// The settings store and the job model.
//
// All configuration of an installation is one Settings value, held by the
// Store and kept in "config.json" in the data folder. Readers take a private
// deep copy (Get); writers change it only through Update, which runs the
// change under the store's lock and saves the file.
//
// JSON: every record is written with its keys in member order; members
// marked "omitted when empty" are left out when they hold "", false, 0 or
// nothing; lists that were never filled are written as null and read back as
// empty. Reading ignores unknown keys, matches names without regard to case
// and leaves missing members at their defaults.
//
// Stored passwords (fields ending PassEnc/TokenEnc) hold only the stored
// form of platform protect(): a save turns any legacy "b64:" value it finds
// into the "dp:" form and fails when that protection fails.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeval.h"
#include "engine/schedule.h"
#include "repo/types.h"

namespace vw::engine {

// "email": e-mail reporting.
// The identity of every problem Job::Validate finds with the destination.
extern const Error ErrJobDest;

struct EmailSettings {
  bool Enabled = false;
  std::string Host;
  int Port = 587;
  std::string Security = "starttls";  // "ssl", "starttls", anything else = plain
  std::string User;
  std::string PassEnc;  // stored form; omitted when empty
  std::string From;
  std::string To;
  std::string When = "failure";  // "never", "failure", "always"

  Json ToJSON() const;
  void DecodeJSON(const Json& j, std::vector<std::string>& errors);
};

// One element of "network": saved credentials of a share.
struct NetCred {
  std::string Path;  // "\\server\share..."
  std::string User;
  std::string PassEnc;  // stored form; omitted when empty

  Json ToJSON() const;
  void DecodeJSON(const Json& j, std::vector<std::string>& errors);
};

// "console": the local console's credentials.
struct ConsoleAuth {
  bool SetupDone = false;
  bool NoPassword = false;
  std::string Hash;  // omitted when empty
  std::string Salt;  // omitted when empty

  Json ToJSON() const;
  void DecodeJSON(const Json& j, std::vector<std::string>& errors);
};

// "central": the central-console role.
struct CentralSettings {
  bool Enabled = false;
  int Port = 0;
  std::string JoinKey;  // omitted when empty
  std::string ReportMode;
  std::string ReportTime;
  int GraceHours = 0;
  std::string ReportTo;
  bool FailAlert = false;

  Json ToJSON() const;
  void DecodeJSON(const Json& j, std::vector<std::string>& errors);
};

// "agent": this computer's membership in a central console.
struct AgentSettings {
  std::vector<std::string> URLs;  // omitted when empty
  std::string Fingerprint;        // omitted when empty
  std::string AgentID;            // omitted when empty
  std::string TokenEnc;           // stored form; omitted when empty
  std::string Central;            // omitted when empty
  Time Cursor;
  // The id of the last history record the central has taken; omitted
  // when empty (then runs finished after Cursor go).
  std::string CursorRun;

  Json ToJSON() const;
  void DecodeJSON(const Json& j, std::vector<std::string>& errors);
};

// "sql" of a job: SQL Server databases dumped and backed up with the folders.
struct SQLOptions {
  std::string Instance;
  std::string Auth;     // "sql" for a SQL Server login
  std::string User;     // omitted when empty
  std::string PassEnc;  // stored form; omitted when empty
  std::vector<std::string> Databases;  // empty = all online user databases

  Json ToJSON() const;
  void DecodeJSON(const Json& j, std::vector<std::string>& errors);
};

// The kind of backup a job makes. Its text, in settings and requests, is
// "versioned", "mirror" or "image"; any other text is read as a versioned
// job. EnumText and EnumFromText are the JSON field table's hooks.
enum class JobType { Versioned, Mirror, Image };
std::string_view EnumText(JobType t);
void EnumFromText(std::string_view text, JobType& out);

// One backup job (an element of "jobs").
struct Job {
  std::string ID;    // 12 lower-case hex characters (newID)
  std::string Name;
  JobType Type = JobType::Versioned;
  std::vector<std::string> Sources;
  std::vector<std::string> Excludes;
  std::optional<SQLOptions> SQL;  // "sql"; omitted when absent
  std::string Dest;
  std::string DestVol;  // omitted when empty
  std::string RepoSub;
  Schedule Sched;  // "schedule"
  repo::Retention Retention;
  int KeepDays = 0;
  bool UseVSS = false;
  bool Compress = false;
  bool Encrypt = false;
  std::string PassEnc;  // stored form; omitted when empty
  std::string PreCmd;   // omitted when empty
  std::string PostCmd;  // omitted when empty
  bool PreAbort = false;
  int Retries = 0;
  int RetryMin = 0;
  std::string Email;  // "", "never", "always", "failure"
  bool Verify = false;
  bool Enabled = false;
  Time Created;
  bool Managed = false;    // omitted when false
  int ImageKeep = 0;       // omitted when 0
  int ImageFullDays = 0;   // omitted when 0

  // Normalises the job in place and returns the first problem as a sentence
  // for the user (shown unchanged by the console). A problem with the
  // destination wraps ErrJobDest, so the editor can open that field
  // whatever the sentence says.
  Status Validate();
  // The same for image jobs; reached only through Validate.
  Status validateImage();
  // The job's backup folder in dest (the job's own Dest when dest is empty).
  std::string RepoDir(std::string_view dest = {}) const;

  Json ToJSON() const;
  void DecodeJSON(const Json& j, std::vector<std::string>& errors);
  // A fresh job decoded from j (errors, if wanted, in *errors).
  static Job FromJSON(const Json& j, std::vector<std::string>* errors = nullptr);
};

// The whole settings file. Default member values are the defaults of a
// fresh installation.
struct Settings {
  std::vector<Job> Jobs;
  EmailSettings Email;
  std::vector<NetCred> Network;
  ConsoleAuth Console;
  int MaxParallel = 2;
  bool CatchUp = true;
  std::string Company;
  CentralSettings Central;
  AgentSettings Agent;

  Json ToJSON() const;
  // Decodes j over this value. A JSON null leaves it unchanged.
  void DecodeJSON(const Json& j, std::vector<std::string>& errors);

  // The job with that id, or nullptr.
  Job* FindJob(std::string_view id);
  const Job* FindJob(std::string_view id) const;
};

// The data folder joined with "config.json".
std::string cfgPath();

// The settings store: one lock and the live Settings.
//
// Lock: mu_ guards live_ and the settings file; Get, Update and saveLocked
// run under it so saves never interleave. Change functions run under it too:
// keep them short and never call back into the store from one.
class Store {
 public:
  explicit Store(std::string path);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A deep copy of the live settings; later Updates do not reach it.
  Settings Get() const;

  // Runs change on a copy of the live settings. When change fails, its error
  // is returned and the live settings are untouched. Otherwise the copy
  // becomes the live value and the file is saved; a failing save is returned
  // while the change stays in force in memory.
  Status Update(const std::function<Status(Settings&)>& change);

  const std::string& path() const { return path_; }

 private:
  friend std::shared_ptr<Store> LoadStoreFrom(const std::string& path);
  // Writes live_ to the file; the caller holds mu_.
  Status saveLocked();

  const std::string path_;
  mutable std::mutex mu_;  // guards live_ and the settings file
  Settings live_;
};

// Builds the store from "config.json" in the data folder. Never fails: a
// missing file gives the defaults; a file that cannot be decoded is copied
// aside to "config.json.damaged" and its ".bak" copy is used when that one
// decodes. Nothing is written to config.json by loading.
std::shared_ptr<Store> LoadStore();
// The same for a settings file at path (its ".bak", ".tmp" and ".damaged"
// siblings beside it).
std::shared_ptr<Store> LoadStoreFrom(const std::string& path);

// 12 lower-case hex characters from 6 secure random bytes: ids of jobs,
// tasks and runs.
Result<std::string> newID();

// text made usable as a folder name (winpath::SanitizeName): trimmed, the
// nine characters Windows refuses in names replaced by "_", dots and blanks
// trimmed at both ends; "Backup" when nothing is left.
std::string FolderName(std::string_view text);

}  // namespace vw::engine

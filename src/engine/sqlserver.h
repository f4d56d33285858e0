// SQL Server dumps through Windows PowerShell and the .NET SQL Server client:
// the database list for the console's connection test, and one copy-only
// full backup of each chosen database into a dump folder, which the backup
// run then stores as one more source.
//
// The program has no SQL Server client of its own: each call writes a short
// script, runs it with runPS and reads the lines the script prints:
//   "DB|" + name          one online user database of the listing
//   "DONE|" + name        the backup of one database succeeded
//   "FAIL|" + name + "|" + message
//   "ERR|" + message      the script failed outside the per-database step
// Names in these lines are base64 of their UTF-8 bytes, so a name holding
// "|" or a line break comes back whole; messages are made one line.
//
// No value of a job or a request is ever part of the script's text: the
// instance, user, password, database names and dump paths are written as
// base64 and decoded inside the script, and BACKUP takes the database and
// the file as query parameters. The password crosses only on PowerShell's
// standard input, never on a command line, in a log or in a file.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/config.h"
#include "engine/handoff.h"

namespace vw::engine {

// How long the database listing may take.
inline constexpr std::chrono::seconds kSQLListLimit{90};

// The dump folder's access list, applied inheriting: full access for Local
// System and Administrators, modify rights for every service account so
// that the SQL Server service can write the files.
inline constexpr const char* kSQLDumpSDDL =
    "D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;S-1-5-80-0)";

// The common start of both scripts: the connection-string builder (data
// source, 15-second connect time-out, the SQL login or Windows
// authentication), the opened connection and a command without time limit.
// Fails only when the stored password cannot be read.
Result<std::string> sqlConnScript(const SQLOptions& opts);

// The whole listing script.
Result<std::string> sqlListScript(const SQLOptions& opts);

// One database and the file its dump goes to.
struct SQLDump {
  std::string Database;
  std::string File;
};

// The whole backup script for these databases, in order.
Result<std::string> sqlBackupScript(const SQLOptions& opts, const std::vector<SQLDump>& dumps);

// The dump file of each database in folder: FolderName of the name, with
// control characters replaced by "_" as well, plus ".bak". Names that clean to a file name an earlier one took (compared
// without regard to case, as Windows does) get " (2)", " (3)"... before the
// extension, so no two databases ever share a file.
std::vector<SQLDump> sqlPlanDumps(const std::string& folder, const std::vector<std::string>& databases);

// The online user databases of the instance, sorted by name. Ends when ctx
// ends or after `limit`. A listing that neither answered nor ran to its end
// (PowerShell missing or killed, the limit reached) is an error, never an
// empty or partial list.
Result<std::vector<std::string>> sqlListDatabases(const Context& ctx, const SQLOptions& opts,
                                                  std::chrono::seconds limit = kSQLListLimit);

// Backs up the chosen databases (all online user databases when none are
// chosen) into folder, logging one line per database. Files: the planned
// dump file of every database in order, none when all failed. A database
// for which the script gave no result (it died or was stopped part-way)
// counts as failed, and a failed database leaves no file behind.
SQLDumps sqlBackup(const Context& ctx, const SQLOptions& opts, const std::string& folder,
                   const std::function<void(const std::string&)>& log);

// A SQL Server error message as a sentence for the user.
std::string sqlErr(std::string_view message);

}  // namespace vw::engine

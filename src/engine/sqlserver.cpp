#include "engine/sqlserver.h"

#include <set>

#include "base/encoding.h"
#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/winsys.h"
#include "repo/backup_labels.h"

namespace vw::engine {

namespace {

// Helpers both scripts define before their try block. Values reach the
// script as base64 and are decoded here, so nothing a user typed can end a
// quoted string (PowerShell also ends single-quoted strings at the
// typographic quotes U+2018 to U+201B) and the script text stays ASCII,
// whatever code page PowerShell reads its standard input with. Names go
// back as base64 for the same reasons; messages are made one line.
constexpr const char* kPrelude = R"PS($ErrorActionPreference = 'Stop'
function ConvertFrom-VwBase64([string]$v) { [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String($v)) }
function ConvertTo-VwBase64([string]$v) { [System.Convert]::ToBase64String([System.Text.Encoding]::UTF8.GetBytes($v)) }
function Format-VwLine([string]$v) { ($v -replace '\s*[\r\n]+\s*', ' ').Trim() }
)PS";

constexpr const char* kCatch = R"PS(} catch {
Write-Output ('ERR|' + (Format-VwLine $_.Exception.Message))
}
)PS";

constexpr const char* kListQuery =
    "SELECT name FROM sys.databases WHERE database_id > 4 AND state = 0 ORDER BY name";
constexpr const char* kBackupStatement = "BACKUP DATABASE @db TO DISK = @file WITH INIT, COPY_ONLY, CHECKSUM";

// A value as the script receives it: a single-quoted base64 literal (which
// holds no quote) decoded inside the script.
std::string psValue(std::string_view v) { return "(ConvertFrom-VwBase64 '" + Base64Encode(v) + "')"; }

struct ResultLine {
  std::string kind;  // "DB", "DONE", "FAIL", "ERR"
  std::string name;
  std::string message;
};

// The result lines of a script's output; other lines (PowerShell's own
// messages) are passed over, and so is a name that is not base64.
std::vector<ResultLine> resultLines(std::string_view output) {
  std::vector<ResultLine> out;
  for (const auto& raw : Split(output, "\n")) {
    const std::string line = TrimSpace(raw);
    auto sep = line.find('|');
    if (sep == std::string::npos) continue;
    ResultLine r;
    r.kind = line.substr(0, sep);
    std::string rest = line.substr(sep + 1);
    if (r.kind == "ERR") {
      r.message = Utf8Valid(rest);
    } else if (r.kind == "DB" || r.kind == "DONE" || r.kind == "FAIL") {
      std::string name = rest;
      if (r.kind == "FAIL") {
        auto bar = rest.find('|');
        name = rest.substr(0, bar);
        if (bar != std::string::npos) r.message = Utf8Valid(rest.substr(bar + 1));
      }
      auto decoded = Base64Decode(name);
      if (!decoded) continue;
      r.name = *decoded;
    } else {
      continue;
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::string> wholeScript(const SQLOptions& opts, const std::string& body) {
  VW_ASSIGN(std::string conn, sqlConnScript(opts));
  return std::string(kPrelude) + "try {\n" + conn + body + kCatch;
}

// The file name of a database's dump without extension: FolderName, and
// control characters (a name may hold a line break, which no Windows file
// name can) replaced like the reserved characters.
std::string dumpBase(std::string_view database) {
  std::string s = FolderName(database);
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  return s;
}

}  // namespace

Result<std::string> sqlConnScript(const SQLOptions& opts) {
  std::string s = "$b = New-Object System.Data.SqlClient.SqlConnectionStringBuilder\n";
  s += "$b['Data Source'] = " + psValue(opts.Instance) + "\n";
  s += "$b['Connect Timeout'] = 15\n";
  if (opts.Auth == "sql") {
    VW_ASSIGN(std::string pass, platform::unprotect(opts.PassEnc));
    s += "$b['User ID'] = " + psValue(opts.User) + "\n";
    s += "$b['Password'] = " + psValue(pass) + "\n";
  } else {
    s += "$b['Integrated Security'] = $true\n";
  }
  s += "$c = New-Object System.Data.SqlClient.SqlConnection($b.ConnectionString)\n";
  s += "$c.Open()\n";
  s += "$cmd = $c.CreateCommand()\n";
  s += "$cmd.CommandTimeout = 0\n";
  return s;
}

Result<std::string> sqlListScript(const SQLOptions& opts) {
  std::string body = std::string("$cmd.CommandText = '") + kListQuery + "'\n";
  body += "$r = $cmd.ExecuteReader()\n";
  body += "while ($r.Read()) { Write-Output ('DB|' + (ConvertTo-VwBase64 $r.GetString(0))) }\n";
  body += "$r.Close()\n";
  body += "$c.Close()\n";
  return wholeScript(opts, body);
}

Result<std::string> sqlBackupScript(const SQLOptions& opts, const std::vector<SQLDump>& dumps) {
  // A generic list stays a list of pairs also with one database (an array
  // of one pair would be unrolled into its two strings).
  std::string body = "$dumps = New-Object 'System.Collections.Generic.List[object]'\n";
  for (const auto& d : dumps) body += "$dumps.Add(@(" + psValue(d.Database) + ", " + psValue(d.File) + "))\n";
  body += std::string("$cmd.CommandText = '") + kBackupStatement + "'\n";
  body += "$pDb = $cmd.Parameters.Add('@db', [System.Data.SqlDbType]::NVarChar, 128)\n";
  body += "$pFile = $cmd.Parameters.Add('@file', [System.Data.SqlDbType]::NVarChar, 4000)\n";
  body += R"PS(foreach ($d in $dumps) {
try {
$pDb.Value = $d[0]
$pFile.Value = $d[1]
[void]$cmd.ExecuteNonQuery()
Write-Output ('DONE|' + (ConvertTo-VwBase64 $d[0]))
} catch {
$e = $_.Exception
$m = ''
if ($e.InnerException) { $m = $e.InnerException.Message + ' ' }
Write-Output ('FAIL|' + (ConvertTo-VwBase64 $d[0]) + '|' + (Format-VwLine ($m + $e.Message)))
}
}
$c.Close()
)PS";
  return wholeScript(opts, body);
}

std::vector<SQLDump> sqlPlanDumps(const std::string& folder, const std::vector<std::string>& databases) {
  std::vector<std::string> names(databases.size());
  std::set<std::string> taken;  // folded file names
  std::vector<size_t> clashing;
  // Plain names first, so that a database whose own name looks numbered
  // ("Sales (2)") keeps its file and a clashing one moves on past it.
  for (size_t i = 0; i < databases.size(); ++i) {
    const std::string base = dumpBase(databases[i]);
    if (taken.insert(repo::foldCase(base + ".bak")).second) {
      names[i] = base + ".bak";
    } else {
      clashing.push_back(i);
    }
  }
  for (size_t i : clashing) {
    const std::string base = dumpBase(databases[i]);
    for (int n = 2;; ++n) {
      std::string candidate = base + " (" + std::to_string(n) + ").bak";
      if (taken.insert(repo::foldCase(candidate)).second) {
        names[i] = candidate;
        break;
      }
    }
  }
  std::vector<SQLDump> out;
  for (size_t i = 0; i < databases.size(); ++i) out.push_back({databases[i], winpath::Join(folder, names[i])});
  return out;
}

Result<std::vector<std::string>> sqlListDatabases(const Context& ctx, const SQLOptions& opts,
                                                  std::chrono::seconds limit) {
  VW_ASSIGN(std::string script, sqlListScript(opts));
  platform::RunOutput run = platform::runPS(ctx.WithTimeout(limit), script);
  std::vector<std::string> names;
  for (auto& r : resultLines(run.output)) {
    if (r.kind == "ERR") return Fail(sqlErr(r.message));
    if (r.kind == "DB") names.push_back(std::move(r.name));
  }
  // A script that did not run to its end may have listed only some
  // databases (or none): that is no answer, and "all databases" must never
  // quietly shrink to the ones listed before it died.
  if (run.err) {
    if (auto why = ctx.Err()) return Fail(*why);
    if (Is(*run.err, ErrDeadlineExceeded)) {
      return Fail("SQL Server did not answer within " + std::to_string(limit.count()) + " seconds.");
    }
    return Fail("SQL Server: the database list could not be read (PowerShell: " + run.err->message() + ").");
  }
  return names;
}

SQLDumps sqlBackup(const Context& ctx, const SQLOptions& opts, const std::string& folder,
                   const std::function<void(const std::string&)>& log) {
  SQLDumps out;
  (void)platform::fs().MkdirAll(folder, 0755);
  (void)platform::setDACL(folder, kSQLDumpSDDL, false);

  std::vector<std::string> databases = opts.Databases;
  if (databases.empty()) {
    auto listed = sqlListDatabases(ctx, opts);
    if (!listed) {
      out.Err = listed.error();
      return out;
    }
    databases = std::move(*listed);
  }
  if (databases.empty()) {
    out.Err = Error::New("no SQL Server databases found");
    return out;
  }
  const std::vector<SQLDump> plan = sqlPlanDumps(folder, databases);
  auto script = sqlBackupScript(opts, plan);
  if (!script) {
    out.Err = script.error();
    return out;
  }

  platform::RunOutput run = platform::runPS(ctx, *script);

  enum class Outcome { kNone, kDone, kFailed };
  std::vector<Outcome> outcome(plan.size(), Outcome::kNone);
  // The result for a name goes to the first planned database of that name
  // still without one (a name may be planned twice).
  auto slot = [&](const std::string& name) -> Outcome* {
    for (size_t i = 0; i < plan.size(); ++i)
      if (outcome[i] == Outcome::kNone && plan[i].Database == name) return &outcome[i];
    return nullptr;
  };
  for (const auto& r : resultLines(run.output)) {
    if (r.kind == "ERR") {
      out.Err = Error::New(sqlErr(r.message));
      return out;
    }
    Outcome* o = (r.kind == "DONE" || r.kind == "FAIL") ? slot(r.name) : nullptr;
    if (!o) continue;
    if (r.kind == "DONE") {
      *o = Outcome::kDone;
      log("SQL Server database backed up: " + r.name);
    } else {
      *o = Outcome::kFailed;
      if (!r.message.empty()) log("SQL Server database FAILED: " + r.name + ": " + r.message);
    }
  }

  std::vector<std::string> failed;
  for (size_t i = 0; i < plan.size(); ++i) {
    if (outcome[i] == Outcome::kNone) {
      // The script died or was stopped before this database was done.
      std::string why = "no result from SQL Server";
      if (run.err) why += " (PowerShell: " + run.err->message() + ")";
      log("SQL Server database FAILED: " + plan[i].Database + ": " + why);
    }
    if (outcome[i] != Outcome::kDone) {
      failed.push_back(plan[i].Database);
      // What a failed or unfinished dump left is no backup; it must not be
      // stored as if it were one.
      (void)platform::fs().Remove(plan[i].File);
    }
  }
  if (failed.size() == plan.size()) {
    out.Err = Error::New("SQL Server backup failed for all databases");
    return out;
  }
  for (const auto& d : plan) out.Files.push_back(d.File);
  if (!failed.empty()) out.Err = Error::New("SQL Server backup failed for: " + Join(failed, ", "));
  return out;
}

std::string sqlErr(std::string_view message) {
  std::string m(message);
  // Trim double quotes and white space from both ends, in any mix.
  size_t b = 0, e = m.size();
  auto trimmable = [](char c) { return c == '"' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (b < e && trimmable(m[b])) ++b;
  while (e > b && trimmable(m[e - 1])) --e;
  m = m.substr(b, e - b);
  const std::string lower = ToLowerAscii(m);
  if (lower.find("network-related") != std::string::npos || lower.find("server was not found") != std::string::npos) {
    return "SQL Server not found. Check the instance name (for example .\\SQLEXPRESS) and that the SQL Server "
           "service is running.";
  }
  if (lower.find("login failed") != std::string::npos) {
    return "SQL Server login failed. Use SQL login (for example sa) with its password, or give the SYSTEM account "
           "access.";
  }
  return "SQL Server: " + m;
}

}  // namespace vw::engine

// Stand-in for Windows PowerShell: reads its commands from standard input.
//
// Every run keeps its arguments in the machine's state folder
// ("powershell.args", one a line) and what it received ("powershell.input",
// byte for byte, except that a SQL Server password is replaced by
// "<password>": no secret is ever written to a file).
//
// SQL Server scripts (those that use System.Data.SqlClient) are played
// against the instances of the machine description; see playSQL below.
// Every other script is answered as "powershell.json" in the state folder
// says:
//   {"rules": [{"match": "Get-Disk", "output": "...", "exit": 0, "echo": false}],
//    "output": "", "exit": 0, "echo": false}
// The first rule whose "match" occurs in the input answers; otherwise the
// disk-layout query is answered from the machine description (ps_layout.h),
// and anything else by the top-level members. "echo" writes the input back
// before the output. No answer file: no output, exit status 0.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/winsys.h"
#include "ps_layout.h"

namespace {

using nlohmann::json;
using namespace vw;

std::string stateDir() {
  const char* s = std::getenv("VW_MACHINE_STATE");
  return s && *s ? s : "";
}

void record(const std::string& name, const std::string& data, bool append = false) {
  if (stateDir().empty()) return;
  std::ofstream(stateDir() + "/" + name, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << data;
}

// ---- the scripted answers -------------------------------------------------

int playRules(const std::string& input) {
  json answer = json::object();
  if (!stateDir().empty()) {
    std::ifstream in(stateDir() + "/powershell.json", std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      answer = json::parse(ss.str(), nullptr, false);
      if (answer.is_discarded() || !answer.is_object()) {
        std::fprintf(stderr, "powershell stand-in: %s/powershell.json is not a JSON object\n", stateDir().c_str());
        return 1;
      }
    }
  }
  json chosen = answer;
  bool ruled = false;
  if (auto it = answer.find("rules"); it != answer.end() && it->is_array()) {
    for (const auto& r : *it) {
      if (r.is_object() && r.value("match", "") != "" && input.find(r.value("match", "")) != std::string::npos) {
        chosen = r;
        ruled = true;
        break;
      }
    }
  }
  if (!ruled && ps_layout::IsLayoutQuery(input)) return ps_layout::Answer();
  if (chosen.value("echo", false)) std::cout << input;
  std::cout << chosen.value("output", "");
  std::cout.flush();
  return chosen.value("exit", 0);
}

// ---- SQL Server -------------------------------------------------------------
//
// The machine description lists the instances of this computer:
//   "sql_instances": [{
//     "name": "SQLEXPRESS",          // "" or "MSSQLSERVER": the default instance
//     "running": true,               // false: the service is stopped
//     "hang": false,                 // true: connecting never ends
//     "account": "service",          // the service's account: "service" (a
//                                    // service SID) or "system" (Local System)
//     "logins": [{"windows": "NT AUTHORITY\\SYSTEM"},
//                {"name": "sa", "password": "..."}],
//     "databases": [{"name": "Sales", "state": "ONLINE", "size": 65536,
//                    "fail": "message of a dump that fails",
//                    "dies": false}]  // true: PowerShell dies while dumping it
//   }]
// master, tempdb, model and msdb (ids 1 to 4) exist on every instance.
//
// The script is read statement by statement, as far as this program's
// scripts go: the connection-string builder's settings, Open, the command's
// time-out, its text (the database listing or the BACKUP statement with its
// two parameters) and the list of databases and dump files. Values must come
// as (ConvertFrom-VwBase64 '...'); anything else is a parse error. It prints
// what the script prints: "DB|", "DONE|", "FAIL|" and "ERR|" lines, names in
// base64, messages on one line as Format-VwLine makes them. A dump is a real
// file of deterministic content, written only where the SQL Server service's
// account may write (the access lists that setDACL recorded). What the
// server was asked is appended to "sqlserver.log" in the state folder, one
// JSON object a line, without the password.

constexpr const char* kListQuery =
    "SELECT name FROM sys.databases WHERE database_id > 4 AND state = 0 ORDER BY name";
constexpr const char* kBackupStatement = "BACKUP DATABASE @db TO DISK = @file WITH INIT, COPY_ONLY, CHECKSUM";
constexpr const char* kNotFound =
    "A network-related or instance-specific error occurred while establishing a connection to SQL Server. "
    "The server was not found or was not accessible. Verify that the instance name is correct and that SQL "
    "Server is configured to allow remote connections. (provider: SQL Network Interfaces, error: 26 - Error "
    "Locating Server/Instance Specified)";
constexpr const char* kServiceLogon = "NT AUTHORITY\\SYSTEM";  // the account the backup service runs as
constexpr const char* kTerminating = "BACKUP DATABASE is terminating abnormally.";

struct Script {
  bool stopOnError = false;
  std::map<std::string, std::string> builder;  // connection-string settings
  bool opens = false;
  std::optional<std::string> commandTimeout;
  std::string commandText;
  bool paramDb = false, paramFile = false;
  std::vector<std::pair<std::string, std::string>> dumps;
};

[[noreturn]] void parseError(const std::string& line, const std::string& why) {
  std::cout << "At line:1 char:1\r\n+ " << line << "\r\n" << why << "\r\n";
  std::cout.flush();
  std::exit(1);
}

// A value of the builder or of a dump: only the base64 form is understood.
std::string value(const std::string& text, const std::string& line) {
  static const std::regex b64(R"(\(ConvertFrom-VwBase64 '([A-Za-z0-9+/=]*)'\))");
  std::smatch m;
  if (std::regex_match(text, m, b64)) {
    auto d = Base64Decode(m[1].str());
    if (!d) parseError(line, "Exception calling \"FromBase64String\": The input is not a valid Base-64 string.");
    return *d;
  }
  if (text == "$true" || text == "$false") return text;
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return text;
  parseError(line, "The stand-in reads values only as (ConvertFrom-VwBase64 '...'): " + text);
}

// A single-quoted PowerShell string: '' stands for one quote.
std::string singleQuoted(const std::string& text, const std::string& line) {
  if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') parseError(line, "Expected a quoted string.");
  std::string out;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\'') {
      if (i + 2 < text.size() && text[i + 1] == '\'') {
        out += '\'';
        ++i;
        continue;
      }
      parseError(line, "Unexpected token in expression or statement.");
    }
    out += text[i];
  }
  return out;
}

Script parseScript(const std::string& input) {
  static const std::regex builderSet(R"(^\$b\['([^']*)'\] = (.*)$)");
  static const std::regex addDump(R"(^\$dumps\.Add\(@\((\(ConvertFrom-VwBase64 '[^']*'\)), (\(ConvertFrom-VwBase64 '[^']*'\))\)\)$)");
  static const std::regex commandText(R"(^\$cmd\.CommandText = (.*)$)");
  Script s;
  for (auto raw : Split(input, "\n")) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const std::string line = TrimSpace(raw);
    std::smatch m;
    if (line == "$ErrorActionPreference = 'Stop'") {
      s.stopOnError = true;
    } else if (std::regex_match(line, m, builderSet)) {
      s.builder[m[1].str()] = value(m[2].str(), line);
    } else if (line == "$c.Open()") {
      s.opens = true;
    } else if (HasPrefix(line, "$cmd.CommandTimeout = ")) {
      s.commandTimeout = line.substr(std::string("$cmd.CommandTimeout = ").size());
    } else if (std::regex_match(line, m, commandText)) {
      s.commandText = singleQuoted(m[1].str(), line);
    } else if (std::regex_match(line, m, addDump)) {
      s.dumps.emplace_back(value(m[1].str(), line), value(m[2].str(), line));
    } else if (line == "$pDb = $cmd.Parameters.Add('@db', [System.Data.SqlDbType]::NVarChar, 128)") {
      s.paramDb = true;
    } else if (line == "$pFile = $cmd.Parameters.Add('@file', [System.Data.SqlDbType]::NVarChar, 4000)") {
      s.paramFile = true;
    }
  }
  return s;
}

// Format-VwLine: line breaks and the blanks around them become one blank.
std::string oneLine(const std::string& s) {
  static const std::regex breaks(R"(\s*[\r\n]+\s*)");
  return TrimSpace(std::regex_replace(s, breaks, " "));
}

std::string methodError(const std::string& method, int args, const std::string& inner) {
  return "Exception calling \"" + method + "\" with \"" + std::to_string(args) + "\" argument(s): \"" + inner + "\"";
}

void say(const std::string& line) {
  std::cout << line << "\r\n";
  std::cout.flush();
}

void logRequest(const json& j) { record("sqlserver.log", j.dump() + "\n", true); }

// The instance a data source names on this computer, or nullptr.
const json* findInstance(const json& instances, const std::string& dataSource) {
  std::string ds = TrimSpace(dataSource);
  for (const char* proto : {"tcp:", "np:", "lpc:"})
    if (HasPrefix(ToLowerAscii(ds), proto)) ds = ds.substr(std::string(proto).size());
  std::string server = ds, name;
  if (auto bs = ds.find('\\'); bs != std::string::npos) {
    server = ds.substr(0, bs);
    name = ds.substr(bs + 1);
  }
  if (auto comma = server.find(','); comma != std::string::npos) server.resize(comma);
  const std::string host = ToLowerAscii(TrimSpace(server));
  const bool local = host == "." || host == "(local)" || host == "localhost" || host == "127.0.0.1" ||
                     EqualFoldAscii(host, platform::CurrentMachine()->computerName);
  if (!local) return nullptr;
  if (name.empty()) name = "MSSQLSERVER";
  for (const auto& inst : instances) {
    std::string n = inst.value("name", "");
    if (n.empty()) n = "MSSQLSERVER";
    if (EqualFoldAscii(n, name)) return &inst;
  }
  return nullptr;
}

// The effective access list of a folder from the lists setDACL recorded:
// its own entries, then the inheritable entries of each parent, up to a
// protected list. nullopt when nothing on the way was recorded.
std::optional<std::vector<json>> effectiveACL(const std::string& folder) {
  std::vector<json> aces;
  bool any = false;
  std::string p = winpath::Clean(folder);
  for (bool own = true;; own = false) {
    if (auto rec = platform::RecordedDACL(p)) {
      any = true;
      for (const auto& a : (*rec)["dacl"]) {
        const std::string flags = a.value("flags", "");
        if (own || flags.find("OI") != std::string::npos) aces.push_back(a);
      }
      if ((*rec).value("protected", false)) break;
    }
    std::string parent = winpath::Parent(p);
    if (parent == p || parent.empty()) break;
    p = parent;
  }
  if (!any) return std::nullopt;
  return aces;
}

// Whether the instance's service account may create files in folder.
bool mayWrite(const json& inst, const std::string& folder) {
  auto acl = effectiveACL(folder);
  if (!acl) return true;
  const bool system = inst.value("account", "service") == "system";
  for (const auto& a : *acl) {
    if (a.value("type", "") != "A") continue;
    const std::string sid = a.value("sid", "");
    const bool forUs = sid == "S-1-5-80-0" || sid == "WD" || sid == "AU" || sid == "BU" || (system && sid == "SY");
    if (!forUs) continue;
    const std::string r = a.value("rights", "");
    bool write = r.find("FA") != std::string::npos || r.find("FW") != std::string::npos ||
                 r.find("GA") != std::string::npos || r.find("GW") != std::string::npos;
    if (HasPrefix(ToLowerAscii(r), "0x")) write = (std::stoul(r.substr(2), nullptr, 16) & 0x2) != 0;
    if (write) return true;
  }
  return false;
}

// The deterministic content of a database's dump.
std::string dumpContent(const std::string& instance, const json& db) {
  const std::string name = db.value("name", "");
  std::string out = "VWSIM SQL Server backup\r\ninstance: " + instance + "\r\ndatabase: " + name +
                    "\r\noptions: INIT, COPY_ONLY, CHECKSUM\r\n";
  const size_t size = db.value("size", size_t{65536});
  uint64_t x = 1469598103934665603ull;  // FNV-1a of the name seeds the filler
  for (unsigned char c : name) x = (x ^ c) * 1099511628211ull;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += static_cast<char>('a' + x % 26);
  }
  return out;
}

// Writes a dump as the SQL Server service would: the message of the
// failure, or nullopt.
std::optional<std::string> writeDump(const json& inst, const std::string& instanceName, const json& db,
                                     const std::string& file, bool dies) {
  const std::string folder = winpath::Parent(file);
  auto fi = platform::fs().Stat(folder);
  if (!fi || !fi->isDir) {
    return "Cannot open backup device '" + file +
           "'. Operating system error 3(The system cannot find the path specified.).";
  }
  if (!mayWrite(inst, folder)) {
    return "Cannot open backup device '" + file + "'. Operating system error 5(Access is denied.).";
  }
  const std::string content = dumpContent(instanceName, db);
  auto w = platform::fs().Create(file, platform::CreateMode::kTruncate, 0644);
  if (!w) return "Cannot open backup device '" + file + "'. Operating system error " + w.error().message() + ".";
  if (dies) {
    (void)(*w)->Write(std::string_view(content).substr(0, content.size() / 2));
    (void)(*w)->Close();
    std::cout.flush();
    std::_Exit(1);  // PowerShell died half-way through this dump
  }
  auto st = (*w)->Write(content);
  if (st) st = (*w)->Close();
  if (!st) return "Write on \"" + file + "\" failed: " + st.error().message();
  return std::nullopt;
}

int playSQL(const std::string& input) {
  Script s = parseScript(input);
  // What this program's scripts always say; without it the run is not one
  // of ours, and the stand-in says so instead of guessing.
  std::vector<std::string> missing;
  if (!s.stopOnError) missing.push_back("$ErrorActionPreference = 'Stop'");
  if (!s.opens) missing.push_back("$c.Open()");
  if (s.builder["Connect Timeout"] != "15") missing.push_back("Connect Timeout 15");
  if (s.commandTimeout != "0") missing.push_back("CommandTimeout 0");
  const bool list = s.commandText == kListQuery;
  const bool backup = s.commandText == kBackupStatement && s.paramDb && s.paramFile;
  if (!list && !backup) missing.push_back("the listing query or the BACKUP statement with @db and @file");
  if (!missing.empty()) {
    std::cout << "powershell stand-in: not a SQL Server script it knows; missing: " << Join(missing, "; ") << "\r\n";
    return 1;
  }

  const json& raw = platform::CurrentMachine()->raw;
  const json instances = raw.contains("sql_instances") ? raw["sql_instances"] : json::array();
  const std::string dataSource = s.builder["Data Source"];
  const bool integrated = s.builder["Integrated Security"] == "$true";
  const std::string user = integrated ? kServiceLogon : s.builder["User ID"];
  logRequest({{"instance", dataSource}, {"login", user}, {"auth", integrated ? "windows" : "sql"},
              {"op", list ? "list" : "backup"}});

  const json* inst = findInstance(instances, dataSource);
  if (inst && inst->value("hang", false)) {
    for (;;) pause();  // until the caller gives up and kills us
  }
  if (!inst || !inst->value("running", true)) {
    say("ERR|" + oneLine(methodError("Open", 0, kNotFound)));
    return 0;
  }
  bool admitted = false;
  for (const auto& l : inst->value("logins", json::array())) {
    if (integrated && l.contains("windows")) admitted |= EqualFoldAscii(l.value("windows", ""), user);
    if (!integrated && l.contains("name")) {
      admitted |= EqualFoldAscii(l.value("name", ""), user) && l.value("password", "") == s.builder["Password"];
    }
  }
  if (!admitted) {
    say("ERR|" + oneLine(methodError("Open", 0, "Login failed for user '" + user + "'.")));
    return 0;
  }

  json dbs = json::array({{{"name", "master"}}, {{"name", "tempdb"}}, {{"name", "model"}}, {{"name", "msdb"}}});
  for (const auto& d : inst->value("databases", json::array())) dbs.push_back(d);
  auto findDb = [&](const std::string& name) -> const json* {
    for (const auto& d : dbs)
      if (EqualFoldAscii(d.value("name", ""), name)) return &d;
    return nullptr;
  };
  const std::string instanceName = inst->value("name", "");

  if (list) {
    std::vector<std::string> names;
    for (size_t i = 4; i < dbs.size(); ++i) {
      if (ToUpperAscii(dbs[i].value("state", "ONLINE")) == "ONLINE") names.push_back(dbs[i].value("name", ""));
    }
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return ToLowerAscii(a) < ToLowerAscii(b); });
    for (const auto& n : names) say("DB|" + Base64Encode(n));
    return 0;
  }

  for (const auto& [name, file] : s.dumps) {
    logRequest({{"backup", name}, {"file", file}});
    std::optional<std::string> failure;
    const json* db = findDb(name);
    if (!db) {
      failure = "Database '" + name + "' does not exist. Make sure that the name is entered correctly.";
    } else if (EqualFoldAscii(name, "tempdb")) {
      failure = "Backup and restore operations are not allowed on database tempdb.";
    } else if (std::string st = ToUpperAscii(db->value("state", "ONLINE")); st != "ONLINE") {
      failure = "Database '" + name + "' cannot be opened because it is " + ToLowerAscii(st) + ".";
    } else if (db->contains("fail")) {
      failure = db->value("fail", "");
    } else {
      failure = writeDump(*inst, instanceName, *db, file, db->value("dies", false));
    }
    if (!failure) {
      say("DONE|" + Base64Encode(name));
      continue;
    }
    // SQL Server reports two errors, which the client joins with a line
    // break; PowerShell wraps the client's exception in its own.
    const std::string inner = *failure + "\r\n" + kTerminating;
    say("FAIL|" + Base64Encode(name) + "|" + oneLine(inner + " " + methodError("ExecuteNonQuery", 0, inner)));
  }
  return 0;
}

// The input as it may be kept: the password's value hidden.
std::string redacted(const std::string& input) {
  static const std::regex pass(R"((\$b\['Password'\] = )[^\r\n]*)");
  return std::regex_replace(input, pass, "$1<password>");
}

}  // namespace

int main(int argc, char** argv) {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const bool sql = input.find("System.Data.SqlClient") != std::string::npos;
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + "\n";
  record("powershell.args", args);
  record("powershell.input", sql ? redacted(input) : input);
  return sql ? playSQL(input) : playRules(input);
}

#include "engine/config.h"

#include <algorithm>
#include <cstdio>

#include "base/random.h"
#include "base/text.h"
#include "base/winpath.h"
#include "platform/fs.h"
#include "platform/winsys.h"

namespace vw::engine {

const Error ErrJobDest = Error::Fixed("the backup location cannot be used");

namespace {

// A problem with the job's destination, in the user's own sentence.
Error destProblem(std::string sentence) { return Error::WrapText(std::move(sentence), ErrJobDest); }

// ---- JSON helpers --------------------------------------------------------

// A list that was never filled is written as null.
Json listJSON(const std::vector<std::string>& v) { return v.empty() ? Json(nullptr) : Json(v); }

void setIfNotEmpty(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void mergeErrors(std::vector<std::string>& into, const LooseDecoder& d) {
  into.insert(into.end(), d.errors().begin(), d.errors().end());
}

// A nested record member: decoded over rec when present and not null.
template <typename T>
void decodeRecord(const LooseDecoder& d, const char* name, T& rec, std::vector<std::string>& errors) {
  const Json* m = d.Raw(name);
  if (!m || m->is_null()) return;
  rec.DecodeJSON(*m, errors);
}

// A list of records: null empties it; each element decodes into a fresh value.
template <typename T>
void decodeRecordList(const LooseDecoder& d, const char* name, std::vector<T>& out,
                      std::vector<std::string>& errors) {
  const Json* m = d.Raw(name);
  if (!m) return;
  if (m->is_null()) {
    out.clear();
    return;
  }
  if (!m->is_array()) {
    errors.push_back("json: cannot unmarshal " + std::string(m->type_name()) + " into field " + name);
    return;
  }
  std::vector<T> v;
  for (const auto& e : *m) {
    T rec;
    rec.DecodeJSON(e, errors);
    v.push_back(std::move(rec));
  }
  out = std::move(v);
}

bool notObject(const Json& j, const char* what, std::vector<std::string>& errors) {
  if (j.is_object()) return false;
  if (!j.is_null()) errors.push_back("json: cannot unmarshal " + std::string(j.type_name()) + " into " + what);
  return true;
}

// ---- Validation helpers --------------------------------------------------

// Text as a quoted string literal: double quotes around it, backslash and
// quote escaped, control characters and invalid UTF-8 bytes as escapes.
std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char buf[8];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A whole valid UTF-8 sequence is kept; a stray byte is escaped.
      size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
      if (want > 0 && i + want <= s.size() && IsValidUtf8(s.substr(i, want))) {
        out.append(s.substr(i, want));
        i += want - 1;
      } else {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      }
    }
  }
  out += '"';
  return out;
}

// "X:" followed by nothing but separators.
bool isDriveEntry(std::string_view s) {
  if (s.size() < 2 || s[0] < 'A' || s[0] > 'Z' || s[1] != ':') return false;
  return std::all_of(s.begin() + 2, s.end(), [](char c) { return c == '\\' || c == '/'; });
}

std::string normaliseEmailChoice(const std::string& e) {
  if (e.empty() || e == "never" || e == "always" || e == "failure") return e;
  return "";
}

// ---- Stored passwords ----------------------------------------------------

// A legacy "b64:" value is turned into the protected form before it is
// written: clear text never reaches the file. A value that does not decode
// holds no usable password and is dropped.
Status upgradeStored(std::string& field) {
  if (!HasPrefix(field, "b64:")) return Ok();
  auto clear = platform::unprotect(field);
  if (!clear) {
    field.clear();
    return Ok();
  }
  VW_ASSIGN(std::string stored, platform::protect(*clear));
  field = std::move(stored);
  return Ok();
}

Status upgradeStoredPasswords(Settings& s) {
  VW_TRY(upgradeStored(s.Email.PassEnc));
  for (auto& n : s.Network) VW_TRY(upgradeStored(n.PassEnc));
  VW_TRY(upgradeStored(s.Agent.TokenEnc));
  for (auto& j : s.Jobs) {
    VW_TRY(upgradeStored(j.PassEnc));
    if (j.SQL) VW_TRY(upgradeStored(j.SQL->PassEnc));
  }
  return Ok();
}

// ---- Loading -------------------------------------------------------------

enum class ReadOutcome { kMissing, kUnreadable, kDamaged, kGood };

struct Loaded {
  ReadOutcome outcome = ReadOutcome::kMissing;
  std::string bytes;
  Settings settings;  // decoded over the defaults, as far as it went
};

Loaded readSettings(const std::string& path) {
  Loaded l;
  auto data = platform::ReadWholeFile(path);
  if (!data) {
    l.outcome = platform::IsNotExist(data.error()) ? ReadOutcome::kMissing : ReadOutcome::kUnreadable;
    return l;
  }
  l.bytes = std::move(*data);
  auto j = ParseJSON(l.bytes);
  if (!j) {
    l.outcome = ReadOutcome::kDamaged;
    return l;
  }
  std::vector<std::string> errors;
  l.settings.DecodeJSON(*j, errors);
  l.outcome = errors.empty() ? ReadOutcome::kGood : ReadOutcome::kDamaged;
  return l;
}

}  // namespace

// ---- Records -------------------------------------------------------------

Json EmailSettings::ToJSON() const {
  Json j;
  j["enabled"] = Enabled;
  j["host"] = Host;
  j["port"] = Port;
  j["security"] = Security;
  j["user"] = User;
  setIfNotEmpty(j, "pass_enc", PassEnc);
  j["from"] = From;
  j["to"] = To;
  j["when"] = When;
  return j;
}

void EmailSettings::DecodeJSON(const Json& j, std::vector<std::string>& errors) {
  if (notObject(j, "email settings", errors)) return;
  LooseDecoder d(j);
  d.Get("enabled", Enabled);
  d.Get("host", Host);
  d.Get("port", Port);
  d.Get("security", Security);
  d.Get("user", User);
  d.Get("pass_enc", PassEnc);
  d.Get("from", From);
  d.Get("to", To);
  d.Get("when", When);
  mergeErrors(errors, d);
}

Json NetCred::ToJSON() const {
  Json j;
  j["path"] = Path;
  j["user"] = User;
  setIfNotEmpty(j, "pass_enc", PassEnc);
  return j;
}

void NetCred::DecodeJSON(const Json& j, std::vector<std::string>& errors) {
  if (notObject(j, "network credential", errors)) return;
  LooseDecoder d(j);
  d.Get("path", Path);
  d.Get("user", User);
  d.Get("pass_enc", PassEnc);
  mergeErrors(errors, d);
}

Json ConsoleAuth::ToJSON() const {
  Json j;
  j["setup_done"] = SetupDone;
  j["no_password"] = NoPassword;
  setIfNotEmpty(j, "hash", Hash);
  setIfNotEmpty(j, "salt", Salt);
  return j;
}

void ConsoleAuth::DecodeJSON(const Json& j, std::vector<std::string>& errors) {
  if (notObject(j, "console settings", errors)) return;
  LooseDecoder d(j);
  d.Get("setup_done", SetupDone);
  d.Get("no_password", NoPassword);
  d.Get("hash", Hash);
  d.Get("salt", Salt);
  mergeErrors(errors, d);
}

Json CentralSettings::ToJSON() const {
  Json j;
  j["enabled"] = Enabled;
  j["port"] = Port;
  setIfNotEmpty(j, "join_key", JoinKey);
  j["report_mode"] = ReportMode;
  j["report_time"] = ReportTime;
  j["grace_hours"] = GraceHours;
  j["report_to"] = ReportTo;
  j["fail_alert"] = FailAlert;
  return j;
}

void CentralSettings::DecodeJSON(const Json& j, std::vector<std::string>& errors) {
  if (notObject(j, "central settings", errors)) return;
  LooseDecoder d(j);
  d.Get("enabled", Enabled);
  d.Get("port", Port);
  d.Get("join_key", JoinKey);
  d.Get("report_mode", ReportMode);
  d.Get("report_time", ReportTime);
  d.Get("grace_hours", GraceHours);
  d.Get("report_to", ReportTo);
  d.Get("fail_alert", FailAlert);
  mergeErrors(errors, d);
}

Json AgentSettings::ToJSON() const {
  Json j = Json::object();
  if (!URLs.empty()) j["urls"] = URLs;
  setIfNotEmpty(j, "fingerprint", Fingerprint);
  setIfNotEmpty(j, "agent_id", AgentID);
  setIfNotEmpty(j, "token_enc", TokenEnc);
  setIfNotEmpty(j, "central", Central);
  j["cursor"] = TimeToJSON(Cursor);
  setIfNotEmpty(j, "cursor_run", CursorRun);
  return j;
}

void AgentSettings::DecodeJSON(const Json& j, std::vector<std::string>& errors) {
  if (notObject(j, "agent settings", errors)) return;
  LooseDecoder d(j);
  d.Get("urls", URLs);
  d.Get("fingerprint", Fingerprint);
  d.Get("agent_id", AgentID);
  d.Get("token_enc", TokenEnc);
  d.Get("central", Central);
  d.Get("cursor", Cursor);
  d.Get("cursor_run", CursorRun);
  mergeErrors(errors, d);
}

Json SQLOptions::ToJSON() const {
  Json j;
  j["instance"] = Instance;
  j["auth"] = Auth;
  setIfNotEmpty(j, "user", User);
  setIfNotEmpty(j, "pass_enc", PassEnc);
  j["databases"] = listJSON(Databases);
  return j;
}

void SQLOptions::DecodeJSON(const Json& j, std::vector<std::string>& errors) {
  if (notObject(j, "SQL Server options", errors)) return;
  LooseDecoder d(j);
  d.Get("instance", Instance);
  d.Get("auth", Auth);
  d.Get("user", User);
  d.Get("pass_enc", PassEnc);
  d.Get("databases", Databases);
  mergeErrors(errors, d);
}

Json Job::ToJSON() const {
  Json j;
  j["id"] = ID;
  j["name"] = Name;
  j["type"] = Type;
  j["sources"] = listJSON(Sources);
  j["excludes"] = listJSON(Excludes);
  if (SQL) j["sql"] = SQL->ToJSON();
  j["dest"] = Dest;
  setIfNotEmpty(j, "dest_vol", DestVol);
  j["repo_sub"] = RepoSub;
  j["schedule"] = Sched.ToJSON();
  j["retention"] = Retention.ToJSON();
  j["keep_days"] = KeepDays;
  j["use_vss"] = UseVSS;
  j["compress"] = Compress;
  j["encrypt"] = Encrypt;
  setIfNotEmpty(j, "pass_enc", PassEnc);
  setIfNotEmpty(j, "pre_cmd", PreCmd);
  setIfNotEmpty(j, "post_cmd", PostCmd);
  j["pre_abort"] = PreAbort;
  j["retries"] = Retries;
  j["retry_min"] = RetryMin;
  j["email"] = Email;
  j["verify"] = Verify;
  j["enabled"] = Enabled;
  j["created"] = TimeToJSON(Created);
  if (Managed) j["managed"] = true;
  if (ImageKeep != 0) j["image_keep"] = ImageKeep;
  if (ImageFullDays != 0) j["image_full_days"] = ImageFullDays;
  return j;
}

void Job::DecodeJSON(const Json& j, std::vector<std::string>& errors) {
  if (notObject(j, "job", errors)) return;
  LooseDecoder d(j);
  d.Get("id", ID);
  d.Get("name", Name);
  d.Get("type", Type);
  d.Get("sources", Sources);
  d.Get("excludes", Excludes);
  d.Get("dest", Dest);
  d.Get("dest_vol", DestVol);
  d.Get("repo_sub", RepoSub);
  d.Get("keep_days", KeepDays);
  d.Get("use_vss", UseVSS);
  d.Get("compress", Compress);
  d.Get("encrypt", Encrypt);
  d.Get("pass_enc", PassEnc);
  d.Get("pre_cmd", PreCmd);
  d.Get("post_cmd", PostCmd);
  d.Get("pre_abort", PreAbort);
  d.Get("retries", Retries);
  d.Get("retry_min", RetryMin);
  d.Get("email", Email);
  d.Get("verify", Verify);
  d.Get("enabled", Enabled);
  d.Get("created", Created);
  d.Get("managed", Managed);
  d.Get("image_keep", ImageKeep);
  d.Get("image_full_days", ImageFullDays);
  mergeErrors(errors, d);

  if (const Json* m = d.Raw("sql")) {
    if (m->is_null()) {
      SQL.reset();
    } else {
      SQLOptions o = SQL.value_or(SQLOptions{});
      o.DecodeJSON(*m, errors);
      if (m->is_object()) SQL = std::move(o);
    }
  }
  decodeRecord(d, "schedule", Sched, errors);
  if (const Json* m = d.Raw("retention"); m && !notObject(*m, "retention", errors)) {
    LooseDecoder r(*m);
    r.Get("keep_last", Retention.KeepLast);
    r.Get("keep_daily", Retention.KeepDaily);
    r.Get("keep_weekly", Retention.KeepWeekly);
    r.Get("keep_monthly", Retention.KeepMonthly);
    r.Get("keep_yearly", Retention.KeepYearly);
    mergeErrors(errors, r);
  }
}

Job Job::FromJSON(const Json& j, std::vector<std::string>* errors) {
  Job job;
  std::vector<std::string> errs;
  job.DecodeJSON(j, errs);
  if (errors) *errors = std::move(errs);
  return job;
}

Json Settings::ToJSON() const {
  Json j;
  if (Jobs.empty()) {
    j["jobs"] = nullptr;
  } else {
    Json list = Json::array();
    for (const auto& job : Jobs) list.push_back(job.ToJSON());
    j["jobs"] = std::move(list);
  }
  j["email"] = Email.ToJSON();
  if (Network.empty()) {
    j["network"] = nullptr;
  } else {
    Json list = Json::array();
    for (const auto& n : Network) list.push_back(n.ToJSON());
    j["network"] = std::move(list);
  }
  j["console"] = Console.ToJSON();
  j["max_parallel"] = MaxParallel;
  j["catch_up"] = CatchUp;
  j["company"] = Company;
  j["central"] = Central.ToJSON();
  j["agent"] = Agent.ToJSON();
  return j;
}

void Settings::DecodeJSON(const Json& j, std::vector<std::string>& errors) {
  if (notObject(j, "settings", errors)) return;
  LooseDecoder d(j);
  d.Get("max_parallel", MaxParallel);
  d.Get("catch_up", CatchUp);
  d.Get("company", Company);
  mergeErrors(errors, d);
  decodeRecordList(d, "jobs", Jobs, errors);
  decodeRecord(d, "email", Email, errors);
  decodeRecordList(d, "network", Network, errors);
  decodeRecord(d, "console", Console, errors);
  decodeRecord(d, "central", Central, errors);
  decodeRecord(d, "agent", Agent, errors);
}

Job* Settings::FindJob(std::string_view id) {
  for (auto& j : Jobs) {
    if (j.ID == id) return &j;
  }
  return nullptr;
}

const Job* Settings::FindJob(std::string_view id) const {
  return const_cast<Settings*>(this)->FindJob(id);
}

// ---- Job model -----------------------------------------------------------

Status Job::Validate() {
  Name = TrimSpace(Name);
  Dest = TrimSpace(Dest);
  while (!Dest.empty() && (Dest.back() == '\\' || Dest.back() == '/')) Dest.pop_back();
  if (Dest.size() == 2 && Dest[1] == ':') Dest += '\\';
  if (Name.empty()) return Fail("Please enter a name for this backup.");

  if (Type != "mirror" && Type != "image") Type = "versioned";
  if (Type == "image") return validateImage();

  std::vector<std::string> sources;
  std::vector<std::string> seen;  // lower-case forms
  for (const auto& raw : Sources) {
    std::string s = TrimSpace(raw);
    if (s.empty()) continue;
    if (s.size() == 2 && s[1] == ':') s += '\\';
    s = winpath::Clean(s);
    std::string low = ToLowerAscii(s);
    if (std::find(seen.begin(), seen.end(), low) != seen.end()) continue;
    seen.push_back(std::move(low));
    sources.push_back(std::move(s));
  }
  Sources = std::move(sources);

  bool hasSQL = SQL && !SQL->Instance.empty();
  if (Sources.empty() && !hasSQL) {
    return Fail("Please add at least one folder (or SQL Server databases) to back up.");
  }
  if (SQL && SQL->Instance.empty()) SQL.reset();
  if (Dest.empty()) return Fail(destProblem("Please choose where to save the backup."));

  std::string dest = ToLowerAscii(winpath::Clean(Dest));
  for (const auto& src : Sources) {
    std::string s = src;
    while (!s.empty() && s.back() == '\\') s.pop_back();
    s = ToLowerAscii(s);
    if (dest == s || HasPrefix(dest, s + "\\") || HasPrefix(dest, s + "/")) {
      return Fail(destProblem("The backup location cannot be inside the folder being backed up (" + src +
                              "). Choose another drive or folder."));
    }
  }

  VW_TRY(Sched.Validate());

  if (Type == "versioned" && Retention.Empty()) {
    Retention.KeepLast = 14;
    Retention.KeepDaily = 14;
    Retention.KeepWeekly = 8;
    Retention.KeepMonthly = 12;
    Retention.KeepYearly = 0;
  }
  if (KeepDays < 1) KeepDays = 30;
  if (Retries < 0 || Retries > 10) Retries = 3;
  if (RetryMin < 5) RetryMin = 30;
  Email = normaliseEmailChoice(Email);
  return Ok();
}

Status Job::validateImage() {
  std::vector<std::string> drives;
  for (const auto& raw : Sources) {
    std::string s = ToUpperAscii(TrimSpace(raw));
    if (!isDriveEntry(s)) {
      return Fail("A disk image backs up whole drives (like C:). " + quoteText(s) +
                  " is a folder \xE2\x80\x93 use a versioned backup for folders.");
    }
    std::string root = s.substr(0, 2) + "\\";
    if (std::find(drives.begin(), drives.end(), root) == drives.end()) drives.push_back(root);
  }
  std::string sys = ToUpperAscii(platform::systemDrive()) + "\\";
  if (std::find(drives.begin(), drives.end(), sys) == drives.end()) drives.insert(drives.begin(), sys);
  Sources = std::move(drives);

  Excludes.clear();
  Encrypt = false;
  UseVSS = true;
  Compress = true;

  if (Dest.empty()) {
    return Fail(destProblem("Please choose where to save the disk image (an external drive or a NAS)."));
  }
  if (!HasPrefix(Dest, "\\\\")) {
    std::string drive = Dest.size() >= 2 && Dest[1] == ':' ? ToUpperAscii(Dest.substr(0, 2)) : "";
    for (const auto& d : Sources) {
      if (EqualFoldAscii(drive + "\\", d)) {
        return Fail(destProblem("The disk image cannot be saved on drive " + drive +
                                ", which is being imaged. Choose an external drive or a NAS."));
      }
    }
  }

  VW_TRY(Sched.Validate());

  if (ImageKeep < 1 || ImageKeep > 20) ImageKeep = 2;
  if (ImageFullDays < 1 || ImageFullDays > 365) ImageFullDays = 30;
  if (Retries < 0 || Retries > 10) Retries = 2;
  if (RetryMin < 5) RetryMin = 60;
  Email = normaliseEmailChoice(Email);
  return Ok();
}

std::string Job::RepoDir(std::string_view dest) const {
  std::string base = dest.empty() ? Dest : std::string(dest);
  std::string sub = ReplaceAll(RepoSub, "/", "\\");
  return winpath::Join(base, sub);
}

Result<std::string> newID() { return RandHex(6); }

std::string FolderName(std::string_view text) { return winpath::SanitizeName(text, "Backup"); }

// ---- Store ---------------------------------------------------------------

std::string cfgPath() { return winpath::Join(platform::dataDir(), "config.json"); }

Store::Store(std::string path) : path_(std::move(path)) {}

Settings Store::Get() const {
  std::lock_guard<std::mutex> lk(mu_);
  return live_;  // every member is a value: the copy shares nothing
}

Status Store::Update(const std::function<Status(Settings&)>& change) {
  std::lock_guard<std::mutex> lk(mu_);
  Settings next = live_;
  VW_TRY(change(next));
  live_ = std::move(next);
  return saveLocked();
}

Status Store::saveLocked() {
  VW_TRY(upgradeStoredPasswords(live_));
  std::string data = DumpJSON(live_.ToJSON(), 2);

  auto& fs = platform::fs();
  std::string tmp = path_ + ".tmp";
  {
    auto f = fs.Create(tmp, platform::CreateMode::kTruncate, 0600);
    if (!f) return Fail(f.error());
    Status st = (*f)->Write(data);
    if (st) st = (*f)->Sync();  // on the disk before it can replace the old file
    Status closed = (*f)->Close();
    if (st && !closed) st = closed;
    if (!st) {
      (void)fs.Remove(tmp);
      return st;
    }
  }
  if (Status st = fs.Rename(tmp, path_); !st) {
    (void)fs.Remove(tmp);
    return st;
  }
  (void)fs.SyncDir(winpath::Parent(path_));
  // The copy is written whole or not at all, so a good ".bak" is never left
  // half overwritten; its failure never fails the save.
  (void)platform::WriteFileAtomic(path_ + ".bak", data, 0600);
  return Ok();
}

std::shared_ptr<Store> LoadStore() { return LoadStoreFrom(cfgPath()); }

std::shared_ptr<Store> LoadStoreFrom(const std::string& path) {
  auto store = std::make_shared<Store>(path);
  Loaded main = readSettings(path);
  Settings chosen = main.settings;
  if (main.outcome == ReadOutcome::kDamaged) {
    (void)platform::WriteWholeFile(path + ".damaged", main.bytes, 0600);
  }
  if (main.outcome != ReadOutcome::kGood) {
    // The last good save, if its copy survived, is better than defaults that
    // the next save would write over it.
    Loaded bak = readSettings(path + ".bak");
    if (bak.outcome == ReadOutcome::kGood) chosen = std::move(bak.settings);
  }
  if (chosen.MaxParallel < 1) chosen.MaxParallel = 2;
  store->live_ = std::move(chosen);
  return store;
}

}  // namespace vw::engine

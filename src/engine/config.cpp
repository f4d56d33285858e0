/*
 * Turns the settings file into a Settings value and back, checks and normalises jobs, and keeps
 * the one live copy that the rest of the program shares. Field lists pair each JSON key with a
 * member, and WriteFields and ReadFields both walk them; nested records and record lists are then
 * decoded by hand over the defaults. Loading picks the main file or its ".bak" copy and puts the
 * result in a Store. From then on a change runs on a copy under the store's mutex, becomes the
 * live value, has its legacy passwords converted and is written through a temporary file.
 * Job::Validate is separate from saving: Store::Update does not call it, so whoever edits a job
 * has to.
 */
#include "engine/config.h"

#include <algorithm>
#include <cstdio>

#include "base/fullpath.h"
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

void mergeErrors(std::vector<std::string>& into, const LooseDecoder& d) {
  // Appends rather than replaces, so one vector collects the problems of every nested decoder and
  // the loader can judge the whole file by whether it is empty.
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
  // A missing key leaves the list as it was, while an explicit null empties it.
  if (!m) return;
  if (m->is_null()) {
    out.clear();
    return;
  }
  // A value of the wrong kind is reported and the old list stays; only a real array replaces it.
  if (!m->is_array()) {
    errors.push_back("json: cannot unmarshal " + std::string(m->type_name()) + " into field " + name);
    return;
  }
  // Built aside and moved in at the end, so the new list replaces the old one and is never merged
  // with it. An element that is not an object still takes a place: [5] gives one record with
  // default values and one error.
  std::vector<T> v;
  for (const auto& e : *m) {
    T rec;
    rec.DecodeJSON(e, errors);
    v.push_back(std::move(rec));
  }
  out = std::move(v);
}

// Returns true when the caller must stop and leave its value alone. Null does so silently, because
// it counts as "nothing given"; any other non-object also adds an error.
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
    // Holds the longest escape written here: backslash, x, two hex digits and the closing zero,
    // five bytes in all.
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
      // The length test comes first so that a sequence cut off at the end of the text is not taken
      // as whole. For example, C3 A9 gives want = 2 and is copied as it is, while a lone C3 at the
      // end falls through to the escape.
      if (want > 0 && i + want <= s.size() && IsValidUtf8(s.substr(i, want))) {
        out.append(s.substr(i, want));
        // The loop's own ++i takes the last step, so only want - 1 is added here.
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
  // Accepts upper-case letters only, so the caller has to convert the text first. "C:" and "C:\"
  // pass; "C:\Data" does not, because of the letters after the colon.
  if (s.size() < 2 || s[0] < 'A' || s[0] > 'Z' || s[1] != ':') return false;
  return std::all_of(s.begin() + 2, s.end(), [](char c) { return c == '\\' || c == '/'; });
}

// An unknown choice becomes the empty string instead of an error, so a job is not refused because
// of it.
std::string normaliseEmailChoice(const std::string& e) {
  if (e.empty() || e == "never" || e == "always" || e == "failure") return e;
  return "";
}

// ---- Stored passwords ----------------------------------------------------

// A legacy "b64:" value is turned into the protected form before it is
// written: clear text never reaches the file. A value that does not decode
// holds no usable password and is dropped.
Status upgradeStored(std::string& field) {
  // Anything without the prefix, an empty field included, is left untouched, which makes it
  // harmless to run this again on every save.
  if (!HasPrefix(field, "b64:")) return Ok();
  auto clear = platform::unprotect(field);
  if (!clear) {
    field.clear();
    return Ok();
  }
  // A failing protect returns from here with the field unchanged, and the save then stops before
  // anything is written.
  VW_ASSIGN(std::string stored, platform::protect(*clear));
  field = std::move(stored);
  return Ok();
}

// Visits each stored secret in Settings by name. A new PassEnc or TokenEnc member has to be added
// here too, or a legacy value in it would be written out unconverted. Stops at the first failure;
// fields converted before it stay converted.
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

// The outcome of one attempt to read a settings file. The bytes are filled as soon as the file
// could be read, so a damaged file can be copied aside exactly as it was found.
struct Loaded {
  ReadOutcome outcome = ReadOutcome::kMissing;
  std::string bytes;
  Settings settings;  // decoded over the defaults, as far as it went
};

// Sorts a file into four outcomes: absent, present but not readable, readable but not fully
// decodable, and good. The settings member is usable in each case, since it starts from the
// defaults.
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
  // A single decoding error makes the whole file count as damaged, though the members that did
  // decode stay in settings as the fallback when no good ".bak" exists.
  l.outcome = errors.empty() ? ReadOutcome::kGood : ReadOutcome::kDamaged;
  return l;
}

}  // namespace

// ---- Records -------------------------------------------------------------

namespace {

// Each record's JSON members, in their written order (see FieldWriter).
constexpr auto emailFields = [](auto& r, auto&& f) {
  // The same list serves both directions: auto& binds to a const record when writing and to a
  // mutable one when reading. The key texts are the file format, so renaming one makes existing
  // files lose that value on the next load.
  f("enabled", r.Enabled);
  f("host", r.Host);
  f("port", r.Port);
  f("security", r.Security);
  f("user", r.User);
  f("pass_enc", r.PassEnc, Put::kUnlessEmpty);
  f("from", r.From);
  f("to", r.To);
  f("when", r.When);
};

constexpr auto netCredFields = [](auto& r, auto&& f) {
  f("path", r.Path);
  f("user", r.User);
  f("pass_enc", r.PassEnc, Put::kUnlessEmpty);
};

constexpr auto consoleFields = [](auto& r, auto&& f) {
  f("setup_done", r.SetupDone);
  f("no_password", r.NoPassword);
  f("hash", r.Hash, Put::kUnlessEmpty);
  f("salt", r.Salt, Put::kUnlessEmpty);
};

constexpr auto centralFields = [](auto& r, auto&& f) {
  f("enabled", r.Enabled);
  f("port", r.Port);
  f("join_key", r.JoinKey, Put::kUnlessEmpty);
  f("report_mode", r.ReportMode);
  f("report_time", r.ReportTime);
  f("grace_hours", r.GraceHours);
  f("report_to", r.ReportTo);
  f("fail_alert", r.FailAlert);
};

constexpr auto agentFields = [](auto& r, auto&& f) {
  f("urls", r.URLs, Put::kUnlessEmpty);
  f("fingerprint", r.Fingerprint, Put::kUnlessEmpty);
  f("agent_id", r.AgentID, Put::kUnlessEmpty);
  f("token_enc", r.TokenEnc, Put::kUnlessEmpty);
  f("central", r.Central, Put::kUnlessEmpty);
  f("cursor", r.Cursor);
  f("cursor_run", r.CursorRun, Put::kUnlessEmpty);
};

constexpr auto sqlFields = [](auto& r, auto&& f) {
  f("instance", r.Instance);
  f("auth", r.Auth);
  f("user", r.User, Put::kUnlessEmpty);
  f("pass_enc", r.PassEnc, Put::kUnlessEmpty);
  f("databases", r.Databases, Put::kNullIfEmpty);
};

}  // namespace

// Versioned leaves the switch and shares the final return, which also covers a value outside the
// enum.
std::string_view EnumText(JobType t) {
  switch (t) {
    case JobType::Mirror: return "mirror";
    case JobType::Image: return "image";
    case JobType::Versioned: break;
  }
  return "versioned";
}

// The comparison is exact and reports nothing: "image" gives Image, but "Image" gives Versioned.
void EnumFromText(std::string_view text, JobType& out) {
  if (text == "mirror") out = JobType::Mirror;
  else if (text == "image") out = JobType::Image;
  else out = JobType::Versioned;
}

namespace {

// The nested members (sql, schedule, retention) are written here and read
// by Job::DecodeJSON itself.
constexpr auto jobFields = [](auto& r, auto&& f) {
  f("id", r.ID);
  f("name", r.Name);
  f("type", r.Type);
  f("sources", r.Sources, Put::kNullIfEmpty);
  f("excludes", r.Excludes, Put::kNullIfEmpty);
  f("sql", r.SQL, Put::kUnlessEmpty);
  f("dest", r.Dest);
  f("dest_vol", r.DestVol, Put::kUnlessEmpty);
  f("repo_sub", r.RepoSub);
  f("schedule", r.Sched);
  f("retention", r.Retention);
  f("keep_days", r.KeepDays);
  f("use_vss", r.UseVSS);
  f("compress", r.Compress);
  f("encrypt", r.Encrypt);
  f("pass_enc", r.PassEnc, Put::kUnlessEmpty);
  f("pre_cmd", r.PreCmd, Put::kUnlessEmpty);
  f("post_cmd", r.PostCmd, Put::kUnlessEmpty);
  f("pre_abort", r.PreAbort);
  f("retries", r.Retries);
  f("retry_min", r.RetryMin);
  f("email", r.Email);
  f("verify", r.Verify);
  f("enabled", r.Enabled);
  f("created", r.Created);
  f("managed", r.Managed, Put::kUnlessEmpty);
  f("image_keep", r.ImageKeep, Put::kUnlessEmpty);
  f("image_full_days", r.ImageFullDays, Put::kUnlessEmpty);
};

// The record lists and records are written here and read by
// Settings::DecodeJSON itself, after the plain members.
constexpr auto settingsFields = [](auto& r, auto&& f) {
  f("jobs", r.Jobs, Put::kNullIfEmpty);
  f("email", r.Email);
  f("network", r.Network, Put::kNullIfEmpty);
  f("console", r.Console);
  f("max_parallel", r.MaxParallel);
  f("catch_up", r.CatchUp);
  f("company", r.Company);
  f("central", r.Central);
  f("agent", r.Agent);
};

// One plain record: a JSON object whose members the field list reads.
template <class R, class Fields>
void decodeFields(R& rec, const Json& j, const char* what, std::vector<std::string>& errors, Fields&& fields) {
  if (notObject(j, what, errors)) return;
  LooseDecoder d(j);
  ReadFields(rec, d, fields);
  mergeErrors(errors, d);
}

}  // namespace

Json EmailSettings::ToJSON() const { return WriteFields(*this, emailFields); }
void EmailSettings::DecodeJSON(const Json& j, std::vector<std::string>& errors) {
  decodeFields(*this, j, "email settings", errors, emailFields);
}

Json NetCred::ToJSON() const { return WriteFields(*this, netCredFields); }
void NetCred::DecodeJSON(const Json& j, std::vector<std::string>& errors) {
  decodeFields(*this, j, "network credential", errors, netCredFields);
}

Json ConsoleAuth::ToJSON() const { return WriteFields(*this, consoleFields); }
void ConsoleAuth::DecodeJSON(const Json& j, std::vector<std::string>& errors) {
  decodeFields(*this, j, "console settings", errors, consoleFields);
}

Json CentralSettings::ToJSON() const { return WriteFields(*this, centralFields); }
void CentralSettings::DecodeJSON(const Json& j, std::vector<std::string>& errors) {
  decodeFields(*this, j, "central settings", errors, centralFields);
}

Json AgentSettings::ToJSON() const { return WriteFields(*this, agentFields); }
void AgentSettings::DecodeJSON(const Json& j, std::vector<std::string>& errors) {
  decodeFields(*this, j, "agent settings", errors, agentFields);
}

Json SQLOptions::ToJSON() const { return WriteFields(*this, sqlFields); }
void SQLOptions::DecodeJSON(const Json& j, std::vector<std::string>& errors) {
  decodeFields(*this, j, "SQL Server options", errors, sqlFields);
}

Json Job::ToJSON() const { return WriteFields(*this, jobFields); }

// Runs in two passes over the same object: the field list takes the plain members, then the nested
// ones are decoded here. Members absent from j keep the value the job already had.
void Job::DecodeJSON(const Json& j, std::vector<std::string>& errors) {
  if (notObject(j, "job", errors)) return;
  LooseDecoder d(j);
  ReadFields(*this, d, jobFields);
  mergeErrors(errors, d);

  if (const Json* m = d.Raw("sql")) {
    if (m->is_null()) {
      SQL.reset();
    } else {
      // Starts from the present options, so an object that names only some members changes just
      // those. The result is stored only if the value was an object; a number or a text adds an
      // error and leaves SQL as it was, even when it was absent.
      SQLOptions o = SQL.value_or(SQLOptions{});
      o.DecodeJSON(*m, errors);
      if (m->is_object()) SQL = std::move(o);
    }
  }
  decodeRecord(d, "schedule", Sched, errors);
  // A null retention is skipped without an error and leaves the current values in place.
  if (const Json* m = d.Raw("retention"); m && !notObject(*m, "retention", errors)) {
    LooseDecoder r(*m);
    ReadFields(Retention, r, repo::Retention::Fields);
    mergeErrors(errors, r);
  }
}

Job Job::FromJSON(const Json& j, std::vector<std::string>* errors) {
  Job job;
  std::vector<std::string> errs;
  job.DecodeJSON(j, errs);
  // Replaces what the caller's vector held, unlike DecodeJSON, which appends. The job is returned
  // even when there were errors, so a caller that passes no vector cannot tell a partly decoded
  // job from a full one.
  if (errors) *errors = std::move(errs);
  return job;
}

Json Settings::ToJSON() const { return WriteFields(*this, settingsFields); }

void Settings::DecodeJSON(const Json& j, std::vector<std::string>& errors) {
  if (notObject(j, "settings", errors)) return;
  LooseDecoder d(j);
  ReadFields(*this, d, settingsFields);
  mergeErrors(errors, d);
  // Lists are replaced whole, whereas the single records below are decoded over their present
  // values, so members missing from them survive.
  decodeRecordList(d, "jobs", Jobs, errors);
  decodeRecord(d, "email", Email, errors);
  decodeRecordList(d, "network", Network, errors);
  decodeRecord(d, "console", Console, errors);
  decodeRecord(d, "central", Central, errors);
  decodeRecord(d, "agent", Agent, errors);
}

// The pointer reaches into Jobs and is good only until that vector is changed or destroyed. In a
// copy from Store::Get it points at the copy, so changes through it do not reach the store.
Job* Settings::FindJob(std::string_view id) {
  for (auto& j : Jobs) {
    if (j.ID == id) return &j;
  }
  return nullptr;
}

const Job* Settings::FindJob(std::string_view id) const {
  // Casting const away is harmless here because the other overload only reads.
  return const_cast<Settings*>(this)->FindJob(id);
}

// ---- Job model -----------------------------------------------------------

namespace {
const char* const kNeedFullDest =
    "Please choose a full path for the backup location, like E:\\Backups or \\\\NAS\\Backup.";
}  // namespace

// Works in place from the first line on, so a job that is refused may already be partly
// normalised.
Status Job::Validate() {
  Name = TrimSpace(Name);
  Dest = TrimSpace(Dest);
  while (!Dest.empty() && (Dest.back() == '\\' || Dest.back() == '/')) Dest.pop_back();
  // Stripping the separators turns "E:\" into "E:", which Windows reads as the current folder of
  // that drive, so the root's backslash is put back.
  if (Dest.size() == 2 && Dest[1] == ':') Dest += '\\';
  if (Name.empty()) return Fail("Please enter a name for this backup.");
  // A relative destination would land in the service's working folder.
  if (!Dest.empty() && !winpath::IsFull(Dest)) return Fail(kNeedFullDest);

  // Branches only after the name and destination have been normalised; validateImage relies on
  // that and does not repeat it.
  if (Type == JobType::Image) return validateImage();

  std::vector<std::string> sources;
  std::vector<std::string> seen;  // lower-case forms
  for (const auto& raw : Sources) {
    std::string s = TrimSpace(raw);
    if (s.empty()) continue;
    if (s.size() == 2 && s[1] == ':') s += '\\';
    s = winpath::Clean(s);
    // Duplicates are found without regard to ASCII case, but the first spelling is kept: "C:\Data"
    // followed by "c:\data" leaves only "C:\Data".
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
  // Options without an instance name count as no SQL at all and are dropped, so they are not saved
  // with the job.
  if (SQL && SQL->Instance.empty()) SQL.reset();
  if (Dest.empty()) return Fail(destProblem("Please choose where to save the backup."));

  // Compared as full paths: "\tmp\src\bk" lies inside "C:\tmp\src".
  const std::string sysDrive = platform::systemDrive();
  std::string dest = ToLowerAscii(winpath::OnDrive(Dest, sysDrive));
  for (const auto& src : Sources) {
    std::string s = winpath::OnDrive(src, sysDrive);
    while (!s.empty() && s.back() == '\\') s.pop_back();
    s = ToLowerAscii(s);
    // The separator is part of the prefix so that "c:\data2" is not taken to lie inside "c:\data".
    // A drive root has lost its backslash by now: source "C:\" becomes "c:", and "c:\backups" is
    // refused because it starts with "c:\".
    if (dest == s || HasPrefix(dest, s + "\\") || HasPrefix(dest, s + "/")) {
      return Fail(destProblem("The backup location cannot be inside the folder being backed up (" + src +
                              "). Choose another drive or folder."));
    }
  }

  VW_TRY(Sched.Validate());

  // Applies only when the versioned job has no retention rule at all; a rule the user did set is
  // not topped up with the others.
  if (Type == JobType::Versioned && Retention.Empty()) {
    Retention.KeepLast = 14;
    Retention.KeepDaily = 14;
    Retention.KeepWeekly = 8;
    Retention.KeepMonthly = 12;
    Retention.KeepYearly = 0;
  }
  if (KeepDays < 1) KeepDays = 30;
  // Out-of-range values fall back to the default instead of the nearest limit: 11 becomes 3, not
  // 10. Zero is in range and stays.
  if (Retries < 0 || Retries > 10) Retries = 3;
  if (RetryMin < 5) RetryMin = 30;
  Email = normaliseEmailChoice(Email);
  return Ok();
}

Status Job::validateImage() {
  std::vector<std::string> drives;
  for (const auto& raw : Sources) {
    std::string s = ToUpperAscii(TrimSpace(raw));
    // Unlike in Validate, a blank entry is refused here instead of skipped, since it does not
    // start with a drive letter.
    if (!isDriveEntry(s)) {
      return Fail("A disk image backs up whole drives (like C:). " + quoteText(s) +
                  " is a folder \xE2\x80\x93 use a versioned backup for folders.");
    }
    // Reduces "C:", "C:\" and "c:/" to the same "C:\", so the duplicate test can compare the texts
    // directly.
    std::string root = s.substr(0, 2) + "\\";
    if (std::find(drives.begin(), drives.end(), root) == drives.end()) drives.push_back(root);
  }
  std::string sys = ToUpperAscii(platform::systemDrive()) + "\\";
  // The system drive is part of every image job: it is put first when the user left it out, and an
  // empty source list becomes just that drive.
  if (std::find(drives.begin(), drives.end(), sys) == drives.end()) drives.insert(drives.begin(), sys);
  Sources = std::move(drives);

  // These options are fixed for image jobs, whatever the request said.
  Excludes.clear();
  Encrypt = false;
  UseVSS = true;
  Compress = true;

  if (Dest.empty()) {
    return Fail(destProblem("Please choose where to save the disk image (an external drive or a NAS)."));
  }
  if (!HasPrefix(Dest, "\\\\")) {
    // "d:\Images" gives "D:" and is refused when the sources hold "D:\". The system drive was
    // added above, so a destination on that drive letter is refused even if the user never listed
    // it as a source.
    std::string drive = Dest.size() >= 2 && Dest[1] == ':' ? ToUpperAscii(Dest.substr(0, 2)) : "";
    for (const auto& d : Sources) {
      if (EqualFoldAscii(drive + "\\", d)) {
        return Fail(destProblem("The disk image cannot be saved on drive " + drive +
                                ", which is being imaged. Choose an external drive or a NAS."));
      }
    }
  }

  VW_TRY(Sched.Validate());

  // As with the retries, a value outside 1 to 20 becomes 2 rather than the nearest limit, so both
  // 0 and 25 give 2.
  if (ImageKeep < 1 || ImageKeep > 20) ImageKeep = 2;
  if (ImageFullDays < 1 || ImageFullDays > 365) ImageFullDays = 30;
  if (Retries < 0 || Retries > 10) Retries = 2;
  if (RetryMin < 5) RetryMin = 60;
  Email = normaliseEmailChoice(Email);
  return Ok();
}

std::string Job::RepoDir(std::string_view dest) const {
  std::string base = dest.empty() ? Dest : std::string(dest);
  // The stored subfolder may use forward slashes; they are turned round before joining so the path
  // has one kind of separator.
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
  // Held through the change and the whole save. The mutex is not recursive, so a change function
  // that called Get or Update on this store would lock it a second time.
  std::lock_guard<std::mutex> lk(mu_);
  Settings next = live_;
  VW_TRY(change(next));
  live_ = std::move(next);
  return saveLocked();
}

Status Store::saveLocked() {
  // Has to come before the dump, which would otherwise carry the unconverted values. It works on
  // live_ itself, so the next save finds them already converted.
  VW_TRY(upgradeStoredPasswords(live_));
  std::string data = DumpJSON(live_.ToJSON(), 2);

  auto& fs = platform::fs();
  // Lies beside the settings file, so the later rename stays on one volume and can replace the
  // file in a single step.
  std::string tmp = path_ + ".tmp";
  {
    auto f = fs.Create(tmp, platform::CreateMode::kTruncate, 0600);
    if (!f) return Fail(f.error());
    Status st = (*f)->Write(data);
    if (st) st = (*f)->Sync();  // on the disk before it can replace the old file
    // Closed even after a failed write, because the file could not be removed on Windows while
    // still open. An earlier error wins over the one from Close.
    Status closed = (*f)->Close();
    if (st && !closed) st = closed;
    if (!st) {
      (void)fs.Remove(tmp);
      return st;
    }
  }
  // Up to this point the old settings file is untouched, so any earlier failure leaves it as the
  // last good save.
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
  // The damaged bytes are set aside now because the next save will replace the file. A failed copy
  // does not stop the load.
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
  // Set without taking the mutex, since no one else holds this store yet.
  store->live_ = std::move(chosen);
  return store;
}

}  // namespace vw::engine

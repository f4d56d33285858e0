#include "console/jobs.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "base/text.h"
#include "base/version.h"
#include "base/winpath.h"
#include "console/auth.h"
#include "console/envelope.h"
#include "console/requests.h"
#include "engine/history.h"
#include "engine/jobstates.h"
#include "platform/drives.h"
#include "platform/fs.h"
#include "platform/winsys.h"
#include "repo/config.h"
#include "repo/friendly.h"
#include "repo/repo.h"

namespace vw::console {

namespace {

constexpr std::chrono::seconds kDestStale{20};
constexpr std::chrono::seconds kRecentTask{600};
constexpr int kFolderCandidates = 50;

// The job as the browser may see it: the stored passwords hidden.
engine::Job withoutPasswords(engine::Job j) {
  j.PassEnc.clear();
  if (j.SQL) j.SQL->PassEnc.clear();
  return j;
}

// Whether a repository, a mirror or disk-image chains live in dir.
bool folderTaken(const std::string& dir) {
  return repo::Exists(dir) || platform::IsDir(winpath::Join(dir, "Current")) ||
         platform::IsDir(winpath::Join(dir, "chains"));
}

// The one rule that keeps a job's folder apart from every other job's.
bool usedByJob(const engine::Settings& s, const engine::Job& job, std::string_view sub) {
  for (const auto& other : s.Jobs) {
    if (EqualFoldAscii(other.Dest, job.Dest) && EqualFoldAscii(other.RepoSub, sub)) return true;
  }
  return false;
}

const Error kErrFolderTaken = Error::Fixed("the backup folder was just taken by another job");

// True when dir holds this job's own backup and nothing else: a repository
// whose configuration names the job, or a mirror's two folders. Deleting a
// job's backup files removes no more than that.
bool ownBackupFolder(const engine::Job& job, const std::string& dir) {
  auto entries = platform::fs().ReadDir(dir);
  if (!entries) return false;
  std::vector<std::string_view> allowed;
  if (repo::Exists(dir)) {
    auto text = platform::ReadWholeFile(winpath::Join(dir, std::string(repo::kConfigFile)));
    if (!text) return false;
    auto cfg = repo::DecodeConfig(*text);
    if (!cfg || cfg->JobID != job.ID) return false;
    allowed = {repo::kConfigFile, "data", "points", "lock", "README.txt"};
  } else {
    allowed = {"Current", "Versions"};
  }
  for (const auto& e : *entries) {
    // Temporary files of an interrupted write belong to the folder too.
    if (HasPrefix(e.name, ".") && HasSuffix(e.name, ".tmp")) continue;
    if (std::none_of(allowed.begin(), allowed.end(), [&](std::string_view a) { return EqualFoldAscii(a, e.name); }))
      return false;
  }
  return true;
}

}  // namespace

JobRoutes::JobRoutes(engine::Manager& m, engine::Store& store, const Clock& clock,
                     std::function<std::string()> computerName)
    : m_(m), store_(store), clock_(clock), computerName_(std::move(computerName)) {}

JobRoutes::~JobRoutes() {
  std::unique_lock<std::mutex> lk(dest_->destMu);
  dest_->ended.wait_for(lk, kDestCheckWait, [&] { return dest_->running == 0; });
}

std::pair<bool, int64_t> JobRoutes::destStatus(const std::string& path) {
  Time now = clock_.Now();
  std::optional<destStat> entry;
  {
    std::lock_guard<std::mutex> lk(dest_->destMu);
    auto it = dest_->destOK.find(path);
    if (it != dest_->destOK.end()) entry = it->second;
  }
  if (!entry || now.Sub(entry->at) > kDestStale) {
    // Drive and share queries can take many seconds on a missing drive, so
    // the check runs on its own and the answer comes from the cache. One
    // check per path at a time: polls while it runs wait for its answer.
    bool start = false;
    {
      std::lock_guard<std::mutex> lk(dest_->destMu);
      start = dest_->checking.insert(path).second;
      if (start) dest_->running++;
    }
    if (start) {
      // The check keeps only the shared cache: it may outlive the server.
      std::thread([cache = dest_, path, now] {
        std::optional<destStat> st;
        try {
          st.emplace();
          st->ok = platform::IsDir(path);
          st->free = platform::diskSpace(path).free;
          st->at = now;
        } catch (...) {
          // The entry stays as it was; the next view tries again.
          st.reset();
        }
        std::lock_guard<std::mutex> lk(cache->destMu);
        if (st) cache->destOK[path] = *st;
        cache->checking.erase(path);
        cache->running--;
        cache->ended.notify_all();
      }).detach();
    }
  }
  if (!entry) return {true, -1};
  return {entry->ok, entry->free};
}

Json JobRoutes::views(const engine::Settings& s) {
  Time now = clock_.Now();
  Json out = Json::array();
  for (const auto& job : s.Jobs) {
    Json v = withoutPasswords(job).ToJSON();
    v["has_password"] = !job.PassEnc.empty();
    v["state"] = engine::JobStateToJSON(m_.jobStates().State(job.ID));
    if (job.Enabled) {
      if (auto next = job.Sched.NextSlot(now)) v["next_run"] = TimeToJSON(*next);
    }
    v["schedule_text"] = job.Sched.Describe();
    if (auto t = m_.taskTable().ActiveTask(job.ID)) {
      t->Log.clear();
      v["task"] = t->ToJSON();
    }
    v["size"] = m_.jobStates().Size(job.ID).value_or(0);
    auto [ok, free] = destStatus(job.Dest);
    v["dest_ok"] = ok;
    v["dest_free"] = free;
    v["repo_dir"] = job.RepoDir();
    out.push_back(std::move(v));
  }
  return out;
}

void JobRoutes::hDashboard(const httplib::Request&, httplib::Response& w) {
  engine::Settings s = store_.Get();
  Time now = clock_.Now();
  Json history = Json::array();
  for (const auto& rec : engine::ReadHistory("", 300)) history.push_back(rec.ToJSON());
  Json tasks = Json::array();
  for (auto& t : m_.taskTable().Tasks()) {
    if (t.Running || now.Sub(t.Finished) < kRecentTask) {
      t.Log.clear();
      tasks.push_back(t.ToJSON());
    }
  }
  Json out = Json::object();
  out["version"] = kVersion;
  out["computer"] = computerName_();
  out["system_drive"] = platform::systemDrive();
  out["os"] = platform::osName();
  out["server_os"] = platform::isServerOS();
  out["jobs"] = views(s);
  out["history"] = std::move(history);
  out["tasks"] = std::move(tasks);
  out["email_on"] = s.Email.Enabled;
  out["data_dir"] = platform::dataDir();
  out["now"] = TimeToJSON(now);
  writeJSON(w, out);
}

void JobRoutes::hJobGet(const httplib::Request& r, httplib::Response& w) {
  engine::Settings s = store_.Get();
  const engine::Job* job = s.FindJob(r.get_param_value("id"));
  if (!job) {
    writeErr(w, 404, "Backup job not found");
    return;
  }
  // Only the job itself and what the editor needs; the live facts keep
  // their empty values.
  Json v = withoutPasswords(*job).ToJSON();
  v["has_password"] = !job->PassEnc.empty();
  v["state"] = engine::JobStateToJSON(engine::JobState{});
  v["schedule_text"] = "";
  v["size"] = 0;
  v["dest_ok"] = false;
  v["dest_free"] = 0;
  v["repo_dir"] = job->RepoDir();
  writeJSON(w, Json{{"job", std::move(v)}, {"repo_exists", repo::Exists(job->RepoDir())}});
}

Result<std::string> JobRoutes::newRepoSub(const engine::Job& job, const engine::Settings& s) {
  std::string base = "Vaultwick/" + engine::FolderName(computerName_()) + "/" + engine::FolderName(job.Name);
  for (int n = 1; n <= kFolderCandidates; n++) {
    std::string sub = n == 1 ? base : base + " (" + std::to_string(n) + ")";
    if (usedByJob(s, job, sub)) continue;
    engine::Job probe = job;
    probe.RepoSub = sub;
    if (folderTaken(probe.RepoDir())) continue;
    return sub;
  }
  return Fail("There are too many backups named \"" + job.Name + "\" in " + job.Dest +
              ". Choose another name or backup location.");
}

namespace {

tl::unexpected<saveErr> refuse(int status, std::string message) {
  return tl::unexpected<saveErr>(saveErr{status, std::move(message)});
}

// The stored job that a save of id changes: the last one with that id.
std::optional<engine::Job> storedJob(const engine::Settings& s, const std::string& id) {
  std::optional<engine::Job> existing;
  if (id.empty()) return existing;
  for (const auto& j : s.Jobs) {
    if (j.ID == id) existing = j;
  }
  return existing;
}

// The SQL Server password: the one typed, else the stored job's.
tl::expected<void, saveErr> setSQLPassword(engine::Job& job, const std::string& typed,
                                           const std::optional<engine::Job>& existing) {
  if (!job.SQL) return {};
  if (!typed.empty()) {
    auto enc = platform::protect(typed);
    if (!enc) return refuse(400, enc.error().message());
    job.SQL->PassEnc = *enc;
  } else if (existing && existing->SQL) {
    job.SQL->PassEnc = existing->SQL->PassEnc;
  }
  return {};
}

// What an existing repository cannot change: its encryption and its type.
tl::expected<void, saveErr> checkRepoChanges(const engine::Job& job, const std::optional<engine::Job>& existing) {
  if (!existing || existing->Type != engine::JobType::Versioned || !repo::Exists(existing->RepoDir()) ||
      !EqualFoldAscii(job.Dest, existing->Dest)) {
    return {};
  }
  if (job.Encrypt != existing->Encrypt) {
    return refuse(400,
                  "Encryption cannot be switched on or off for an existing backup. Choose a "
                  "new backup location for that.");
  }
  if (job.Type != existing->Type) {
    return refuse(400,
                  "The backup type cannot be changed for an existing backup. Create a new job "
                  "instead.");
  }
  return {};
}

// A repository whose password a save changed, and its old password, so that
// a failed save can put the old one back.
struct passwordChange {
  std::unique_ptr<repo::Repo> repo;
  std::string oldPassword;
  void undo() {
    if (repo) (void)repo->ChangePassword(oldPassword);
  }
};

// The backup password of an encrypted job: the one typed (also set on the
// existing repository when it differs from the stored one), else the
// stored one. An unencrypted job keeps none.
tl::expected<passwordChange, saveErr> setBackupPassword(engine::Job& job, const std::string& typed,
                                                        const std::optional<engine::Job>& existing) {
  passwordChange change;
  if (!job.Encrypt) {
    job.PassEnc.clear();
    return change;
  }
  if (!typed.empty()) {
    if (typed.size() < kMinPasswordBytes) {
      return refuse(400, "The backup password must be at least 6 characters.");
    }
    auto enc = platform::protect(typed);
    if (!enc) return refuse(400, enc.error().message());
    if (existing && existing->Encrypt && !existing->PassEnc.empty() && repo::Exists(existing->RepoDir())) {
      auto stored = platform::unprotect(existing->PassEnc);
      if (!stored || *stored != typed) {
        auto opened = repo::Repo::Open(existing->RepoDir(), stored ? *stored : "");
        if (!opened) {
          return refuse(400, "Cannot change the password now: " + opened.error().message());
        }
        if (auto st = (*opened)->ChangePassword(typed); !st) {
          return refuse(400, "Cannot change the password: " + st.error().message());
        }
        change.repo = std::move(*opened);
        change.oldPassword = *stored;
      }
    }
    job.PassEnc = *enc;
  }
  if (job.PassEnc.empty()) {
    return refuse(400, "Please enter a password for the encrypted backup.");
  }
  return change;
}

}  // namespace

tl::expected<void, saveErr> JobRoutes::mergeStored(engine::Job& job, const std::optional<engine::Job>& existing,
                                                   bool destChanged, const engine::Settings& s) {
  if (existing) {
    job.ID = existing->ID;
    job.Created = existing->Created;
    job.RepoSub = existing->RepoSub;
    job.PassEnc = existing->PassEnc;
    if (destChanged) {
      // A new destination is a new backup folder: it must be free, as a
      // new job's is, or two jobs would share one repository.
      auto sub = newRepoSub(job, s);
      if (!sub) return refuse(400, sub.error().message());
      job.RepoSub = *sub;
    }
    if (!job.Managed) job.Enabled = existing->Enabled;
    return {};
  }
  if (!(job.Managed && !job.ID.empty())) {
    auto id = engine::newID();
    if (!id) return refuse(500, id.error().message());
    job.ID = *id;
  }
  job.Created = clock_.Now();
  if (!job.Managed) job.Enabled = true;
  auto sub = newRepoSub(job, s);
  if (!sub) return refuse(400, sub.error().message());
  job.RepoSub = *sub;
  return {};
}

tl::expected<std::string, saveErr> JobRoutes::saveJob(jobIn in) {
  engine::Job job = std::move(in.job);
  if (auto st = job.Validate(); !st) {
    const bool dest = Is(st.error(), engine::ErrJobDest);
    return tl::unexpected<saveErr>(saveErr{400, st.error().message(), dest ? "dest" : ""});
  }

  // Two saves of new jobs at once must not pick the same folder: the pick is
  // checked again under the store's lock and made anew when it was taken.
  for (int attempt = 0;; attempt++) {
    const engine::Settings s = store_.Get();
    const std::optional<engine::Job> existing = storedJob(s, job.ID);
    const bool destChanged = existing && !EqualFoldAscii(job.Dest, existing->Dest);

    if (auto ok = setSQLPassword(job, in.sqlPass, existing); !ok) return tl::unexpected(ok.error());
    if (auto ok = mergeStored(job, existing, destChanged, s); !ok) return tl::unexpected(ok.error());
    if (auto ok = checkRepoChanges(job, existing); !ok) return tl::unexpected(ok.error());
    auto change = setBackupPassword(job, in.password, existing);
    if (!change) return tl::unexpected(change.error());

    job.DestVol = HasPrefix(job.Dest, "\\\\") ? "" : platform::volumeSerialOf(job.Dest);

    bool raced = false;
    auto st = store_.Update([&](engine::Settings& live) -> Status {
      if ((!existing || destChanged) && usedByJob(live, job, job.RepoSub)) {
        raced = true;
        return Fail(kErrFolderTaken);
      }
      if (engine::Job* j = live.FindJob(job.ID)) {
        *j = job;
      } else {
        live.Jobs.push_back(job);
      }
      return Ok();
    });
    if (raced && attempt < 3) continue;
    if (!st) {
      // The settings keep the old password: so does the repository.
      change->undo();
      return refuse(500, "Cannot save: " + st.error().message());
    }
    return job.ID;
  }
}

Result<jobIn> decodeJobSave(const httplib::Request& r) {
  jobIn in;
  VW_ASSIGN(Json body, readBody(r));
  if (body.is_null()) return in;
  if (!body.is_object()) return Fail("the request is not an object");
  std::vector<std::string> errors;
  in.job.DecodeJSON(body, errors);
  // Passwords come only in the clear, to be protected here: a stored form
  // in a request would plant a password no one typed.
  in.job.PassEnc.clear();
  if (in.job.SQL) in.job.SQL->PassEnc.clear();
  LooseDecoder d(body);
  d.Get("password", in.password);
  d.Get("sql_pass", in.sqlPass);
  for (const auto& e : d.errors()) errors.push_back(e);
  if (!errors.empty()) return Fail(errors.front());
  return in;
}

void JobRoutes::hJobSave(const httplib::Request& r, httplib::Response& w) {
  auto decoded = decodeJobSave(r);
  if (!decoded) {
    writeErr(w, 400, "Bad request");
    return;
  }
  jobIn in = std::move(*decoded);
  engine::Settings s = store_.Get();
  if (const engine::Job* j = s.FindJob(in.job.ID); j && j->Managed) {
    writeErr(w, 403, "This backup is managed by the Vaultwick Central Console. Change it there.");
    return;
  }
  // The console never makes or edits a managed job.
  in.job.Managed = false;
  auto id = saveJob(std::move(in));
  if (!id) {
    if (id.error().field.empty()) {
      writeErr(w, id.error().status, id.error().message);
    } else {
      // The member that names the field goes beside the envelope's "error".
      writeJSON(w, Json{{"error", id.error().message}, {"field", id.error().field}});
      w.status = id.error().status;
    }
    return;
  }
  writeJSON(w, Json{{"id", *id}});
}

void JobRoutes::hJobDelete(const httplib::Request& r, httplib::Response& w) {
  std::string id;
  bool deleteData = false;
  (void)readJSON(r, [&](LooseDecoder& d) {
    d.Get("id", id);
    d.Get("delete_data", deleteData);
  });
  engine::Settings s = store_.Get();
  const engine::Job* found = s.FindJob(id);
  if (!found) {
    writeErr(w, 404, "Backup job not found");
    return;
  }
  engine::Job job = *found;
  if (job.Managed) {
    writeErr(w, 403, "This backup is managed by the Vaultwick Central Console. Remove it there.");
    return;
  }
  if (m_.taskTable().ActiveTask(id)) {
    writeErr(w, 409, "Stop the running backup first.");
    return;
  }
  auto st = store_.Update([&](engine::Settings& live) {
    std::erase_if(live.Jobs, [&](const engine::Job& j) { return j.ID == id; });
    return Ok();
  });
  if (!st) {
    writeErr(w, 500, "Cannot save: " + st.error().message());
    return;
  }
  std::string dir = job.RepoDir();
  std::string message = "Backup job deleted. The backup files are kept in " + dir;
  bool shared = std::any_of(s.Jobs.begin(), s.Jobs.end(), [&](const engine::Job& other) {
    return other.ID != job.ID && winpath::EqualFold(other.RepoDir(), dir);
  });
  const bool hasBackup = repo::Exists(dir) || platform::IsDir(winpath::Join(dir, "Current"));
  if (deleteData && hasBackup && (shared || !ownBackupFolder(job, dir))) {
    message += " (the folder holds more than this job's backup)";
  } else if (deleteData && hasBackup) {
    if (auto rm = platform::fs().RemoveAll(dir); !rm) {
      message = "Job deleted, but the backup files could not be removed: " +
                repo::FriendlyErr(rm.error());
    } else {
      message = "Backup job and its backup files deleted.";
    }
  }
  writeJSON(w, Json{{"message", message}});
}

}  // namespace vw::console

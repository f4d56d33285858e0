/*
 * Answers the restore pages: decodeRestore turns each request into one struct, the handler passes
 * the needed members to the manager, and the result goes back as JSON. A backup is named by a job
 * id or by the handle that hRestoreOpenExt returns, which later requests send back as "ext" inside
 * "src". hImageVersions stands apart: it finds the job in the settings itself, connects its
 * destination and asks the image code for the versions.
 */
#include "console/restore.h"

#include <algorithm>

#include "base/text.h"
#include "console/envelope.h"
#include "console/requests.h"
#include "engine/handoff.h"
#include "engine/network.h"
#include "engine/restore_orch.h"
#include "repo/browse.h"
#include "repo/errors.h"
#include "repo/point.h"

namespace vw::console {

namespace {

template <typename T>
Json listJSON(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(i.ToJSON());
  return out;
}

}  // namespace

restoreIn decodeRestore(const httplib::Request& r) {
  restoreIn in;
  // A member that does not decode stays empty; the orchestration then
  // names what is missing.
  (void)readJSON(r, [&](LooseDecoder& d) {
    // When "src" is missing or not an object, job and ext both stay empty, and the manager is
    // asked with two empty names.
    if (const Json* m = d.Raw("src"); m && m->is_object()) {
      LooseDecoder s(*m);
      s.Get("job", in.job);
      s.Get("ext", in.ext);
    }
    d.Get("point", in.point);
    d.Get("dir", in.dir);
    d.Get("q", in.q);
    d.Get("path", in.path);
    d.Get("paths", in.paths);
    d.Get("target", in.target);
    d.Get("conflict", in.conflict);
  });
  return in;
}

void RestoreRoutes::hRestorePoints(const httplib::Request& r, httplib::Response& w) {
  const restoreIn in = decodeRestore(r);
  auto list = m_.Points(in.job, in.ext);
  if (!list) {
    writeErr(w, 400, list.error().message());
    return;
  }
  auto points = list->Points;
  // Newest first, as a point sorts ahead when the other one started before it. The stable sort
  // keeps points with equal start times in the manager's order.
  std::stable_sort(points.begin(), points.end(), [](const repo::Summary& a, const repo::Summary& b) {
    return b.Started.Before(a.Started);
  });
  Json out = Json::array();
  // summaryJSON returns text, so it is parsed again to put an object into the array instead of a
  // quoted string.
  for (const auto& p : points) out.push_back(Json::parse(repo::summaryJSON(p)));
  writeJSON(w, Json{{"points", std::move(out)}, {"kind", list->Kind}});
}

void RestoreRoutes::hRestoreBrowse(const httplib::Request& r, httplib::Response& w) {
  const restoreIn in = decodeRestore(r);
  auto rp = m_.point(in.job, in.ext, in.point);
  if (!rp) {
    writeErr(w, 400, rp.error().message());
    return;
  }
  // The items and the original path are taken from the same loaded point and folder, so they
  // belong together.
  writeJSON(w, Json{{"items", listJSON(repo::Browse(*rp->Point, in.dir))},
                    {"orig", repo::OriginalPath(*rp->Point, in.dir)}});
}

void RestoreRoutes::hRestoreSearch(const httplib::Request& r, httplib::Response& w) {
  const restoreIn in = decodeRestore(r);
  auto rp = m_.point(in.job, in.ext, in.point);
  if (!rp) {
    writeErr(w, 400, rp.error().message());
    return;
  }
  writeJSON(w, Json{{"items", listJSON(repo::Search(*rp->Point, in.q, 500))}});
}

void RestoreRoutes::hRestoreVersions(const httplib::Request& r, httplib::Response& w) {
  const restoreIn in = decodeRestore(r);
  auto versions = m_.Versions(in.job, in.ext, in.path);
  if (!versions) {
    writeErr(w, 400, versions.error().message());
    return;
  }
  writeJSON(w, Json{{"versions", listJSON(*versions)}});
}

void RestoreRoutes::hRestoreStart(const httplib::Request& r, httplib::Response& w) {
  const restoreIn in = decodeRestore(r);
  // The reply carries the task and not the outcome of the restore. Of the members, the target
  // alone is trimmed; the paths go on as sent.
  auto task = m_.StartRestore(in.job, in.ext, in.point, TrimSpace(in.target), in.paths,
                               repo::ConflictModeFromText(in.conflict));
  if (!task) {
    writeErr(w, 400, task.error().message());
    return;
  }
  writeJSON(w, Json{{"task", *task}});
}

void RestoreRoutes::hRestoreOpenExt(const httplib::Request& r, httplib::Response& w) {
  std::string path, password;
  (void)readJSON(r, [&](LooseDecoder& d) {
    d.Get("path", path);
    d.Get("password", password);
  });
  auto opened = m_.OpenExternal(path, password);
  if (!opened) {
    // Only the exact text "Please log in." means the login to the front
    // end; these 401s make it ask for the backup's password.
    const Error& err = opened.error();
    // Both a missing and a wrong password give 401, so the user can try again; any other failure
    // is a plain 400.
    bool needPassword = Is(err, repo::ErrNeedPassword) || Is(err, repo::ErrWrongPassword);
    writeErr(w, needPassword ? 401 : 400, err.message());
    return;
  }
  const repo::Config& cfg = opened->Repo->Cfg();
  Json out = Json::object();
  out["handle"] = opened->ID;
  out["name"] = cfg.JobName;
  out["computer"] = cfg.Computer;
  out["dir"] = opened->Repo->Dir();
  out["encrypted"] = cfg.Enc.has_value();
  writeJSON(w, out);
}

void RestoreRoutes::hImageVersions(const httplib::Request& r, httplib::Response& w) {
  std::string id;
  (void)readJSON(r, [&](LooseDecoder& d) { d.Get("job", id); });
  // This local copy of the settings must live to the end of the method, because job points into
  // its Jobs list.
  const engine::Settings s = store_.Get();
  const engine::Job* job = nullptr;
  for (const auto& j : s.Jobs) {
    if (j.ID == id) {
      job = &j;
      break;
    }
  }
  // An unknown id and a job of another type get the same 404.
  if (!job || job->Type != engine::JobType::Image) {
    writeErr(w, 404, "Disk image job not found");
    return;
  }
  // Listing versions is not a run with a log, so the steps that the network and destination code
  // report are dropped.
  const engine::LogStep discard = [](std::string_view, std::string_view) {};
  // The network must be prepared before resolveDest looks for the destination. From here on there
  // is no early return: each branch writes its answer and falls through to the disconnect at the
  // end, which an added return would skip.
  engine::DisconnectStep disconnect = engine::prepareNetwork({job->Dest}, discard, s);
  auto dest = engine::resolveDest(*job, discard);
  auto impl = engine::imageJobs();
  if (!dest) {
    writeErr(w, 400, "The backup location is not available: " + job->Dest + ". Connect the drive / network.");
  } else if (!impl) {
    writeErr(w, 400, engine::kImageNotAvailable);
  } else {
    // The folder is built from the resolved destination, which need not be the text stored in the
    // job.
    const std::string dir = job->RepoDir(*dest);
    writeJSON(w, Json{{"versions", impl->Versions(dir)}, {"dir", dir}});
  }
  // This comes after Versions has read the folder, as the share may be gone afterwards. The step
  // can be empty, hence the test.
  if (disconnect) disconnect();
}

}  // namespace vw::console

// vwdrive: runs the repository's backup, restore and check on host folders
// from the command line, for the side-by-side benchmark (compare.py) and
// the kill-resilience test.
//
//   vwdrive backup  --repo DIR [--password P] [--compress] [--flush-per-file] [--no-flush] SRC...
//   vwdrive restore --repo DIR [--password P] --target DIR [--point NAME] [--no-flush]
//   vwdrive verify  --repo DIR [--password P] [--read-data]
//
// --no-flush makes every flush of a volume or folder a no-op: the run then
// measures everything but the wait for the disk (not durable; benchmarks
// only).
// backup creates the repository when DIR holds none and saves one restore
// point of the sources (labels as a job would give them). It takes no
// repository lock: the lock belongs to the job's backup run, not to the
// pass measured here. restore writes the whole point (the newest unless
// --point names one) below the target, replacing what is there. verify
// checks every point. Exit status 0 on success; otherwise 1 with the
// message on standard error (2 for a wrong command line).
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/winpath.h"
#include "platform/faultfs.h"
#include "platform/heap.h"
#include "platform/winsys.h"
#include "repo/backup.h"
#include "repo/friendly.h"
#include "repo/repo.h"
#include "repo/restore.h"
#include "repo/verify.h"

namespace {

using namespace vw;
using namespace vw::repo;

struct Args {
  std::string cmd;
  std::string repo;
  std::string password;
  std::string target;
  std::string point;
  bool compress = false;
  bool flushPerFile = false;  // no volume flush: each blob flushed on its own
  bool noFlush = false;       // flushes of volumes and folders do nothing
  bool readData = false;
  std::vector<std::string> sources;
};

int usage() {
  std::cerr << "usage:\n"
               "  vwdrive backup  --repo DIR [--password P] [--compress] [--flush-per-file] [--no-flush] SRC...\n"
               "  vwdrive restore --repo DIR [--password P] --target DIR [--point NAME] [--no-flush]\n"
               "  vwdrive verify  --repo DIR [--password P] [--read-data]\n";
  return 2;
}

int fail(const std::string& msg) {
  std::cerr << "vwdrive: " << msg << "\n";
  return 1;
}

// Host paths as the default machine reads them (a rooted path lies on C:),
// written with backslashes as a Windows user would type them.
std::string absolute(const std::string& p) {
  std::error_code ec;
  auto a = std::filesystem::absolute(p, ec);
  return winpath::FromSlash(ec ? p : a.lexically_normal().string());
}

// The facade with the flushes of volumes and folders turned into no-ops.
class NoFlushFS : public platform::FaultFS {
 public:
  Status SyncDir(const std::string&) override { return Ok(); }
  Status SyncFS(const std::string&) override { return Ok(); }
  // Folders hold their own handles, as the real facade's do.
  Result<std::unique_ptr<platform::Folder>> OpenFolder(const std::string& path) override {
    return platform::RealFileSystem().OpenFolder(path);
  }
};

std::mutex g_logMu;  // guards standard error for log lines of several threads
void logLine(const std::string& level, const std::string& msg) {
  std::lock_guard<std::mutex> lk(g_logMu);
  std::cerr << level << ": " << msg << "\n";
}

Result<std::unique_ptr<Repo>> openRepo(const Args& a, bool create) {
  if (!Exists(a.repo)) {
    if (!create) return Fail(ErrNotRepo);
    return Repo::Create(a.repo, a.password, platform::computerName(), "vwdrive", "vwdrive");
  }
  return Repo::Open(a.repo, a.password);
}

int backup(const Args& a) {
  if (a.sources.empty()) return usage();
  auto r = openRepo(a, true);
  if (!r) return fail(r.error().message());
  BackupOptions o;
  const auto labels = UniqueLabels(a.sources);
  for (size_t i = 0; i < a.sources.size(); ++i) o.Sources.push_back({a.sources[i], labels[i], ""});
  o.SkipPaths = {a.repo};
  o.Compress = a.compress;
  o.FlushPerFile = a.flushPerFile;
  o.Computer = platform::computerName();
  o.Job = "vwdrive";
  o.Log = logLine;
  auto s = (*r)->Backup(Context::Background(), std::move(o));
  if (!s) return fail(s.error().message());
  std::printf("%s %s: %lld files, %lld new, %lld changed, %lld removed, %lld skipped, "
              "%lld bytes read, %lld blocks (%lld bytes) stored\n",
              s->Name.c_str(), s->Status.c_str(), static_cast<long long>(s->Files),
              static_cast<long long>(s->NewFiles), static_cast<long long>(s->Changed),
              static_cast<long long>(s->Removed), static_cast<long long>(s->Skipped),
              static_cast<long long>(s->ReadBytes), static_cast<long long>(s->NewBlocks),
              static_cast<long long>(s->NewStored));
  return 0;
}

int restore(const Args& a) {
  if (a.target.empty()) return usage();
  auto r = openRepo(a, false);
  if (!r) return fail(r.error().message());
  std::string name = a.point;
  if (name.empty()) {
    auto l = (*r)->ListPoints();
    if (!l) return fail(l.error().message());
    if (l->empty()) return fail("no restore point");
    name = l->back().Name;
  }
  auto p = (*r)->LoadPoint(name);
  if (!p) return fail(p.error().message());
  RestoreOutcome out =
      Restore(**r, Context::Background(), *p, {.Target = a.target, .Mode = ConflictMode::kOverwrite, .Log = logLine});
  const RestoreResult& res = out.Result;
  std::printf("%s: %lld restored, %lld skipped, %lld failed, %lld bytes\n", name.c_str(),
              static_cast<long long>(res.Restored), static_cast<long long>(res.Skipped),
              static_cast<long long>(res.Failed), static_cast<long long>(res.Bytes));
  if (out.Err) return fail(out.Err->message());
  if (res.Failed > 0) return fail(std::to_string(res.Failed) + " file(s) could not be restored");
  return 0;
}

int verify(const Args& a) {
  auto r = openRepo(a, false);
  if (!r) return fail(r.error().message());
  VerifyOutcome out = Verify(**r, Context::Background(), {}, a.readData, nullptr);
  const VerifyResult& res = out.Result;
  std::printf("%lld points, %lld blocks, %lld missing, %lld damaged, %lld files\n",
              static_cast<long long>(res.Points), static_cast<long long>(res.Blocks),
              static_cast<long long>(res.Missing), static_cast<long long>(res.Damaged),
              static_cast<long long>(res.Files));
  for (const auto& f : res.BadFiles) std::printf("  %s\n", f.c_str());
  if (out.Err) return fail(out.Err->message());
  if (!res.OK()) return fail("backup data is damaged");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vw::platform::LimitHeaps();
  if (argc < 2) return usage();
  Args a;
  a.cmd = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--repo") {
      ok = value(a.repo);
    } else if (arg == "--password") {
      ok = value(a.password);
    } else if (arg == "--target") {
      ok = value(a.target);
    } else if (arg == "--point") {
      ok = value(a.point);
    } else if (arg == "--compress") {
      a.compress = true;
    } else if (arg == "--flush-per-file") {
      a.flushPerFile = true;
    } else if (arg == "--no-flush") {
      a.noFlush = true;
    } else if (arg == "--read-data") {
      a.readData = true;
    } else if (arg.rfind("--", 0) == 0) {
      ok = false;
    } else {
      a.sources.push_back(absolute(arg));
    }
    if (!ok) return usage();
  }
  if (a.repo.empty()) return usage();
  a.repo = absolute(a.repo);
  if (!a.target.empty()) a.target = absolute(a.target);
  static NoFlushFS noFlush;
  if (a.noFlush) platform::SetFileSystemForTest(&noFlush);
  if (a.cmd == "backup") return backup(a);
  if (a.cmd == "restore" && a.sources.empty()) return restore(a);
  if (a.cmd == "verify" && a.sources.empty()) return verify(a);
  return usage();
}

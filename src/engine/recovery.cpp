/*
 * Runs the making of a recovery medium as a background task and holds the one registered builder
 * behind a mutex. StartRecoveryBuild registers the task and returns its id, while a detached
 * thread goes through runBuild: take the heavy slot, let the builder work, then finish the task
 * with a status. Each way out of that thread, exceptions included, ends in finishTask, which a new
 * exit must keep up.
 */
#include "engine/recovery.h"

#include <mutex>
#include <thread>

#include "base/error.h"

namespace vw::engine {

const Error errRecoveryRunning = Error::Fixed("a recovery drive is already being made");

namespace {

std::mutex g_mediaMu;  // guards g_media
std::shared_ptr<RecoveryMedia> g_media;

// These lists pair JSON keys with members for WriteFields; a key is not always the member's name,
// as with URL and "adk_url".
constexpr auto adkFields = [](auto& r, auto&& f) {
  f("installed", r.Installed);
  f("winpe", r.WinPE);
  f("root", r.Root);
  f("adk_url", r.URL);
};

constexpr auto usbFields = [](auto& r, auto&& f) {
  f("letter", r.Letter);
  f("label", r.Label);
  f("size", r.Size);
  f("model", r.Model);
  f("disk", r.Disk);
  f("letters", r.Letters);
  f("used", r.Used);
  f("items", r.Items);
  f("count", r.Count);
  f("backup", r.Backup);
};

constexpr auto resultFields = [](auto& r, auto&& f) {
  f("iso", r.iso);
  f("usb", r.usb);
};

}  // namespace

Json ADKInfo::ToJSON() const { return WriteFields(*this, adkFields); }
Json USBDrive::ToJSON() const { return WriteFields(*this, usbFields); }
Json RecoveryResult::ToJSON() const { return WriteFields(*this, resultFields); }

void SetRecoveryMedia(std::shared_ptr<RecoveryMedia> impl) {
  std::lock_guard<std::mutex> lk(g_mediaMu);
  g_media = std::move(impl);
}

std::shared_ptr<RecoveryMedia> recoveryMedia() {
  std::lock_guard<std::mutex> lk(g_mediaMu);
  // Returns a copy of the pointer, so a builder in use stays alive even if another is registered
  // meanwhile.
  return g_media;
}

namespace {

void runBuild(Manager& m, const Context& ctx, const TaskRef& task, RecoveryMedia& media,
              const RecoveryRequest& req) {
  TaskTable& tasks = m.taskTable();
  const LogStep log = tasks.logStep(task);
  auto slot = m.acquireHeavy(ctx, kRecoveryJobName, log);
  if (!slot) {
    tasks.finishTask(task, kStatusCancelled, "Stopped.");
    return;
  }
  // Gives the slot back on every return below and also when Build throws, in which case it is free
  // before the catch in StartRecoveryBuild runs.
  struct Release {
    ReleaseStep step;
    ~Release() { step(); }
  } release{*slot};

  const StepFn step = [&](const std::string& msg) {
    // A fresh Progress carries only the phase text, so the other fields go back to their defaults
    // at each step.
    repo::Progress p;
    p.Phase = msg;
    tasks.setProgress(task, p);
    tasks.logTo(task, "info", msg);
  };
  auto built = media.Build(ctx, req, step, log);
  // Tested before the build's own result: once the context is stopped, the task counts as
  // cancelled whether Build returned an error or a medium.
  if (ctx.Err()) {
    tasks.finishTask(task, kStatusCancelled, "Stopped.");
    return;
  }
  if (!built) {
    tasks.logTo(task, "error", built.error().message());
    tasks.finishTask(task, kStatusError, built.error().message());
    return;
  }
  const std::string msg =
      !built->usb.empty()
          ? "Recovery USB ready on drive " + built->usb + ": \xE2\x80\x93 it is bootable. Keep it with the backup drive."
          : "Recovery ISO saved: " + built->iso;
  tasks.logTo(task, "info", msg);
  tasks.finishTask(task, kStatusOK, msg, built->ToJSON());
}

}  // namespace

Result<std::string> StartRecoveryBuild(const std::shared_ptr<Manager>& m, std::shared_ptr<RecoveryMedia> media,
                                       const RecoveryRequest& req) {
  VW_ASSIGN(NewTask nt, m->taskTable().startTask(kKindRecovery, kRecoveryJobID, kRecoveryJobName,
                                                 kRecoveryKey, errRecoveryRunning));
  // The thread is detached and nobody joins it, so it holds its own shared pointers to the manager
  // and the builder and a copy of the request.
  std::thread([m, media = std::move(media), nt, req] {
    try {
      runBuild(*m, nt.ctx, nt.task, *media, req);
    } catch (...) {
      m->taskTable().logTo(nt.task, "error", "Internal error: " + failureValue(std::current_exception()));
      m->taskTable().finishTask(nt.task, kStatusError, "Internal error");
    }
  }).detach();
  return nt.task->ID;
}

}  // namespace vw::engine

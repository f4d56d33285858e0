#include "engine/manager.h"

#include <algorithm>
#include <cstdlib>

#include "base/text.h"
#include "engine/crash.h"
#include "engine/history.h"
#include "platform/diagnostics.h"

namespace vw::engine {

const Error errAlreadyRunning = Error::Fixed("this backup is already running");

namespace {

constexpr auto kKeepFinished = std::chrono::hours(24);

}  // namespace

std::string failureValue(std::exception_ptr failure) {
  if (!failure) return "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::string type = platform::CurrentExceptionType();
    return type.empty() ? "unknown failure" : "exception of type " + type;
  }
}

Manager::Manager(std::shared_ptr<Store> store, Clock& clock)
    : store_(std::move(store)),
      clock_(clock),
      sem_([&] {
        int n = store_ ? store_->Get().MaxParallel : 1;
        return n >= 2 ? n : 1;
      }()),
      heavy_(1) {
  states_ = ReadStates();
  sizes_ = ReadSizes();
}

Manager::~Manager() {
  taskRoutines_.Wait();
  routines_.Wait();
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<Store> store, Clock& clock) {
  return std::make_shared<Manager>(std::move(store), clock);
}

// ---- Job states and sizes ---------------------------------------------

JobState Manager::State(std::string_view jobID) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = states_.find(std::string(jobID));
  return it == states_.end() ? JobState{} : it->second;
}

std::optional<int64_t> Manager::Size(std::string_view jobID) const {
  std::lock_guard<std::mutex> lk(mu_);
  return sizeLocked(jobID);
}

SizeTable Manager::Sizes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return sizes_;
}

JobState& Manager::stateLocked(const std::string& jobID) { return states_[jobID]; }

std::optional<int64_t> Manager::sizeLocked(std::string_view jobID) const {
  auto it = sizes_.find(std::string(jobID));
  if (it == sizes_.end()) return std::nullopt;
  return it->second;
}

void Manager::setSizeLocked(const std::string& jobID, int64_t bytes) { sizes_[jobID] = bytes; }

void Manager::saveStatesLocked() { (void)WriteStateFiles(states_, sizes_); }

// ---- Tasks ----------------------------------------------------------------

NewTask Manager::makeTask(std::string_view kind, std::string_view jobID, std::string_view jobName) {
  auto t = std::make_shared<engine::Task>();
  Time now = clock_.Now();
  auto id = newID();
  // Without the secure random source the task still needs a unique,
  // well-formed id: the clock's nanoseconds serve.
  if (id) {
    t->ID = *id;
  } else {
    uint64_t v = static_cast<uint64_t>(now.UnixNano());
    t->ID.assign(12, '0');
    for (int i = 11; i >= 0; --i, v >>= 4) t->ID[static_cast<size_t>(i)] = "0123456789abcdef"[v & 0xf];
  }
  t->Kind = std::string(kind);
  t->JobID = std::string(jobID);
  t->JobName = std::string(jobName);
  t->Started = now;
  t->Running = true;
  t->Status = kStatusRunning;
  // A task outlives the request that started it: its context descends from
  // no other.
  t->Ctx = Context();
  return NewTask{t, t->Ctx};
}

void Manager::registerLocked(const TaskRef& t) {
  tasks_[t->ID] = t;
  Time now = clock_.Now();
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    const auto& o = *it->second;
    if (!o.Running && now.Sub(o.Finished) > kKeepFinished) {
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

NewTask Manager::newTask(std::string_view kind, const Job* job) {
  return job ? newTask(kind, job->ID, job->Name) : newTask(kind, "", "");
}

NewTask Manager::newTask(std::string_view kind, std::string_view jobID, std::string_view jobName) {
  NewTask nt = makeTask(kind, jobID, jobName);
  runningStart(*nt.task);
  std::lock_guard<std::mutex> lk(mu_);
  registerLocked(nt.task);
  return nt;
}

Result<NewTask> Manager::startTask(std::string_view kind, std::string_view jobID,
                                   std::string_view jobName, const std::string& activeKey,
                                   const Error& busy,
                                   const std::function<void(const TaskRef&)>& thenLocked) {
  NewTask nt = makeTask(kind, jobID, jobName);
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (active_.count(activeKey)) return Fail(busy);
    // The marker is written before the task can be seen by anyone, so its
    // first log line always finds it. (Manager lock, then marker lock.)
    runningStart(*nt.task);
    registerLocked(nt.task);
    active_[activeKey] = nt.task->ID;
    if (thenLocked) thenLocked(nt.task);
  }
  return nt;
}

void Manager::logTo(const TaskRef& task, std::string_view level, std::string_view msg) {
  if (!task) return;
  std::lock_guard<std::mutex> lk(mu_);
  Time now = clock_.Now();
  auto& log = task->Log;
  log.push_back(LogLine{now, std::string(level), std::string(msg)});
  if (task->Running) runningLog(*task, now, level, msg);
  if (log.size() > kLogMax) {
    // Keep how the run began and how it is going now.
    log.erase(log.begin() + static_cast<std::ptrdiff_t>(kLogHead),
              log.end() - static_cast<std::ptrdiff_t>(kLogTail));
  }
}

LogStep Manager::logStep(const TaskRef& task) {
  return [this, task](std::string_view level, std::string_view msg) { logTo(task, level, msg); };
}

void Manager::setProgress(const TaskRef& task, const repo::Progress& p) {
  if (!task) return;
  std::lock_guard<std::mutex> lk(mu_);
  task->Progress = p;
}

void Manager::setStarted(const TaskRef& task, const Time& t) {
  if (!task) return;
  std::lock_guard<std::mutex> lk(mu_);
  task->Started = t;
}

void Manager::setJobName(const TaskRef& task, std::string_view name) {
  if (!task) return;
  std::lock_guard<std::mutex> lk(mu_);
  task->JobName = std::string(name);
}

void Manager::finishTask(const TaskRef& task, std::string_view status, std::string_view message,
                         std::optional<Json> result) {
  if (!task) return;
  runningEnd(*task);
  {
    std::lock_guard<std::mutex> lk(mu_);
    task->Running = false;
    task->Status = std::string(status);
    task->Message = std::string(message);
    task->Finished = clock_.Now();
    task->Result = std::move(result);
    // A key whose entry already names another task keeps it.
    for (auto it = active_.begin(); it != active_.end();) {
      if (it->second == task->ID) {
        it = active_.erase(it);
      } else {
        ++it;
      }
    }
  }
  taskEnded_.notify_all();
}

std::vector<engine::Task> Manager::Tasks() const {
  std::vector<engine::Task> out;
  {
    std::lock_guard<std::mutex> lk(mu_);
    out.reserve(tasks_.size());
    for (const auto& [id, t] : tasks_) {
      engine::Task c = *t;
      c.Log.clear();
      out.push_back(std::move(c));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const engine::Task& a, const engine::Task& b) { return b.Started.Before(a.Started); });
  return out;
}

std::optional<engine::Task> Manager::Task(std::string_view id) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return *it->second;
}

bool Manager::Cancel(std::string_view id) {
  Context ctx;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end() || !it->second->Running) return false;
    ctx = it->second->Ctx;
  }
  // Cancel callbacks (a child process being killed, a slot waiter woken)
  // run outside the manager's lock.
  ctx.Cancel();
  return true;
}

std::optional<engine::Task> Manager::ActiveTask(std::string_view jobID) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto a = active_.find(jobID);
  if (a == active_.end()) return std::nullopt;
  auto it = tasks_.find(a->second);
  if (it == tasks_.end()) return std::nullopt;
  return *it->second;
}

bool Manager::hasActiveLocked(std::string_view key) const { return active_.find(key) != active_.end(); }

void Manager::StopAll(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::vector<Context> running;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [id, t] : tasks_) {
      if (t->Running) running.push_back(t->Ctx);
    }
  }
  for (auto& c : running) c.Cancel();
  stopping_.Cancel();
  std::unique_lock<std::mutex> lk(mu_);
  auto anyRunning = [&] {
    return std::any_of(tasks_.begin(), tasks_.end(), [](const auto& kv) { return kv.second->Running; });
  };
  taskEnded_.wait_until(lk, until, [&] { return !anyRunning(); });
}

std::vector<LogLine> Manager::taskLog(const TaskRef& task) const {
  if (!task) return {};
  std::lock_guard<std::mutex> lk(mu_);
  return task->Log;
}

void Manager::recoverTask(const TaskRef& task, std::exception_ptr failure) {
  if (!task) return;
  const std::string msg = "Internal error: " + failureValue(failure);
  logTo(task, "error", msg);
  for (const auto& line : platform::StackLines()) {
    std::string l = TrimSpace(line);
    if (!l.empty()) logTo(task, "error", l);
  }

  RunRecord rec;
  std::vector<LogLine> log;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!task->Running) return;
    rec.ID = task->ID;
    rec.JobID = task->JobID;
    rec.JobName = task->JobName;
    rec.Kind = task->Kind;
    rec.Started = task->Started;
    log = task->Log;
  }
  rec.Trigger = "manual";
  rec.Finished = clock_.Now();
  rec.Status = kStatusError;
  rec.Message = msg;
  rec.DestFree = -1;
  // The history lock is never taken under the manager's lock.
  appendHistory(rec, log);
  finishTask(task, kStatusError, msg);
}

void Manager::runGuarded(const TaskRef& task, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    recoverTask(task, std::current_exception());
  }
}

// ---- Slots ------------------------------------------------------------------

Result<ReleaseStep> Manager::acquireSlot(const Context& ctx, const std::string& desc) {
  return sem_.Acquire(ctx, desc);
}

Result<ReleaseStep> Manager::acquireHeavy(const Context& ctx, const std::string& desc,
                                          const LogStep& log) {
  std::string holder;
  if (auto r = heavy_.TryAcquire(desc, &holder)) return *r;
  if (log) {
    log("info", "Waiting \xE2\x80\x93 another disk task is running (" + holder +
                    "). This starts by itself when it is finished.");
  }
  return heavy_.Acquire(ctx, desc);
}

}  // namespace vw::engine

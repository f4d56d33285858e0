/*
 * Keeps tasks from start to finish under one mutex: a task is built outside the lock, entered in
 * the task map and, when it must run alone, also under a key that maps to its id. Its routine then
 * reports through the handle, while readers get copies made under the lock. Cancelling only
 * signals the task's context; the task counts as running until its routine calls finishTask, which
 * frees the key and wakes a waiting StopAll.
 */
#include "engine/task_table.h"

#include <algorithm>

#include "engine/crash.h"

namespace vw::engine {

const Error errAlreadyRunning = Error::Fixed("this backup is already running");

namespace {

constexpr auto kKeepFinished = std::chrono::hours(24);

}  // namespace

NewTask TaskTable::makeTask(std::string_view kind, std::string_view jobID, std::string_view jobName) {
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
    // The low 48 bits fill the twelve digits from the right, so a value ending in 0x1a3 gives an
    // id ending in "1a3"; higher bits are dropped.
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

// The caller holds mu_. Old tasks are swept only here, so a finished one stays listed past its 24
// hours until the next task registers. A running task is kept whatever its age, and a swept one
// lives on while a handle to it exists.
void TaskTable::registerLocked(const TaskRef& t) {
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

NewTask TaskTable::newTask(std::string_view kind, const Job* job) {
  return job ? newTask(kind, job->ID, job->Name) : newTask(kind, "", "");
}

NewTask TaskTable::newTask(std::string_view kind, std::string_view jobID, std::string_view jobName) {
  NewTask nt = makeTask(kind, jobID, jobName);
  // No key has to be checked first, so the marker can be written before mu_ is taken; no other
  // thread can reach the task yet.
  runningStart(*nt.task);
  std::lock_guard<std::mutex> lk(mu_);
  registerLocked(nt.task);
  return nt;
}

Result<NewTask> TaskTable::startTask(std::string_view kind, std::string_view jobID, std::string_view jobName,
                                     const std::string& activeKey, const Error& busy,
                                     const std::function<void(const TaskRef&)>& thenLocked) {
  NewTask nt = makeTask(kind, jobID, jobName);
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Refusing before runningStart means that a refused start leaves no marker and no table entry.
    if (active_.count(activeKey)) return Fail(busy);
    // The marker is written before the task can be seen by anyone, so its
    // first log line always finds it. (Table lock, then marker lock.)
    runningStart(*nt.task);
    registerLocked(nt.task);
    active_[activeKey] = nt.task->ID;
    // mu_ is not recursive, so a callback that called one of the table's locking methods would
    // deadlock.
    if (thenLocked) thenLocked(nt.task);
  }
  return nt;
}

void TaskTable::logTo(const TaskRef& task, std::string_view level, std::string_view msg) {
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

LogStep TaskTable::logStep(const TaskRef& task) {
  return [this, task](std::string_view level, std::string_view msg) { logTo(task, level, msg); };
}

void TaskTable::setProgress(const TaskRef& task, const repo::Progress& p) {
  if (!task) return;
  std::lock_guard<std::mutex> lk(mu_);
  task->Progress = p;
}

void TaskTable::setStarted(const TaskRef& task, const Time& t) {
  if (!task) return;
  std::lock_guard<std::mutex> lk(mu_);
  task->Started = t;
}

void TaskTable::setJobName(const TaskRef& task, std::string_view name) {
  if (!task) return;
  std::lock_guard<std::mutex> lk(mu_);
  task->JobName = std::string(name);
}

void TaskTable::finishTask(const TaskRef& task, std::string_view status, std::string_view message,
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
      // The task does not hold its key, so entries are matched by task id; a task from newTask
      // matches none.
      if (it->second == task->ID) {
        it = active_.erase(it);
      } else {
        ++it;
      }
    }
  }
  taskEnded_.notify_all();
}

std::vector<engine::Task> TaskTable::Tasks() const {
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
  // The copies are sorted after the lock is released. Tasks with equal start times keep the map's
  // order, which is by id.
  std::stable_sort(out.begin(), out.end(),
                   [](const engine::Task& a, const engine::Task& b) { return b.Started.Before(a.Started); });
  return out;
}

std::optional<engine::Task> TaskTable::Task(std::string_view id) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return *it->second;
}

engine::Task TaskTable::Snapshot(const TaskRef& task) const {
  std::lock_guard<std::mutex> lk(mu_);
  // The handle must not be null here. It also serves for a task already swept from the table,
  // since no lookup by id is made.
  return *task;
}

bool TaskTable::Cancel(std::string_view id) {
  Context ctx;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end() || !it->second->Running) return false;
    ctx = it->second->Ctx;
  }
  // Cancel callbacks (a child process being killed, a slot waiter woken)
  // run outside the table's lock.
  ctx.Cancel();
  return true;
}

std::optional<engine::Task> TaskTable::ActiveTask(std::string_view key) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto a = active_.find(key);
  if (a == active_.end()) return std::nullopt;
  auto it = tasks_.find(a->second);
  if (it == tasks_.end()) return std::nullopt;
  return *it->second;
}

bool TaskTable::HasActive(std::string_view key) const {
  std::lock_guard<std::mutex> lk(mu_);
  return active_.find(key) != active_.end();
}

bool TaskTable::anyRunningLocked() const {
  return std::any_of(tasks_.begin(), tasks_.end(), [](const auto& kv) { return kv.second->Running; });
}

bool TaskTable::StopAll(std::chrono::milliseconds limit) {
  // The deadline is set before the cancelling, so time spent in cancel callbacks counts against
  // the limit.
  auto until = std::chrono::steady_clock::now() + limit;
  std::vector<Context> running;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [id, t] : tasks_) {
      if (t->Running) running.push_back(t->Ctx);
    }
  }
  for (auto& c : running) c.Cancel();
  std::unique_lock<std::mutex> lk(mu_);
  // The wait releases mu_ so that finishTask can take it. A task started after the contexts were
  // collected is not cancelled but still holds up the result.
  return taskEnded_.wait_until(lk, until, [&] { return !anyRunningLocked(); });
}

std::vector<LogLine> TaskTable::taskLog(const TaskRef& task) const {
  if (!task) return {};
  std::lock_guard<std::mutex> lk(mu_);
  return task->Log;
}

}  // namespace vw::engine

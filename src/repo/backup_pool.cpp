/*
 * Shares work among threads through two queues under one mutex: a bounded one of item numbers and
 * one of tasks that are posted and then awaited. Tasks go before new items, and a thread in Await
 * runs queued tasks itself, so waiting threads still move the work on.
 */
#include "repo/backup_pool.h"

namespace vw::repo {

void BackupPool::PushItem(size_t i) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return items_.size() < room_; });
  items_.push_back(i);
  cv_.notify_all();
}

void BackupPool::CloseItems() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

// Entered and left with lk held, but unlocked while the task runs; an exception is kept for Await
// to rethrow.
void BackupPool::runLocked(std::unique_lock<std::mutex>& lk) {
  Task* t = tasks_.front();
  tasks_.pop_front();
  lk.unlock();
  std::exception_ptr fault;
  try {
    t->Run();
  } catch (...) {
    fault = std::current_exception();
  }
  lk.lock();
  t->fault_ = fault;
  t->done_ = true;
  cv_.notify_all();
}

std::optional<size_t> BackupPool::NextItem() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      runLocked(lk);
      continue;
    }
    if (!items_.empty()) {
      const size_t i = items_.front();
      items_.pop_front();
      cv_.notify_all();  // room for the sender
      return i;
    }
    // A file between BeginFile and EndFile may still post tasks, so threads stay until owners_ is
    // 0.
    if (closed_ && owners_ == 0) return std::nullopt;
    cv_.wait(lk);
  }
}

void BackupPool::BeginFile() {
  std::lock_guard<std::mutex> lk(mu_);
  ++owners_;
}

void BackupPool::EndFile() {
  std::lock_guard<std::mutex> lk(mu_);
  if (--owners_ == 0) cv_.notify_all();
}

void BackupPool::Post(Task* t) {
  std::lock_guard<std::mutex> lk(mu_);
  t->done_ = false;
  t->fault_ = nullptr;
  tasks_.push_back(t);
  cv_.notify_all();
}

void BackupPool::Await(Task* t) {
  std::unique_lock<std::mutex> lk(mu_);
  while (!t->done_) {
    if (!tasks_.empty()) {
      runLocked(lk);
    } else {
      cv_.wait(lk);
    }
  }
  if (t->fault_) std::rethrow_exception(t->fault_);
}

}  // namespace vw::repo

// The worker threads of a backup pass, shared between whole files and the
// chunks of large files.
//
// The calling thread feeds item indexes into a queue with room for 64; each
// worker takes the next index and stores that file. A worker storing a
// large file hands the identification of its chunks (hashing, the look-up
// in the known set and on disk, and writing the new ones) to the pool as
// tasks, so that workers that
// are idle, or wait for their own chunks, take them: a file of several
// gigabytes at the end of a run keeps every worker busy instead of one.
// The number of threads never grows beyond the workers.
//
// Tasks run before new items are taken. A worker asking for the next item
// waits while none is queued and files with tasks are still being stored,
// and gets nothing once the queue is closed and empty and no such file is
// left.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

namespace vw::repo {

class BackupPool {
 public:
  // A unit of work handed to the pool; the poster keeps it alive until
  // Await returns for it, and may post it again after that.
  class Task {
   public:
    virtual ~Task() = default;
    virtual void Run() = 0;

   private:
    friend class BackupPool;
    bool done_ = false;
    std::exception_ptr fault_;  // what Run threw, rethrown by Await
  };

  explicit BackupPool(size_t room) : room_(room) {}

  // Sender: queues an item index, waiting while the queue is full.
  void PushItem(size_t i);
  // Sender: no more items.
  void CloseItems();

  // Worker: runs tasks as they come and returns the next item; nullopt
  // when the items are all taken and no file with tasks is left.
  std::optional<size_t> NextItem();

  // Owner of a large file: BeginFile before its first Post, EndFile after
  // its last Await.
  void BeginFile();
  void EndFile();
  // Hands a task to the pool.
  void Post(Task* t);
  // Waits until t has run, running queued tasks meanwhile; rethrows what
  // t's Run threw.
  void Await(Task* t);

 private:
  void runLocked(std::unique_lock<std::mutex>& lk);

  const size_t room_;
  std::mutex mu_;  // guards everything below and every Task's done_/fault_
  std::condition_variable cv_;  // items, tasks, task completions, room
  std::deque<size_t> items_;
  bool closed_ = false;
  std::deque<Task*> tasks_;
  int owners_ = 0;  // files whose tasks may still come
};

}  // namespace vw::repo

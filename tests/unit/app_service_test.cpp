// The service control handler: its statuses, its answers to the manager's
// requests and its bound on the body's stop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "app/winservice.h"

namespace vw::app {
namespace {

using namespace std::chrono_literals;
using platform::ControlRequest;
using platform::ServiceState;
using platform::ServiceStatus;

// Plays both roles of the service manager for Execute(). The test's thread uses Send() and
// Reports() while the handler's thread uses Next() and Report(), and one mutex and one condition
// variable serve both directions.
class FakeManager : public platform::ControlSource, public platform::StatusReporter {
 public:
  std::optional<ControlRequest> Next(std::chrono::milliseconds wait) override {
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate also covers a request sent before the wait began, and it ignores spurious
    // wakeups. No request in time gives nullopt.
    if (!cv_.wait_for(lk, wait, [&] { return !requests_.empty(); })) return std::nullopt;
    ControlRequest r{requests_.front(), {}};
    requests_.pop_front();
    return r;
  }
  void Report(const ServiceStatus& s) override {
    std::lock_guard<std::mutex> lk(mu_);
    reports_.push_back(s);
    // Waiters for requests and waiters for reports share cv_, so waking just one could wake the
    // wrong one.
    cv_.notify_all();
  }
  void Send(uint32_t control) {
    std::lock_guard<std::mutex> lk(mu_);
    requests_.push_back(control);
    cv_.notify_all();
  }
  // Waits until n statuses were reported.
  std::vector<ServiceStatus> Reports(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    // After 10 seconds this gives back whatever was reported, possibly fewer than n, so callers
    // check the size or the whole list.
    cv_.wait_for(lk, 10s, [&] { return reports_.size() >= n; });
    return reports_;
  }

 private:
  std::mutex mu_;  // guards requests_ and reports_
  std::condition_variable cv_;
  std::deque<uint32_t> requests_;
  std::vector<ServiceStatus> reports_;
};

std::vector<ServiceState> states(const std::vector<ServiceStatus>& r) {
  std::vector<ServiceState> out;
  for (const auto& s : r) out.push_back(s.state);
  return out;
}

TEST(ServiceHandler, InterrogateThenStopOfABodyThatOverrunsItsLimit) {
  FakeManager mgr;
  std::promise<void> release;
  // The body holds its own copy of this future, because it is still waiting on it when Execute()
  // returns.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> sawStop;
  svcHandler h;
  // The body does not end before release is set, so Execute() can return only by giving up after
  // this limit.
  h.bodyLimit = 200ms;
  h.run = [&sawStop, released](const Context& stop) {
    stop.Wait();
    sawStop.set_value();
    released.wait();  // needs longer than it is given
  };
  // Execute() blocks for the life of the service, so it needs a thread of its own while the test
  // sends requests.
  auto result = std::async(std::launch::async, [&] { return h.Execute(mgr, mgr); });
  auto reports = mgr.Reports(2);
  ASSERT_EQ(states(reports), (std::vector<ServiceState>{ServiceState::StartPending, ServiceState::Running}));
  EXPECT_EQ(reports[1].accepts, platform::SERVICE_ACCEPT_STOP | platform::SERVICE_ACCEPT_SHUTDOWN);

  mgr.Send(platform::SERVICE_CONTROL_INTERROGATE);
  reports = mgr.Reports(3);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2].state, ServiceState::Running);
  EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout) << "an interrogation ends nothing";

  mgr.Send(platform::SERVICE_CONTROL_STOP);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), 0u);
  // The zero wait demands that the stop had reached the body before Execute() returned.
  EXPECT_EQ(sawStop.get_future().wait_for(0s), std::future_status::ready);
  reports = mgr.Reports(4);
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[3].state, ServiceState::StopPending);
  EXPECT_EQ(reports[3].waitHintMs, 30000u);
  // Comes last: released earlier, the body would end within its limit and the overrun would go
  // untested.
  release.set_value();
}

TEST(ServiceHandler, ABodyThatEndsByItselfEndsTheServiceAtOnce) {
  FakeManager mgr;
  svcHandler h;
  h.run = [](const Context&) {};
  // No stop is sent, so the end of the body alone must bring Execute() back.
  EXPECT_EQ(h.Execute(mgr, mgr), 0u);
  EXPECT_EQ(states(mgr.Reports(2)), (std::vector<ServiceState>{ServiceState::StartPending, ServiceState::Running}));
}

}  // namespace
}  // namespace vw::app

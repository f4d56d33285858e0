/*
 * Checks that cancellation and deadlines pass from a context down to its descendants but not up,
 * and that both end a wait. WaitFor() tells the two outcomes apart: true when the context ended,
 * false when the time ran out first.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"

namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  vw::Context root;
  vw::Context child = root.WithCancel();
  vw::Context grandchild = child.WithCancel();
  child.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(vw::Is(*grandchild.Err(), vw::ErrCanceled));
  // A child made after the cancel must start out ended.
  vw::Context late = child.WithCancel();
  EXPECT_TRUE(late.Done());
}

TEST(Context, DeadlineEndsWaits) {
  vw::Context root;
  vw::Context c = root.WithTimeout(30ms);
  EXPECT_FALSE(c.Done());
  EXPECT_TRUE(c.WaitFor(5s));
  ASSERT_TRUE(c.Err());
  EXPECT_TRUE(vw::Is(*c.Err(), vw::ErrDeadlineExceeded));
  // A child cannot outlive its parent's deadline.
  vw::Context d = root.WithTimeout(20ms).WithTimeout(1h);
  d.Wait();
  EXPECT_TRUE(d.Done());
}

TEST(Context, CancelWakesWaiterAndRunsCallbacks) {
  vw::Context c = vw::Context().WithCancel();
  int called = 0;
  c.OnCancel([&] { ++called; });
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c.Cancel();
  });
  EXPECT_TRUE(c.WaitFor(10s));
  t.join();
  // The second cancel must not run the callback again.
  c.Cancel();
  EXPECT_EQ(called, 1);
  EXPECT_FALSE(vw::Context().WaitFor(1ms));
}

}  // namespace

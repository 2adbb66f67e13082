/*
 * Tests Context cancellation, deadlines, afterFunc callbacks and waitFd. Contexts form a tree:
 * ending a parent ends every child, and a child's deadline is the earlier of its own and its
 * parent's. Callbacks registered with afterFunc run when the context ends, or at once if it
 * already has, and waitFd returns either poll events or the context's error.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/fd.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancel] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withTimeout(parent, 1h);
  std::atomic<int> calls = 0;
  auto handle = child.afterFunc([&] { ++calls; });
  auto dropped = child.afterFunc([&] { calls += 100; });
  // stop on a callback that has not run returns true and keeps it from running, so calls reaches 1
  // rather than 101.
  EXPECT_TRUE(dropped.stop());
  EXPECT_FALSE(child.done());
  EXPECT_FALSE(child.err());
  cancel();
  EXPECT_TRUE(child.done());
  ASSERT_TRUE(child.err());
  // The child's 1 h timeout has not passed, so the inherited cause is cancellation, not a
  // deadline.
  EXPECT_TRUE(child.err()->is(errCanceled));
  EXPECT_EQ(child.err()->message(), "context canceled");
  // The callback has already run by the time cancel returns.
  EXPECT_EQ(calls, 1);
  // Registered after the end: runs at once.
  auto late = child.afterFunc([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  // A child of an ended parent is born ended.
  auto [grandchild, c3] = Context::withCancel(child);
  EXPECT_TRUE(grandchild.done());
}

TEST(ContextTest, DeadlineEndsWaitsAndFiresCallbacks) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
  auto [child, c2] = Context::withTimeout(ctx, 1h);
  ASSERT_TRUE(child.deadline());
  // The child's own 1 h deadline is later, so it carries the parent's 50 ms deadline instead.
  EXPECT_EQ(*child.deadline(), *ctx.deadline());
  std::atomic<bool> fired = false;
  auto h = ctx.afterFunc([&] { fired = true; });
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  UniqueFd r(pipefd[0]), w(pipefd[1]);
  // The pipe stays empty, so only the deadline ends the wait.
  auto res = waitFd(ctx, r.get(), POLLIN);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(errDeadlineExceeded));
  EXPECT_EQ(res.error().message(), "context deadline exceeded");
  // The callback may run on another thread, so the test polls for it for up to a second.
  for (int i = 0; i < 100 && !fired; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(child.err()->is(errDeadlineExceeded));
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiter) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  UniqueFd r(pipefd[0]), w(pipefd[1]);
  // Cancels from a second thread after 20 ms while the main thread blocks in waitFd.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto res = waitFd(ctx, r.get(), POLLIN);
  t.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(errCanceled));
  // A ready descriptor is reported while the context lives.
  auto [live, c2] = Context::withCancel(Context::background());
  // One byte makes the read end readable, so waitFd returns the poll events instead of an error.
  ASSERT_EQ(::write(w.get(), "x", 1), 1);
  auto ok = waitFd(live, r.get(), POLLIN);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok & POLLIN);
  // The background context has no wake descriptor, which shows as a negative value.
  EXPECT_TRUE(Context::background().wakeFd() < 0);
}

}  // namespace
}  // namespace tesk

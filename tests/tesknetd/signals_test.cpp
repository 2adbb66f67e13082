/*
 * Checks SignalWatcher: starting replaces the default SIGINT and SIGTERM dispositions, the first
 * such signal cancels the watcher's context with errCanceled, and later ones are absorbed.
 * Stopping or dropping the watcher restores default handling, and only one watcher may be active
 * at a time.
 */
#include "signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tesk::tesknetd {
namespace {

using namespace std::chrono_literals;

// Passing a null new action reads the current disposition without changing it.
bool handledByDefault(int sig) {
  struct sigaction sa {};
  EXPECT_EQ(::sigaction(sig, nullptr, &sa), 0);
  return sa.sa_handler == SIG_DFL;
}

bool waitDone(const Context& ctx) {
  // Polls every 10 ms for up to about 5 seconds, since cancellation arrives asynchronously.
  for (int i = 0; i < 500 && !ctx.done(); ++i) std::this_thread::sleep_for(10ms);
  return ctx.done();
}

TEST(SignalWatcherTest, FirstSignalCancelsLaterOnesAreAbsorbed) {
  for (const int sig : {SIGINT, SIGTERM}) {
    auto w = SignalWatcher::start();
    ASSERT_TRUE(w) << w.error().message();
    const Context ctx = (*w)->context();
    EXPECT_FALSE(ctx.done());
    EXPECT_FALSE(handledByDefault(SIGINT));
    EXPECT_FALSE(handledByDefault(SIGTERM));
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    ASSERT_TRUE(waitDone(ctx)) << sig;
    EXPECT_TRUE(ctx.err()->is(errCanceled));
    // Still watching: these must not end the test process.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    (*w)->stop();
    EXPECT_TRUE(handledByDefault(SIGINT));
    EXPECT_TRUE(handledByDefault(SIGTERM));
  }
}

TEST(SignalWatcherTest, StopWithoutSignalLeavesContextRunning) {
  auto w = SignalWatcher::start();
  ASSERT_TRUE(w);
  const Context ctx = (*w)->context();
  // One watcher at a time.
  auto second = SignalWatcher::start();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "signal watching is already active");
  // Dropping the watcher restores SIGTERM's default and frees the single slot, yet leaves the
  // context uncanceled, as the checks below expect.
  w->reset();
  EXPECT_FALSE(ctx.done());
  EXPECT_TRUE(handledByDefault(SIGTERM));
  auto again = SignalWatcher::start();
  EXPECT_TRUE(again);
}

// After the watching ends, SIGTERM kills again.
TEST(SignalWatcherTest, DefaultHandlingComesBack) {
  // Runs in a forked child so the final SIGTERM kills only the child; exit code 3 or 4 would mean
  // start failed or the signal did not kill.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    {
      auto w = SignalWatcher::start();
      if (!w) ::_exit(3);
      ::kill(::getpid(), SIGTERM);
      while (!(*w)->context().done()) ::usleep(1000);
    }
    ::kill(::getpid(), SIGTERM);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace tesk::tesknetd

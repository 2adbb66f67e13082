/*
 * Turns SIGINT and SIGTERM into cancellation of the watcher's context. The handler only writes to
 * an eventfd. A helper thread polls that eventfd and a second one written by stop(), and cancels
 * on the first signal. stop() undoes start() in reverse: restore the default handling, detach the
 * descriptor from the handler and wait for running handlers, wake and join the thread, then close
 * both descriptors.
 */
#include "signals.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace tesk::tesknetd {

namespace {

constexpr int watchedSignals[] = {SIGINT, SIGTERM};

// The handler's only shared state: lock-free atomics, safe in a handler.
std::atomic<int> handlerFd{-1};
std::atomic<int> handlersRunning{0};
std::atomic<bool> watcherActive{false};

// The count is raised before the descriptor is read, so stop(), which clears handlerFd and then
// waits for a count of zero, cannot close a descriptor that a handler is using. errno is restored
// for the interrupted code.
extern "C" void onSignal(int) {
  const int savedErrno = errno;
  handlersRunning.fetch_add(1);
  const int fd = handlerFd.load();
  if (fd >= 0) {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  handlersRunning.fetch_sub(1);
  errno = savedErrno;
}

void restoreDefaults() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  (void)sigemptyset(&sa.sa_mask);
  for (const int sig : watchedSignals) (void)::sigaction(sig, &sa, nullptr);
}

Result<UniqueFd> newEventFd() {
  // Non-blocking, so a write from the handler fails instead of blocking if the counter is full.
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return fail(Error::syscall("eventfd", errno));
  return fd;
}

}  // namespace

SignalWatcher::SignalWatcher(Context ctx, CancelFunc cancel, UniqueFd signalled, UniqueFd stopping)
    : ctx_(std::move(ctx)), cancel_(std::move(cancel)), signalled_(std::move(signalled)), stopping_(std::move(stopping)) {}

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::start() {
  // The exchange checks and claims the flag in one step; every later failure path must clear it
  // again.
  if (watcherActive.exchange(true)) return fail(Error("signal watching is already active"));
  auto signalled = newEventFd();
  auto stopping = signalled ? newEventFd() : Result<UniqueFd>(UniqueFd());
  if (!signalled || !stopping) {
    watcherActive = false;
    return fail(signalled ? stopping.error() : signalled.error());
  }
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::unique_ptr<SignalWatcher> w(
      new SignalWatcher(std::move(ctx), std::move(cancel), std::move(*signalled), std::move(*stopping)));
  // The handler gets its descriptor before any handler is installed.
  handlerFd = w->signalled_.get();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  (void)sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int sig : watchedSignals) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      const int err = errno;
      // Restores the defaults for any signal already installed and releases both descriptors; no
      // thread exists yet, so the join is skipped.
      w->stop();
      return fail(Error::syscall("sigaction", err));
    }
  }
  // The thread captures the raw descriptors and a copy of cancel rather than w; stop() joins it
  // before closing them.
  w->thread_ = std::thread([sig = w->signalled_.get(), stop = w->stopping_.get(), cancel = w->cancel_] {
    struct pollfd fds[2] = {{sig, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // A stop request or a poll error ends the thread without cancelling.
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      if (fds[0].revents & POLLIN) {
        cancel();
        return;  // later signals only count up the event counter
      }
    }
  });
  return w;
}

void SignalWatcher::stop() {
  if (stopped_) return;
  stopped_ = true;
  restoreDefaults();
  // No handler may still hold the descriptor once it is closed.
  handlerFd = -1;
  while (handlersRunning.load() != 0) std::this_thread::yield();
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stopping_.get(), &one, sizeof one);
    thread_.join();
  }
  signalled_.reset();
  stopping_.reset();
  // Cleared last, so a new watcher can start only once everything is released.
  watcherActive = false;
}

SignalWatcher::~SignalWatcher() { stop(); }

}  // namespace tesk::tesknetd

/*
 * Implements trees of cancellable contexts over a shared State guarded by its mutex. cancelState
 * ends a state once, wakes condition-variable and eventfd waiters, runs the registered callbacks
 * and recurses into children with the same reason. Deadlines are noticed when a context is
 * queried, or by a timer thread that afterFunc starts. waitFd and sleepFor poll the wake
 * descriptor and re-check err() after every wake.
 */
#include "base/context.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tesk {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> deadline;
  // Set only once, so the first reason to end wins.
  const ErrorKind* ended = nullptr;
  bool root = false;
  int efd = -1;
  std::vector<std::weak_ptr<State>> children;
  std::map<unsigned long, std::function<void()>> callbacks;
  unsigned long nextId = 1;
  std::thread timer;
  bool stopping = false;

  // The timer thread waits on cv through a raw pointer to this state, so it is woken with stopping
  // and joined before the members go away. If the last reference drops on the timer thread itself,
  // it cannot join itself and detaches.
  ~State() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    if (timer.joinable()) {
      if (timer.get_id() == std::this_thread::get_id()) {
        timer.detach();
      } else {
        timer.join();
      }
    }
    if (efd >= 0) (void)::close(efd);
  }
};

namespace {

using StatePtr = std::shared_ptr<Context::State>;

void cancelState(const StatePtr& s, const ErrorKind& why) {
  std::map<unsigned long, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::lock_guard lock(s->mu);
    if (s->ended || s->root) return;
    s->ended = &why;
    // Callbacks and children are taken out under the lock and run after it is released, so a
    // callback can call into this context without blocking on the mutex. Taking them out also
    // makes each callback run at most once.
    callbacks.swap(s->callbacks);
    children.swap(s->children);
    if (s->efd >= 0) {
      const uint64_t one = 1;
      (void)!::write(s->efd, &one, sizeof one);
    }
  }
  s->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  for (auto& w : children) {
    if (auto c = w.lock()) cancelState(c, why);
  }
}

// Marks a context whose deadline has passed as ended, so waiters and
// callbacks see it.
bool checkDeadline(const StatePtr& s) {
  bool expired = false;
  {
    std::lock_guard lock(s->mu);
    if (s->ended) return true;
    expired = s->deadline && Clock::now() >= *s->deadline;
  }
  if (expired) cancelState(s, errDeadlineExceeded);
  return expired;
}

void startTimerLocked(const StatePtr& s) {
  if (s->timer.joinable() || !s->deadline) return;
  std::weak_ptr<Context::State> weak = s;
  const auto when = *s->deadline;
  s->timer = std::thread([weak, when] {
    auto st = weak.lock();
    if (!st) return;
    Context::State* raw = st.get();
    // Dropping the strong reference keeps the thread from holding the state alive. The
    // destructor's stopping flag and join keep raw valid.
    st.reset();
    {
      std::unique_lock lock(raw->mu);
      raw->cv.wait_until(lock, when, [raw] { return raw->ended != nullptr || raw->stopping; });
      if (raw->ended || raw->stopping) return;
    }
    if (auto again = weak.lock()) checkDeadline(again);
  });
}

}  // namespace

Context Context::background() {
  static const auto root = [] {
    auto s = std::make_shared<State>();
    s->root = true;
    return s;
  }();
  return Context(root);
}

// time_point::max() means no deadline of its own, so the child only inherits the parent's.
std::pair<Context, CancelFunc> Context::withCancel(const Context& parent) { return withDeadline(parent, Clock::time_point::max()); }

std::pair<Context, CancelFunc> Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  auto child = std::make_shared<State>();
  const ErrorKind* parentEnded = nullptr;
  {
    std::lock_guard lock(parent.state_->mu);
    std::optional<Clock::time_point> d = parent.state_->deadline;
    // The earlier deadline wins. With a parent due in 10 s, asking for 5 s gives 5 s and asking
    // for 20 s keeps 10 s.
    if (deadline != Clock::time_point::max() && (!d || deadline < *d)) d = deadline;
    child->deadline = d;
    parentEnded = parent.state_->ended;
    // The root is never cancelled, so its children are not tracked.
    if (!parentEnded && !parent.state_->root) parent.state_->children.push_back(child);
  }
  if (parentEnded) cancelState(child, *parentEnded);
  return {Context(child), CancelFunc(child)};
}

std::pair<Context, CancelFunc> Context::withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

bool Context::done() const { return checkDeadline(state_); }

std::optional<Error> Context::err() const {
  if (!checkDeadline(state_)) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return Error::of(*state_->ended);
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

int Context::wakeFd() const {
  std::lock_guard lock(state_->mu);
  if (state_->root) return -1;
  if (state_->efd < 0) {
    // The count starts at 1 when the context has already ended, so poll reports it readable at
    // once.
    state_->efd = ::eventfd(state_->ended ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return state_->efd;
}

int Context::pollTimeoutMs() const {
  if (checkDeadline(state_)) return 0;
  std::lock_guard lock(state_->mu);
  if (!state_->deadline) return -1;
  const auto left = *state_->deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // Rounding up keeps poll from waking just before the deadline: 1.2 ms left gives 2. The clamp
  // keeps the value in an int.
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

AfterFuncHandle Context::afterFunc(std::function<void()> fn) const {
  // A deadline that has already passed makes fn run right away below instead of being registered.
  checkDeadline(state_);
  {
    std::lock_guard lock(state_->mu);
    if (state_->root) return AfterFuncHandle();
    if (!state_->ended) {
      const auto id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      // The timer lets a deadline end the context, and so run the callbacks, even when nobody
      // polls it.
      startTimerLocked(state_);
      return AfterFuncHandle(state_, id);
    }
  }
  // The context has already ended, so fn runs now on the calling thread, after the lock is
  // released.
  fn();
  return AfterFuncHandle();
}

void CancelFunc::operator()() const {
  if (auto s = state_.lock()) cancelState(s, errCanceled);
}

AfterFuncHandle::AfterFuncHandle(AfterFuncHandle&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }

AfterFuncHandle& AfterFuncHandle::operator=(AfterFuncHandle&& o) noexcept {
  if (this != &o) {
    stop();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

AfterFuncHandle::~AfterFuncHandle() { stop(); }

bool AfterFuncHandle::stop() {
  if (id_ == 0) return false;
  const auto id = id_;
  // Clearing the id first makes a second stop, or the destructor after it, do nothing.
  id_ = 0;
  auto s = state_.lock();
  if (!s) return false;
  std::lock_guard lock(s->mu);
  // This is false once cancelState has swapped the callback out to run it.
  return s->callbacks.erase(id) > 0;
}

Result<short> waitFd(const Context& ctx, int fd, short events) {
  for (;;) {
    if (auto e = ctx.err()) return fail(std::move(*e));
    pollfd fds[2] = {{fd, events, 0}, {ctx.wakeFd(), POLLIN, 0}};
    // On a timeout the deadline may have passed. The next err() check then ends the context
    // through checkDeadline.
    const int n = ::poll(fds, 2, ctx.pollTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::syscall("poll", errno));
    }
    // When only the wake descriptor fired, the loop goes back to err(), which reports why the
    // context ended.
    if (fds[0].revents) return fds[0].revents;
  }
}

Status sleepFor(const Context& ctx, Clock::duration d) {
  const auto until = Clock::now() + d;
  for (;;) {
    if (auto e = ctx.err()) return fail(std::move(*e));
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return {};
    int t = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    const int ct = ctx.pollTimeoutMs();
    // The sleep never runs past the context's deadline. The poll result is ignored because each
    // pass re-checks err() and the time left.
    if (ct >= 0 && ct < t) t = ct;
    pollfd p{ctx.wakeFd(), POLLIN, 0};
    (void)::poll(&p, 1, t);
  }
}

}  // namespace tesk

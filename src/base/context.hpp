// Cancellation contexts.
//
// A Context is a shared cancellation token with an optional deadline. It has
// ended when it (or a parent) was cancelled or its deadline passed; err() then
// says why. Blocking operations wait on it with waitFd() or by polling
// wakeFd() with pollTimeoutMs().
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"

namespace tesk {

inline constexpr ErrorKind errCanceled{"context canceled"};
inline constexpr ErrorKind errDeadlineExceeded{"context deadline exceeded"};

using Clock = std::chrono::steady_clock;

class CancelFunc;
class AfterFuncHandle;

class Context {
 public:
  // The root context: never ends.
  static Context background();
  static std::pair<Context, CancelFunc> withCancel(const Context& parent);
  static std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration timeout);

  bool done() const;
  // nullopt while running; errCanceled or errDeadlineExceeded once ended.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;
  // A descriptor that turns readable once the context is cancelled (by a
  // cancel call, a parent, or a deadline noticed by a registered callback).
  // Wait on it together with pollTimeoutMs().
  int wakeFd() const;
  // Milliseconds until the deadline, rounded up; -1 without a deadline; 0
  // once ended.
  int pollTimeoutMs() const;

  // Runs fn once, on some thread, when the context ends (also when it has
  // already ended). Dropping the handle unregisters fn if it has not run.
  [[nodiscard]] AfterFuncHandle afterFunc(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
  friend class CancelFunc;
  friend class AfterFuncHandle;
};

class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  explicit CancelFunc(std::weak_ptr<Context::State> s) : state_(std::move(s)) {}
  std::weak_ptr<Context::State> state_;
  friend class Context;
};

class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  AfterFuncHandle(AfterFuncHandle&&) noexcept;
  AfterFuncHandle& operator=(AfterFuncHandle&&) noexcept;
  ~AfterFuncHandle();
  // Unregisters; true when fn had not started and now never will.
  bool stop();

 private:
  AfterFuncHandle(std::weak_ptr<Context::State> s, unsigned long id) : state_(std::move(s)), id_(id) {}
  std::weak_ptr<Context::State> state_;
  unsigned long id_ = 0;
  friend class Context;
};

// Waits until fd reports one of events (POLLIN, POLLOUT...) or the context
// ends. Returns the poll revents, or the context's error.
Result<short> waitFd(const Context& ctx, int fd, short events);

// Sleeps for d or until the context ends (then returns its error).
Status sleepFor(const Context& ctx, Clock::duration d);

}  // namespace tesk

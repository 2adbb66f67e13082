// Turning SIGINT and SIGTERM into the cancellation of a context.
#pragma once

#include <memory>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"

namespace tesk::tesknetd {

// While it runs, the first SIGINT or SIGTERM cancels context(); later ones
// are absorbed. stop() (or destruction) restores the default handling of
// both signals. One watcher at a time per process.
class SignalWatcher {
 public:
  static Result<std::unique_ptr<SignalWatcher>> start();
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Derived from no other context; cancelled by the first signal.
  const Context& context() const noexcept { return ctx_; }
  // Ends the watching; runs once.
  void stop();

 private:
  SignalWatcher(Context ctx, CancelFunc cancel, UniqueFd signalled, UniqueFd stopping);

  Context ctx_;
  CancelFunc cancel_;
  UniqueFd signalled_;  // written by the handler
  UniqueFd stopping_;   // written by stop()
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace tesk::tesknetd

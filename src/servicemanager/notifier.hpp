// Readiness and stop reports to the service manager (the NOTIFY_SOCKET protocol).
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tesk::servicemanager {

class Notifier {
 public:
  // Sends "READY=1".
  Status Ready(const Context& ctx) const;
  // Sends "STOPPING=1".
  Status Stopping(const Context& ctx) const;

  // NOTIFY_SOCKET as given: "@name" for the abstract namespace, else an
  // absolute path; empty without a service manager (every report then
  // succeeds and sends nothing).
  std::string address;
};

// Takes the address from NOTIFY_SOCKET and removes the variable from the
// environment, so that no child process inherits it. Call before any other
// thread exists.
Result<Notifier> New();

Status validateAddress(std::string_view value);

// Sends state as one datagram, waiting at most 1 second beyond ctx.
Status send(const Notifier* n, const Context* ctx, std::string_view state);

}  // namespace tesk::servicemanager

// The request server as the daemon builds and runs it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/ip.hpp"
#include "base/log.hpp"
#include "socket/listener.hpp"

namespace tesk::tesknetd {

// The DNS side's settings, present only with --enable-dns.
struct DNSOptions {
  std::string InterfaceName;
  ip::AddrPort Resolver;
  std::string ResolvectlPath;
};

struct HelperSettings {
  uint32_t allowedUID = 0;
  std::string interfaceName;
  int mtu = 0;
  std::vector<ip::Prefix> allowList;
  std::optional<DNSOptions> dns;
};

class Helper {
 public:
  virtual ~Helper() = default;
  // Accepts and handles connections until ctx is cancelled (then returns the
  // cancellation) or accepting fails.
  virtual Error Serve(const Context& ctx, socket::Listener& listener) = 0;
};

// Builds the request server; its checks of the settings fail here, before
// any socket exists.
Result<std::unique_ptr<Helper>> newHelper(const HelperSettings& settings, log::Logger& logger);

}  // namespace tesk::tesknetd

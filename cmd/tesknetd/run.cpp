#include "run.hpp"

#include <unistd.h>

#include <climits>
#include <functional>
#include <vector>

#include "allowed_user.hpp"
#include "base/context.hpp"
#include "base/ip.hpp"
#include "json_logger.hpp"
#include "netadmin/overlay_frame.hpp"
#include "netadmin/server.hpp"
#include "options.hpp"
#include "servicemanager/notifier.hpp"
#include "signals.hpp"
#include "socket/listener.hpp"
#include "version/version.hpp"

namespace tesk::tesknetd {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t minDNSPort = 1024;
constexpr uint64_t maxDNSPort = 65535;
constexpr auto stoppingTimeout = 1s;

// A plain start-up line, for the time before the logger exists.
void complain(std::ostream& err, std::string_view text) {
  err << "tesknetd: " << text << '\n';
  err.flush();
}

// Actions that run when the scope ends, last installed first.
class ExitActions {
 public:
  ExitActions() = default;
  ExitActions(const ExitActions&) = delete;
  ExitActions& operator=(const ExitActions&) = delete;
  ~ExitActions() {
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) (*it)();
  }
  void add(std::function<void()> action) { actions_.push_back(std::move(action)); }

 private:
  std::vector<std::function<void()>> actions_;
};

// The MTU as the server's integer; out-of-range values stay out of range.
int mtuValue(int64_t mtu) {
  if (mtu > INT_MAX) return INT_MAX;
  if (mtu < INT_MIN) return INT_MIN;
  return static_cast<int>(mtu);
}

// Steps 7.1 and 7.2: the resolver's address must be written canonically and
// must not be an IPv4-mapped IPv6 address; the port must be unprivileged.
std::optional<std::string> checkDNSOptions(const Options& o, netadmin::DNSOptions& dns) {
  const auto addr = ip::Addr::parse(o.dnsAddress);
  if (!addr || addr->toString() != o.dnsAddress || addr->is4In6()) return "--dns-address must be canonical";
  if (o.dnsPort < minDNSPort || o.dnsPort > maxDNSPort) return "--dns-port must be between 1024 and 65535";
  dns.InterfaceName = o.dnsInterface;
  dns.Resolver = ip::AddrPort(*addr, static_cast<uint16_t>(o.dnsPort));
  dns.ResolvectlPath = o.resolvectlPath;
  return std::nullopt;
}

// What steps 5 to 7 settle for the server.
struct serverSettings {
  uint32_t allowedUID = 0;
  std::vector<ip::Prefix> allowList;
  std::optional<netadmin::DNSOptions> dns;
};

// Steps 9 to 15: from the notifier to the end of serving.
int serve(const Options& o, const serverSettings& settings, log::Logger& logger) {
  auto notifier = servicemanager::New();
  if (!notifier) {
    logger.error("creating service-manager notifier failed", {{"error", notifier.error()}});
    return exitFailure;
  }
  auto server = netadmin::NewServer(settings.allowedUID, o.interfaceName, mtuValue(o.mtu), settings.allowList,
                                    settings.dns, logger);
  if (!server) {
    logger.error("creating privileged helper failed", {{"error", server.error()}});
    return exitFailure;
  }
  auto listener = socket::ListenPacket(o.socket);
  if (!listener) {
    logger.error("opening privileged helper socket failed", {{"error", listener.error()}});
    return exitFailure;
  }
  // Everything the exit actions use outlives them.
  std::unique_ptr<SignalWatcher> watcher;
  ExitActions exits;
  exits.add([&] {
    if (auto closed = (*listener)->Close(); !closed) {
      logger.debug("closing helper socket failed", {{"error", closed.error()}});
    }
  });

  auto started = SignalWatcher::start();
  if (!started) {
    logger.error("watching signals failed", {{"error", started.error()}});
    return exitFailure;
  }
  watcher = std::move(*started);
  exits.add([&] { watcher->stop(); });
  const Context& signalled = watcher->context();

  if (auto ready = notifier->Ready(signalled); !ready) {
    logger.error("reporting service readiness failed", {{"error", ready.error()}});
    return exitFailure;
  }
  exits.add([&] {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), stoppingTimeout);
    if (auto stopping = notifier->Stopping(ctx); !stopping) {
      logger.warn("reporting service shutdown failed", {{"error", stopping.error()}});
    }
    cancel();
  });

  logger.info("tesknetd started",
              {{"socket", o.socket}, {"interface", o.interfaceName}, {"mtu", o.mtu}, {"dns_enabled", o.enableDNS}});
  const Error stopped = (*server)->Serve(signalled, **listener);
  if (!stopped.is(errCanceled)) {
    logger.error("tesknetd stopped unexpectedly", {{"error", stopped}});
    return exitFailure;
  }
  logger.info("tesknetd stopped");
  return exitOK;
}

}  // namespace

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  // 1. Options; the parser has printed its message and the usage.
  auto parsed = parseCommandLine(args, err);
  if (!parsed) return exitUsage;
  const Options& o = parsed->options;

  // 2.
  if (!parsed->positional.empty()) {
    complain(err, "positional arguments are not supported");
    return exitUsage;
  }

  // 3. Before the root check: anyone may ask for the version.
  if (o.version) {
    out << version::String() << '\n';
    out.flush();
    return exitOK;
  }

  // 4.
  if (::geteuid() != 0) {
    complain(err, "root privileges are required");
    return exitFailure;
  }

  // 5.
  serverSettings settings;
  auto uid = resolveAllowedUID(o.allowUID.given(), o.allowUID.uid(), o.allowUser, lookupLocalUser);
  if (!uid) {
    complain(err, uid.error().message());
    return exitUsage;
  }
  settings.allowedUID = *uid;

  // 6.
  settings.allowList = o.allowPrefix.prefixes();
  if (settings.allowList.empty()) settings.allowList = netadmin::SafeOverlayFrame();

  // 7. The DNS options are looked at only when DNS support is on.
  if (o.enableDNS) {
    netadmin::DNSOptions dns;
    if (auto refused = checkDNSOptions(o, dns)) {
      complain(err, *refused);
      return exitUsage;
    }
    settings.dns = std::move(dns);
  }

  // 8.
  JSONLogger logger(err, log::Level::Info);
  return serve(o, settings, logger);
}

}  // namespace tesk::tesknetd

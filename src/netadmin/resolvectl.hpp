// The host resolver's per-link settings, through the resolvectl tool.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "netadmin/types.hpp"

namespace tesk::netadmin {

// Runs a program and gives back what it printed with how the run ended.
class commandRunner {
 public:
  virtual ~commandRunner() = default;
  virtual ProcessOutput Run(const Context& ctx, const std::string& path, const std::vector<std::string>& args) = 0;
};

// Runs a real child: no shell, no search path, the daemon's environment, the
// null device as input, standard output and standard error in one buffer in
// the order written, killed when the context ends.
class execRunner final : public commandRunner {
 public:
  ProcessOutput Run(const Context& ctx, const std::string& path, const std::vector<std::string>& args) override;
};

// Points systemd-resolved at the overlay's resolver for one link, and reverts it.
class resolvectlConfigurator final : public dnsConfigurator {
 public:
  resolvectlConfigurator(std::string path, std::shared_ptr<commandRunner> runner)
      : path(std::move(path)), runner(std::move(runner)) {}

  // Sets the link's DNS server, domains, default-route flag, and turns LLMNR
  // and multicast DNS off; on the first failure reverts the link.
  Status Apply(const Context& ctx, const DNSConfig& config) override;
  // Reverts the link to the resolver's defaults.
  Status Reset(const Context& ctx, const DNSEndpoint& endpoint) override;

  // One resolvectl run; a failure carries the subcommand and the trimmed
  // start of what the tool printed.
  ProcessOutput run(const Context& ctx, const std::vector<std::string>& args) const;

  std::string path;
  std::shared_ptr<commandRunner> runner;
};

// A configurator for the binary at path, which must be absolute, canonical,
// and a regular file owned by root and writable by nobody else.
Result<std::unique_ptr<resolvectlConfigurator>> newResolvectlConfigurator(const std::string& path);

// Success for success; otherwise "<action>: <error>".
Status wrapCommandError(std::string_view action, const Status& err);

}  // namespace tesk::netadmin

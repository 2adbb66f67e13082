/*
 * Drives resolvectl to configure and revert the resolver settings of one link.
 * newResolvectlConfigurator vets the binary before any use. Apply runs a fixed sequence of
 * subcommands through the runner and, at the first failure, reverts the link and joins both
 * errors, while Reset only reverts. run adds the subcommand and the tool's trimmed output to each
 * failure.
 */
#include "netadmin/resolvectl.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/path.hpp"

namespace tesk::netadmin {

namespace {

// Output kept in an error message.
constexpr size_t kMaxErrorOutput = 512;

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(space);
  // Output made only of white space yields an empty view, so nothing is appended to the error.
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(space);
  return s.substr(first, last - first + 1);
}

Error notInitialized() { return Error("netadmin: resolvectl configurator is not initialized"); }

}  // namespace

ProcessOutput execRunner::Run(const Context& ctx, const std::string& path, const std::vector<std::string>& args) {
  return runProcessOutput(ctx, path, args, StderrMode::SameAsStdout);
}

Result<std::unique_ptr<resolvectlConfigurator>> newResolvectlConfigurator(const std::string& path) {
  // The path must be absolute and equal to its cleaned form, so a path such as
  // /usr/bin/../bin/resolvectl is refused.
  if (path.empty() || path.front() != '/' || cleanPath(path) != path) {
    return fail(Error("netadmin: resolvectl path must be absolute and canonical"));
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails the regular-file test below.
  if (::lstat(path.c_str(), &st) != 0) {
    return fail(errorf("netadmin: inspecting resolvectl: %w", Error::path("lstat", path, errno)));
  }
  // Mode bits 0022 are group and other write; either one, a non-regular file or a non-root owner
  // refuses the binary.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0022) != 0 || st.st_uid != 0) {
    return fail(Error("netadmin: resolvectl must be a root-owned non-writable regular file"));
  }
  return std::make_unique<resolvectlConfigurator>(path, std::make_shared<execRunner>());
}

Status wrapCommandError(std::string_view action, const Status& err) {
  if (err) return {};
  return fail(errorf("%s: %w", action, err.error()));
}

ProcessOutput resolvectlConfigurator::run(const Context& ctx, const std::vector<std::string>& args) const {
  ProcessOutput out = runner->Run(ctx, path, args);
  if (out.status) return out;
  const std::string text(out.bytes.begin(), out.bytes.end());
  // The cut is by bytes and may split a character.
  const std::string_view cut = trimSpace(text).substr(0, kMaxErrorOutput);
  // The first argument is the subcommand, such as "dns" or "revert", and names the step in the
  // message.
  const std::string subcommand = args.empty() ? std::string() : args.front();
  Error cause = std::move(out.status).error();
  if (!cut.empty()) {
    out.status = fail(errorf("running resolvectl %s: %w: %s", subcommand, cause, cut));
  } else {
    out.status = fail(errorf("running resolvectl %s: %w", subcommand, cause));
  }
  return out;
}

Status resolvectlConfigurator::Apply(const Context& ctx, const DNSConfig& config) {
  if (!runner) return fail(notInitialized());
  // The context is checked once up front, so an already cancelled request runs no command at all.
  if (auto e = ctx.err()) return fail(std::move(*e));

  const std::string& link = config.Endpoint.InterfaceName;
  std::vector<std::string> domain = {"domain", link};
  for (const auto& d : config.SearchDomains) domain.push_back(d);
  // A leading "~" marks a domain as routing-only for the link, as opposed to a search domain.
  for (const auto& d : config.RouteDomains) domain.push_back("~" + d);

  const std::vector<std::string> commands[] = {
      {"dns", link, config.Endpoint.Resolver.toString()},
      std::move(domain),
      {"default-route", link, config.DefaultRoute ? "true" : "false"},
      {"llmnr", link, "no"},
      {"mdns", link, "no"},
  };
  for (const auto& args : commands) {
    ProcessOutput out = run(ctx, args);
    if (out.status) continue;
    std::vector<Error> errors;
    errors.push_back(std::move(out.status).error());
    // The revert runs under the same context as the failed step, so it has only the time left of
    // the handler's timeout.
    Status rollback = wrapCommandError("rolling back resolved link", run(ctx, {"revert", link}).status);
    if (!rollback) errors.push_back(std::move(rollback).error());
    return fail(*Error::join(std::move(errors)));
  }
  return {};
}

Status resolvectlConfigurator::Reset(const Context& ctx, const DNSEndpoint& endpoint) {
  if (!runner) return fail(notInitialized());
  return run(ctx, {"revert", endpoint.InterfaceName}).status;
}

}  // namespace tesk::netadmin

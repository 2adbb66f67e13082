// The command line of teskcred:
//
//   teskcred [provision|rotate|finalize|commit|recover]
//
// One command word (none means provision) runs the matching operation of the
// host credential under a 60-second deadline. finalize, commit and recover
// run only while teskd.service is stopped. Nothing is printed on success; a
// failure prints "teskcred: <command> failed" and exits with 1, never with
// its cause; a rejected command line prints the usage line and exits with 2.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tesk::teskcred {

inline constexpr std::chrono::seconds commandTimeout{60};
inline constexpr std::string_view systemctlPath = "/usr/bin/systemctl";
inline constexpr std::string_view daemonUnit = "teskd.service";
inline constexpr std::size_t maxStateReport = 32;
inline constexpr std::string_view stateDirectory = "/var/lib/teskd";

using Operation = std::function<Status(const Context& ctx)>;

// Runs the command line (the arguments after the program's name) and returns
// the exit code. timeout is the command's deadline; the program uses 60
// seconds, tests shorter ones.
int run(std::span<const std::string> args, std::ostream& err, Clock::duration timeout = commandTimeout);
void printUsage(std::ostream& err);

// Runs op only when the overlay daemon is stopped.
Status runOffline(const Context& ctx, const Operation& op);
// Asks systemctl for the state of teskd.service.
Status requireDaemonStopped(const Context& ctx);
// Whether a state report (white space around it ignored) means stopped.
bool isDaemonStopped(std::string_view report);

// Proves that every identity record under /var/lib/teskd opens with
// activeKey alone and is current. Keeps no reference to the key.
Status verifyIdentities(const Context& ctx, std::span<const std::uint8_t> activeKey);

}  // namespace tesk::teskcred

// The daemon's options.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "flags.hpp"

namespace tesk::tesknetd {

// The repeatable allow-prefix option: every occurrence appends one prefix,
// exactly as written (no masking, order and duplicates kept).
class prefixList final : public FlagValue {
 public:
  // Parses "address/length" and appends it; 'invalid prefix "<text>": ...'
  // on failure.
  Status set(std::string_view text) override;
  // The canonical text of each element, joined with ",".
  std::string string() const override;

  const std::vector<ip::Prefix>& prefixes() const noexcept { return prefixes_; }

 private:
  std::vector<ip::Prefix> prefixes_;
};

// The allow-uid option: a decimal uid of at most 32 bits, given at most once.
class uidValue final : public FlagValue {
 public:
  Status set(std::string_view text) override;
  // The decimal uid once given; empty before.
  std::string string() const override;

  bool given() const noexcept { return given_; }
  uint64_t uid() const noexcept { return uid_; }

 private:
  uint64_t uid_ = 0;
  bool given_ = false;
};

struct Options {
  std::string socket;
  std::string interfaceName;
  int64_t mtu = 0;
  bool enableDNS = false;
  std::string dnsInterface;
  std::string dnsAddress;
  uint64_t dnsPort = 0;
  std::string resolvectlPath;
  bool version = false;
  prefixList allowPrefix;
  std::string allowUser;
  uidValue allowUID;
};

struct ParsedCommandLine {
  Options options;
  std::vector<std::string> positional;
};

// Parses the daemon's arguments (without the program name) with the option
// set "tesknetd". Parser messages and the usage go to err; a help request
// fails with errHelp.
Result<ParsedCommandLine> parseCommandLine(std::span<const std::string> args, std::ostream& err);

}  // namespace tesk::tesknetd

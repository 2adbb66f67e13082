/*
 * Implements the two custom flag values and registers every daemon option on one FlagSet. Plain
 * options are written through the field pointers passed at registration. Each occurrence of
 * allow-prefix or allow-uid hands its text to that value's set().
 */
#include "options.hpp"

#include "numbers.hpp"

namespace tesk::tesknetd {

Status prefixList::set(std::string_view text) {
  auto prefix = ip::Prefix::parse(text);
  // The parser's own reason is not passed on; the wrapped error is fixed text.
  if (!prefix) return fail(errorf("invalid prefix %q: %w", text, Error("not an address/length prefix")));
  prefixes_.push_back(std::move(*prefix));
  return {};
}

std::string prefixList::string() const {
  std::string out;
  for (size_t i = 0; i < prefixes_.size(); ++i) {
    if (i) out += ',';
    out += prefixes_[i].toString();
  }
  return out;
}

Status uidValue::set(std::string_view text) {
  if (given_) return fail(Error("allow-uid may be specified only once"));
  // For example, "4294967295" is accepted and "4294967296" is out of range. given_ is set only
  // after success, so a failed attempt does not block a later one.
  uid_ = TRY_WRAP(parseUint(text, 10, 32), "invalid uid");
  given_ = true;
  return {};
}

std::string uidValue::string() const { return given_ ? std::to_string(uid_) : std::string(); }

Result<ParsedCommandLine> parseCommandLine(std::span<const std::string> args, std::ostream& err) {
  ParsedCommandLine cl;
  Options& o = cl.options;
  FlagSet set("tesknetd");
  set.stringVar(&o.socket, "socket", "/run/tesknetd/tesknetd.sock", "path to the privileged unixpacket socket");
  set.stringVar(&o.interfaceName, "interface", "tesk0", "fixed tun interface name");
  set.intVar(&o.mtu, "mtu", 1280, "fixed tun interface mtu");
  set.boolVar(&o.enableDNS, "enable-dns", false, "enable the systemd-resolved dns boundary");
  set.stringVar(&o.dnsInterface, "dns-interface", "teskdns0", "fixed dns service interface name");
  set.stringVar(&o.dnsAddress, "dns-address", "192.0.2.53", "fixed dns service IPv4 or IPv6 address");
  set.uint64Var(&o.dnsPort, "dns-port", 1053, "unprivileged local dns service port");
  set.stringVar(&o.resolvectlPath, "resolvectl-path", "/usr/bin/resolvectl", "absolute trusted resolvectl binary path");
  set.boolVar(&o.version, "version", false, "print version and exit");
  // No default is registered; an absent flag leaves the list empty for the caller.
  set.var(&o.allowPrefix, "allow-prefix",
          "overlay prefix within which teskd may request host addresses and routes; repeatable; must lie inside "
          "100.64.0.0/10, 198.18.0.0/15 or fd00::/8, which is the default");
  set.stringVar(&o.allowUser, "allow-user", "", "single teskd user allowed to open the tun");
  set.var(&o.allowUID, "allow-uid", "single teskd uid allowed to open the tun");
  // Arguments that are not flags come back separately in positional.
  cl.positional = TRY(set.parse(args, err));
  return cl;
}

}  // namespace tesk::tesknetd

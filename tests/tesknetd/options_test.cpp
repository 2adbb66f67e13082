/*
 * Drives parseCommandLine through the parse helper, which captures both the returned result and
 * everything written to the error stream. The tests pin the defaults, the accepted flag spellings
 * and value grammars, where flag parsing stops and leaves positional arguments, and the exact
 * error text. That text is always followed by the full usage, while a help request prints the
 * usage alone. A last test uses FlagSet directly with a custom FlagValue to show how a switch
 * whose set call fails is reported.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tesk::tesknetd {
namespace {

// Flags are listed in name order, each with its type word, then a tab-indented description and
// default; comparisons are exact, so any change to a flag's text or default must be mirrored here.
const char* const kUsage =
    "Usage of tesknetd:\n"
    "  -allow-prefix value\n"
    "    \toverlay prefix within which teskd may request host addresses and routes; repeatable; must lie inside "
    "100.64.0.0/10, 198.18.0.0/15 or fd00::/8, which is the default\n"
    "  -allow-uid value\n"
    "    \tsingle teskd uid allowed to open the tun\n"
    "  -allow-user string\n"
    "    \tsingle teskd user allowed to open the tun\n"
    "  -dns-address string\n"
    "    \tfixed dns service IPv4 or IPv6 address (default \"192.0.2.53\")\n"
    "  -dns-interface string\n"
    "    \tfixed dns service interface name (default \"teskdns0\")\n"
    "  -dns-port uint\n"
    "    \tunprivileged local dns service port (default 1053)\n"
    "  -enable-dns\n"
    "    \tenable the systemd-resolved dns boundary\n"
    "  -interface string\n"
    "    \tfixed tun interface name (default \"tesk0\")\n"
    "  -mtu int\n"
    "    \tfixed tun interface mtu (default 1280)\n"
    "  -resolvectl-path string\n"
    "    \tabsolute trusted resolvectl binary path (default \"/usr/bin/resolvectl\")\n"
    "  -socket string\n"
    "    \tpath to the privileged unixpacket socket (default \"/run/tesknetd/tesknetd.sock\")\n"
    "  -version\n"
    "    \tprint version and exit\n";

// Pairs the parse outcome with the error stream text, so tests can check both.
struct Parsed {
  Result<ParsedCommandLine> result;
  std::string err;
};

Parsed parse(std::vector<std::string> args) {
  std::ostringstream err;
  auto r = parseCommandLine(args, err);
  return {std::move(r), err.str()};
}

TEST(OptionsTest, Defaults) {
  // With no arguments every option keeps its default and nothing is written to the error stream.
  auto p = parse({});
  ASSERT_TRUE(p.result) << p.err;
  EXPECT_EQ(p.err, "");
  const Options& o = p.result->options;
  EXPECT_EQ(o.socket, "/run/tesknetd/tesknetd.sock");
  EXPECT_EQ(o.interfaceName, "tesk0");
  EXPECT_EQ(o.mtu, 1280);
  EXPECT_FALSE(o.enableDNS);
  EXPECT_EQ(o.dnsInterface, "teskdns0");
  EXPECT_EQ(o.dnsAddress, "192.0.2.53");
  EXPECT_EQ(o.dnsPort, 1053u);
  EXPECT_EQ(o.resolvectlPath, "/usr/bin/resolvectl");
  EXPECT_FALSE(o.version);
  EXPECT_TRUE(o.allowPrefix.prefixes().empty());
  EXPECT_EQ(o.allowUser, "");
  EXPECT_FALSE(o.allowUID.given());
  EXPECT_TRUE(p.result->positional.empty());
}

TEST(OptionsTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string field;  // which option to read back, as text
    std::string want;
    std::vector<std::string> positional;
  };
  // Reads one option back as text; the ? fallback makes a misspelled field name fail the
  // comparison instead of passing silently.
  auto read = [](const Options& o, const std::string& field) -> std::string {
    if (field == "socket") return o.socket;
    if (field == "interface") return o.interfaceName;
    if (field == "mtu") return std::to_string(o.mtu);
    if (field == "enable-dns") return o.enableDNS ? "true" : "false";
    if (field == "dns-port") return std::to_string(o.dnsPort);
    if (field == "version") return o.version ? "true" : "false";
    if (field == "allow-prefix") return o.allowPrefix.string();
    if (field == "allow-uid") return o.allowUID.given() ? std::to_string(o.allowUID.uid()) : "unset";
    return "?";
  };
  // The = form splits at the first = only, so /a=b stays whole; a separate value is taken even
  // when it starts with a dash, and a repeated flag keeps its last value. Switches never take the
  // next argument, so false becomes positional. Integers accept 0x, 0o, leading 0 and 0b bases and
  // single underscores between digits, e.g. 0x_5_78 = 5×256+7×16+8 = 1400 and 02570 =
  // 2×512+5×64+7×8 = 1400. mtu spans the signed 64-bit range and dns-port the unsigned one.
  const std::vector<Case> cases = {
      {{"-socket=/a"}, "socket", "/a", {}},
      {{"--socket=/a"}, "socket", "/a", {}},
      {{"-socket", "/a"}, "socket", "/a", {}},
      {{"--socket", "/a"}, "socket", "/a", {}},
      {{"-socket=/a=b"}, "socket", "/a=b", {}},
      {{"-interface="}, "interface", "", {}},
      {{"-interface", "-x"}, "interface", "-x", {}},
      {{"-interface=tesk1", "-interface=tesk2"}, "interface", "tesk2", {}},
      // switches
      {{"-enable-dns"}, "enable-dns", "true", {}},
      {{"--enable-dns"}, "enable-dns", "true", {}},
      {{"-enable-dns", "false"}, "enable-dns", "true", {"false"}},
      {{"-enable-dns=true"}, "enable-dns", "true", {}},
      {{"-enable-dns=1"}, "enable-dns", "true", {}},
      {{"-enable-dns=t"}, "enable-dns", "true", {}},
      {{"-enable-dns=T"}, "enable-dns", "true", {}},
      {{"-enable-dns=TRUE"}, "enable-dns", "true", {}},
      {{"-enable-dns=True"}, "enable-dns", "true", {}},
      {{"-enable-dns", "-enable-dns=false"}, "enable-dns", "false", {}},
      {{"-enable-dns", "-enable-dns=0"}, "enable-dns", "false", {}},
      {{"-enable-dns", "-enable-dns=f"}, "enable-dns", "false", {}},
      {{"-enable-dns", "-enable-dns=F"}, "enable-dns", "false", {}},
      {{"-enable-dns", "-enable-dns=FALSE"}, "enable-dns", "false", {}},
      {{"-enable-dns", "-enable-dns=False"}, "enable-dns", "false", {}},
      {{"-version"}, "version", "true", {}},
      // integers: bases, underscores, signs
      {{"-mtu=1400"}, "mtu", "1400", {}},
      {{"-mtu", "0x578"}, "mtu", "1400", {}},
      {{"-mtu=0X578"}, "mtu", "1400", {}},
      {{"-mtu=0o2570"}, "mtu", "1400", {}},
      {{"-mtu=02570"}, "mtu", "1400", {}},
      {{"-mtu=0b10101111000"}, "mtu", "1400", {}},
      {{"-mtu=1_400"}, "mtu", "1400", {}},
      {{"-mtu=0x_5_78"}, "mtu", "1400", {}},
      {{"-mtu=0"}, "mtu", "0", {}},
      {{"-mtu=-1"}, "mtu", "-1", {}},
      {{"-mtu=+1500"}, "mtu", "1500", {}},
      {{"-mtu=-9223372036854775808"}, "mtu", "-9223372036854775808", {}},
      {{"-dns-port=18446744073709551615"}, "dns-port", "18446744073709551615", {}},
      {{"-dns-port=0x4_1D"}, "dns-port", "1053", {}},
      {{"-dns-port=99999"}, "dns-port", "99999", {}},
      // repeatable prefixes keep order, duplicates and unmasked text
      {{"-allow-prefix=100.64.1.2/10", "--allow-prefix", "fd00::/8", "-allow-prefix=100.64.1.2/10"},
       "allow-prefix",
       "100.64.1.2/10,fd00::/8,100.64.1.2/10",
       {}},
      {{"-allow-uid=4294967295"}, "allow-uid", "4294967295", {}},
      {{"-allow-uid", "0"}, "allow-uid", "0", {}},
      {{"-allow-uid=007"}, "allow-uid", "7", {}},
      // where parsing stops
      {{"--", "-mtu=1"}, "mtu", "1280", {"-mtu=1"}},
      {{"-mtu=1300", "--", "--"}, "mtu", "1300", {"--"}},
      {{"-", "-mtu=1"}, "mtu", "1280", {"-", "-mtu=1"}},
      {{"run", "-mtu=1"}, "mtu", "1280", {"run", "-mtu=1"}},
      {{"-version", "extra"}, "version", "true", {"extra"}},
  };
  // allow-prefix keeps every value in order, duplicates and unmasked host bits included, and
  // allow-uid is decimal, so 007 gives 7. A -- is consumed and ends flags; a lone - or any
  // non-flag word also ends them but stays positional along with everything after it.
  for (const auto& c : cases) {
    auto p = parse(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // The joined arguments label each failure, since all cases run in one test.
    ASSERT_TRUE(p.result) << joined << ": " << p.err;
    EXPECT_EQ(p.err, "") << joined;
    EXPECT_EQ(read(p.result->options, c.field), c.want) << joined;
    EXPECT_EQ(p.result->positional, c.positional) << joined;
  }
}

// Every parser failure returns the error and also writes its message, a newline and the full usage
// to the error stream.
TEST(OptionsTest, ParserMessagesAreFollowedByTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Unknown names are reported with one dash whatever was typed and are case sensitive; three
  // dashes or an empty name are bad syntax. Integers reject misplaced or doubled underscores, a
  // bare base prefix, 9 in octal and fractions, and report overflow separately. The unsigned
  // dns-port rejects any sign. A switch with = and nothing after it fails as a boolean. allow-uid
  // takes plain decimal up to 4294967295 and only once, even when the value repeats. A prefix
  // needs a length within the address size and no zone.
  const std::vector<Case> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-Socket=/a"}, "flag provided but not defined: -Socket"},
      {{"---socket=/a"}, "bad flag syntax: ---socket=/a"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-socket"}, "flag needs an argument: -socket"},
      {{"-mtu=1300", "--allow-uid"}, "flag needs an argument: -allow-uid"},
      {{"-mtu=abc"}, "invalid value \"abc\" for flag -mtu: parse error"},
      {{"-mtu="}, "invalid value \"\" for flag -mtu: parse error"},
      {{"-mtu=1__280"}, "invalid value \"1__280\" for flag -mtu: parse error"},
      {{"-mtu=_1280"}, "invalid value \"_1280\" for flag -mtu: parse error"},
      {{"-mtu=1280_"}, "invalid value \"1280_\" for flag -mtu: parse error"},
      {{"-mtu=0x"}, "invalid value \"0x\" for flag -mtu: parse error"},
      {{"-mtu=09"}, "invalid value \"09\" for flag -mtu: parse error"},
      {{"-mtu=0b2"}, "invalid value \"0b2\" for flag -mtu: parse error"},
      {{"-mtu=1280.0"}, "invalid value \"1280.0\" for flag -mtu: parse error"},
      {{"-mtu=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -mtu: value out of range"},
      {{"-mtu=-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -mtu: value out of range"},
      {{"-dns-port=-1"}, "invalid value \"-1\" for flag -dns-port: parse error"},
      {{"-dns-port=+1"}, "invalid value \"+1\" for flag -dns-port: parse error"},
      {{"-dns-port=18446744073709551616"},
       "invalid value \"18446744073709551616\" for flag -dns-port: value out of range"},
      {{"-enable-dns=yes"}, "invalid boolean value \"yes\" for -enable-dns: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"-allow-uid=4294967296"},
       "invalid value \"4294967296\" for flag -allow-uid: invalid uid: parsing \"4294967296\": value out of range"},
      {{"-allow-uid=-1"}, "invalid value \"-1\" for flag -allow-uid: invalid uid: parsing \"-1\": invalid syntax"},
      {{"-allow-uid=0x10"}, "invalid value \"0x10\" for flag -allow-uid: invalid uid: parsing \"0x10\": invalid syntax"},
      {{"-allow-uid=1_000"},
       "invalid value \"1_000\" for flag -allow-uid: invalid uid: parsing \"1_000\": invalid syntax"},
      {{"-allow-uid="}, "invalid value \"\" for flag -allow-uid: invalid uid: parsing \"\": invalid syntax"},
      {{"-allow-uid=1000", "-allow-uid=1000"},
       "invalid value \"1000\" for flag -allow-uid: allow-uid may be specified only once"},
      {{"-allow-uid=1000", "--allow-uid", "1001"},
       "invalid value \"1001\" for flag -allow-uid: allow-uid may be specified only once"},
      {{"-allow-prefix=100.64.0.0"},
       "invalid value \"100.64.0.0\" for flag -allow-prefix: invalid prefix \"100.64.0.0\": "
       "not an address/length prefix"},
      {{"-allow-prefix=fd00::/129"},
       "invalid value \"fd00::/129\" for flag -allow-prefix: invalid prefix \"fd00::/129\": "
       "not an address/length prefix"},
      {{"-allow-prefix", "fe80::1%eth0/64"},
       "invalid value \"fe80::1%eth0/64\" for flag -allow-prefix: invalid prefix \"fe80::1%eth0/64\": "
       "not an address/length prefix"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    ASSERT_FALSE(p.result) << c.message;
    EXPECT_EQ(p.result.error().message(), c.message);
    EXPECT_EQ(p.err, c.message + "\n" + kUsage);
  }
}

TEST(OptionsTest, HelpPrintsOnlyTheUsage) {
  // Any spelling of help, even -help=false, stops parsing with errHelp and prints only the usage,
  // so the later unknown -nope is never reported.
  for (const char* arg : {"-h", "-help", "--h", "--help", "-help=false"}) {
    auto p = parse({"-mtu=1300", arg, "-nope"});
    ASSERT_FALSE(p.result) << arg;
    EXPECT_TRUE(p.result.error().is(errHelp)) << arg;
    EXPECT_EQ(p.err, kUsage) << arg;
  }
}

TEST(OptionsTest, MessageQuotesUnprintableValues) {
  // A newline and a non-UTF-8 byte in the value appear as escapes inside the quoted value in the
  // message.
  auto p = parse({"-mtu=1\n\x80"});
  ASSERT_FALSE(p.result);
  EXPECT_EQ(p.result.error().message(), "invalid value \"1\\n\\x80\" for flag -mtu: parse error");
}

// A switch whose value refuses even "true" reports the bare option's failure.
TEST(FlagSetTest, SwitchThatRefusesTrue) {
  // A switch value whose set fails on every input, so even the implied true of a bare -s is
  // refused.
  class stubborn final : public FlagValue {
   public:
    Status set(std::string_view) override { return fail(Error("refused")); }
    std::string string() const override { return ""; }
    bool isSwitch() const override { return true; }
    std::string_view typeWord() const override { return ""; }
  } value;
  FlagSet set("t");
  set.var(&value, "s", "a switch");
  std::ostringstream err;
  const std::vector<std::string> args = {"-s"};
  // A bare switch is set with true. Its failure gives the invalid boolean flag text, naming the
  // flag without its dash, then the usage, where the empty type word leaves -s alone on its line.
  auto r = set.parse(args, err);
  ASSERT_FALSE(r);
  EXPECT_EQ(err.str(), "invalid boolean flag s: refused\nUsage of t:\n  -s\n    \ta switch\n");
}

}  // namespace
}  // namespace tesk::tesknetd

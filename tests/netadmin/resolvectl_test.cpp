/*
 * Tests the resolvectl configurator by pointing it at a shell script in a temporary directory that
 * logs the arguments of each run, so each test can compare the exact command sequence that Apply
 * and Reset produce. Marker files in that directory make chosen subcommands fail with given output
 * or hang. Those markers drive the error wrapping, the revert after a failure, the trimming of
 * output and the deadline handling. The last test runs newResolvectlConfigurator against relative,
 * non-canonical, missing, symlinked, directory and wrongly permissioned paths, and the tests
 * expect to run with enough privilege to chown the script to root.
 */
#include "netadmin/resolvectl.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tesk::netadmin {
namespace {

using namespace std::chrono_literals;

// A stand-in resolvectl in a fresh directory: it appends its arguments, one
// line per run, to "calls"; when a file "fail-<subcommand>" exists it prints
// that file and exits 1; when "sleep-<subcommand>" exists it sleeps.
class StubResolvectl {
 public:
  // The script finds its marker files through dirname "$0", so it works in whatever directory
  // mkdtemp picks. It appends to the log before checking any marker, so failing and hanging runs
  // are logged too. The sleep marker is checked before the fail marker.
  StubResolvectl() {
    char tmpl[] = "/tmp/resolvectl_test.XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place and returns a pointer into tmpl, which dir_
    // copies.
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/resolvectl";
    write(path_,
          "#!/bin/sh\n"
          "d=$(dirname \"$0\")\n"
          "sub=$1\n"
          "echo \"$*\" >> \"$d/calls\"\n"
          "if [ -f \"$d/sleep-$sub\" ]; then exec sleep 60; fi\n"
          "if [ -f \"$d/fail-$sub\" ]; then cat \"$d/fail-$sub\"; exit 1; fi\n"
          "exit 0\n");
    ::chmod(path_.c_str(), 0755);
  }
  // Removes the script, the log and every marker file.
  ~StubResolvectl() { std::filesystem::remove_all(dir_); }

  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }
  // The shell test only checks that the marker exists, so an empty output still makes the
  // subcommand fail, only with nothing printed.
  void failWith(const std::string& subcommand, const std::string& output) { write(dir_ + "/fail-" + subcommand, output); }
  // The script uses exec, so sleep replaces the shell and a kill aimed at the started process
  // reaches the sleep itself.
  void sleepOn(const std::string& subcommand) { write(dir_ + "/sleep-" + subcommand, ""); }
  // If no run has happened yet, the log file is absent, opening it fails and the result is empty;
  // the tests rely on this to check that nothing was spawned.
  std::vector<std::string> calls() const {
    std::ifstream f(dir_ + "/calls");
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }

  // Truncating means a second failWith for the same subcommand replaces the earlier output instead
  // of adding to it.
  static void write(const std::string& p, const std::string& content) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }

 private:
  std::string dir_;
  std::string path_;
};

// The route domains include "." and are expected back prefixed with "~" after the search domains,
// as in "corp.example ~. ~lab.example".
DNSConfig sampleConfig() {
  DNSConfig c;
  c.Endpoint.InterfaceName = "teskdns0";
  c.Endpoint.Resolver = ip::AddrPort(*ip::Addr::parse("192.0.2.53"), 1053);
  c.SearchDomains = {"corp.example"};
  c.RouteDomains = {".", "lab.example"};
  c.DefaultRoute = true;
  return c;
}

// EXPECT_TRUE is used instead of ASSERT_TRUE because gtest's ASSERT macros can only appear in
// functions that return void.
std::unique_ptr<resolvectlConfigurator> configurator(const StubResolvectl& stub) {
  auto c = newResolvectlConfigurator(stub.path());
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

TEST(ResolvectlTest, ApplyRunsTheFiveCommandsInOrder) {
  StubResolvectl stub;
  auto c = configurator(stub);
  ASSERT_TRUE(c->Apply(Context::background(), sampleConfig()));
  // The order is dns, domain, default-route, llmnr, mdns, and each line names the interface right
  // after the subcommand.
  const std::vector<std::string> want = {
      "dns teskdns0 192.0.2.53:1053",
      "domain teskdns0 corp.example ~. ~lab.example",
      "default-route teskdns0 true",
      "llmnr teskdns0 no",
      "mdns teskdns0 no",
  };
  EXPECT_EQ(stub.calls(), want);

  // An IPv6 resolver is bracketed; a clear flag is "false".
  StubResolvectl stub6;
  auto c6 = configurator(stub6);
  DNSConfig v6 = sampleConfig();
  v6.Endpoint.Resolver = ip::AddrPort(*ip::Addr::parse("fd00::53"), 1053);
  v6.RouteDomains = {"lab.example"};
  v6.DefaultRoute = false;
  ASSERT_TRUE(c6->Apply(Context::background(), v6));
  const std::vector<std::string> want6 = {
      "dns teskdns0 [fd00::53]:1053",
      "domain teskdns0 corp.example ~lab.example",
      "default-route teskdns0 false",
      "llmnr teskdns0 no",
      "mdns teskdns0 no",
  };
  EXPECT_EQ(stub6.calls(), want6);
}

TEST(ResolvectlTest, FailedCommandIsRevertedAndReported) {
  StubResolvectl stub;
  // The output has leading spaces and trailing blank lines; the expected message shows both
  // trimmed away.
  stub.failWith("domain", "  Failed to set domains: link not managed\n\n");
  auto c = configurator(stub);
  auto st = c->Apply(Context::background(), sampleConfig());
  ASSERT_FALSE(st);
  // Error form: "running resolvectl <subcommand>: exit status 1: <trimmed output>".
  EXPECT_EQ(st.error().message(), "running resolvectl domain: exit status 1: Failed to set domains: link not managed");
  EXPECT_FALSE(st.error().isJoin());
  const std::vector<std::string> want = {
      "dns teskdns0 192.0.2.53:1053",
      "domain teskdns0 corp.example ~. ~lab.example",
      "revert teskdns0",
  };
  // After domain fails, Apply runs only "revert teskdns0"; default-route, llmnr and mdns are never
  // started.
  EXPECT_EQ(stub.calls(), want);

  // The revert failing too: both, joined, the revert's wrapped.
  stub.failWith("revert", "");
  st = c->Apply(Context::background(), sampleConfig());
  ASSERT_FALSE(st);
  // The two errors are joined with a newline, first the failed step, then the revert error with
  // "rolling back resolved link: " added in front.
  EXPECT_TRUE(st.error().isJoin());
  EXPECT_EQ(st.error().message(),
            "running resolvectl domain: exit status 1: Failed to set domains: link not managed\n"
            "rolling back resolved link: running resolvectl revert: exit status 1");
}

TEST(ResolvectlTest, OutputInErrorsIsTrimmedAndCut) {
  StubResolvectl stub;
  auto c = configurator(stub);
  // White space only: the short form.
  stub.failWith("revert", " \n\t \n");
  // Output that is only white space is treated as no output, so no ": " part follows the exit
  // status.
  auto blank = c->Reset(Context::background(), sampleConfig().Endpoint);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "running resolvectl revert: exit status 1");

  // Longer than 512 bytes: cut by bytes, here inside a two-byte character.
  std::string longOut = "\n" + std::string(511, 'a') + "\xc3\xa9" + std::string(100, 'b');
  stub.failWith("revert", longOut);
  auto cut = c->Reset(Context::background(), sampleConfig().Endpoint);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "running resolvectl revert: exit status 1: " + std::string(511, 'a') + "\xc3");
  // The run itself still hands back everything printed.
  auto out = c->run(Context::background(), {"revert", "teskdns0"});
  EXPECT_EQ(out.text(), longOut);
}

TEST(ResolvectlTest, DeadlineKillsASlowRunAndSkipsTheRevert) {
  StubResolvectl stub;
  // The dns run hangs for 60 seconds, so the 300 ms deadline must end it for Apply to return.
  stub.sleepOn("dns");
  auto c = configurator(stub);
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 300ms);
  auto st = c->Apply(ctx, sampleConfig());
  ASSERT_FALSE(st);
  // is(errDeadlineExceeded) matches through the joined error.
  EXPECT_TRUE(st.error().is(errDeadlineExceeded));
  // The revert also reports the deadline because the context has already expired by the time the
  // rollback begins.
  EXPECT_EQ(st.error().message(),
            "running resolvectl dns: context deadline exceeded\n"
            "rolling back resolved link: running resolvectl revert: context deadline exceeded");
  // The revert was never started.
  EXPECT_EQ(stub.calls(), std::vector<std::string>{"dns teskdns0 192.0.2.53:1053"});
}

TEST(ResolvectlTest, EndedContext) {
  StubResolvectl stub;
  auto c = configurator(stub);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Cancelling before the first call means the context has already ended when Apply starts.
  cancel();
  // Apply returns the context's own error and runs nothing.
  auto st = c->Apply(ctx, sampleConfig());
  ASSERT_FALSE(st);
  // The message has no "running resolvectl" prefix, so Apply checks the context before its first
  // command.
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_TRUE(stub.calls().empty());
  // Reset tries the revert, which fails at once.
  auto reset = c->Reset(ctx, sampleConfig().Endpoint);
  ASSERT_FALSE(reset);
  // Reset reports through the run wrapper instead, yet the empty log shows no process was spawned.
  EXPECT_EQ(reset.error().message(), "running resolvectl revert: context canceled");
  EXPECT_TRUE(stub.calls().empty());
}

TEST(ResolvectlTest, ResetRevertsTheLink) {
  StubResolvectl stub;
  auto c = configurator(stub);
  ASSERT_TRUE(c->Reset(Context::background(), sampleConfig().Endpoint));
  EXPECT_EQ(stub.calls(), std::vector<std::string>{"revert teskdns0"});
}

TEST(ResolvectlTest, WithoutRunner) {
  // Built directly with a null second argument instead of through newResolvectlConfigurator; both
  // methods must report the same initialization error.
  resolvectlConfigurator c("/usr/bin/resolvectl", nullptr);
  const std::string want = "netadmin: resolvectl configurator is not initialized";
  EXPECT_EQ(c.Apply(Context::background(), sampleConfig()).error().message(), want);
  EXPECT_EQ(c.Reset(Context::background(), sampleConfig().Endpoint).error().message(), want);
}

TEST(ResolvectlTest, TrustedPathChecks) {
  StubResolvectl stub;
  const std::string canonical = "netadmin: resolvectl path must be absolute and canonical";
  const std::string untrusted = "netadmin: resolvectl must be a root-owned non-writable regular file";
  const std::string d = stub.dir();
  // Each path is rejected by its form: relative, empty, through "..", with a trailing slash, with
  // a doubled leading slash, and through "/.". The ".." one names the real script: d.substr(5)
  // drops "/tmp/", so "/tmp/resolvectl_test.abc" becomes
  // "/tmp/resolvectl_test.abc/../resolvectl_test.abc/resolvectl".
  for (const std::string& p : {std::string("usr/bin/resolvectl"), std::string(""), d + "/../" + d.substr(5) + "/resolvectl",
                               stub.path() + "/", "/" + stub.path(), d + "/./resolvectl"}) {
    auto c = newResolvectlConfigurator(p);
    ASSERT_FALSE(c) << p;
    EXPECT_EQ(c.error().message(), canonical) << p;
  }

  auto missing = newResolvectlConfigurator(d + "/missing");
  ASSERT_FALSE(missing);
  // The lstat failure is wrapped with the path, and its errno stays inspectable as ENOENT.
  EXPECT_EQ(missing.error().message(), "netadmin: inspecting resolvectl: lstat " + d + "/missing: no such file or directory");
  EXPECT_TRUE(missing.error().hasErrno(ENOENT));

  const std::string link = d + "/link";
  // Since lstat does not follow links, a symlink to the accepted script counts as not a regular
  // file.
  ASSERT_EQ(::symlink(stub.path().c_str(), link.c_str()), 0);
  EXPECT_EQ(newResolvectlConfigurator(link).error().message(), untrusted);
  EXPECT_EQ(newResolvectlConfigurator(d).error().message(), untrusted);  // a directory

  // These are group-writable, world-writable, and both; each is refused.
  for (mode_t mode : {0775, 0757, 0777}) {
    ::chmod(stub.path().c_str(), mode);
    auto c = newResolvectlConfigurator(stub.path());
    ASSERT_FALSE(c) << std::oct << mode;
    EXPECT_EQ(c.error().message(), untrusted);
  }
  // The owner's write bit and the group do not matter.
  for (mode_t mode : {0755, 0555, 0700}) {
    ::chmod(stub.path().c_str(), mode);
    EXPECT_TRUE(newResolvectlConfigurator(stub.path())) << std::oct << mode;
  }
  // Only owner uid 0 is required: a non-root group is accepted, while a non-root owner with group
  // root is refused. The chown calls need root or equivalent privilege.
  ASSERT_EQ(::chown(stub.path().c_str(), 0, 1000), 0);
  EXPECT_TRUE(newResolvectlConfigurator(stub.path()));
  ASSERT_EQ(::chown(stub.path().c_str(), 1000, 0), 0);
  EXPECT_EQ(newResolvectlConfigurator(stub.path()).error().message(), untrusted);
}

}  // namespace
}  // namespace tesk::netadmin

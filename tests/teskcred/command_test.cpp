// The command line run in-process: command words, the offline guard against
// a systemctl stand-in, the deadline and the failure lines.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>

#include "command.hpp"
#include "support/credential_namespace.hpp"

namespace tesk::teskcred {
namespace {

using testing::ProgramStub;

// Every rejected command line must write exactly this line to the error stream and end with code
// 2.
const std::string usageLine = "usage: teskcred [provision|rotate|finalize|commit|recover]\n";

struct Outcome {
  int code;
  std::string err;
};

// Calls run() in-process with a string stream in place of the error output, and returns the exit
// code together with everything written.
Outcome runArgs(const std::vector<std::string>& args, Clock::duration timeout = commandTimeout) {
  std::ostringstream err;
  const int code = run(args, err, timeout);
  return {code, err.str()};
}

class CommandTest : public ::testing::Test {
 protected:
  // Each test starts with no credential directory, no daemon state and whatever host key is
  // present.
  void SetUp() override { testing::resetCredentialState(); }
};

TEST_F(CommandTest, RejectedCommandLinesTouchNothing) {
  ProgramStub systemctl("/usr/bin/systemctl", "echo inactive");
  ProgramStub tool("/usr/bin/systemd-creds", "exit 0");
  // These cover two command words, a repeated word, a word in the wrong case, an unknown word, an
  // empty word, an option and a trailing blank.
  const std::vector<std::vector<std::string>> lines = {
      {"provision", "rotate"}, {"finalize", "finalize"}, {"Provision"}, {"status"}, {""}, {"--help"}, {"rotate "},
  };
  for (const auto& args : lines) {
    const auto o = runArgs(args);
    EXPECT_EQ(o.code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(o.err, usageLine);
  }
  // A rejected line must start neither program and must not create the credential directory.
  EXPECT_TRUE(systemctl.calls().empty());
  EXPECT_TRUE(tool.calls().empty());
  EXPECT_FALSE(testing::lstatOrNone(testing::credentialDir));
}

TEST_F(CommandTest, NoArgumentProvisions) {
  // An empty argument list acts as provision: one sealed 32-byte key at the primary path with mode
  // 0600 and no error output.
  const auto o = runArgs({});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  const auto st = testing::lstatOrNone(testing::primaryPath);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mode & 07777, 0600u);
  EXPECT_EQ(testing::unsealCredential(testing::primaryPath)->size(), 32u);

  // Once the existing file has mode 0644, a second provision fails with code 1 and the generic
  // failure line instead of accepting the file.
  ASSERT_EQ(::chmod(testing::primaryPath.c_str(), 0644), 0);
  const auto broken = runArgs({});
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.err, "teskcred: provision failed\n");
}

TEST_F(CommandTest, ProvisionAndRotateNeverAskTheServiceManager) {
  // systemctl reports active, yet both commands succeed without starting it, so these two commands
  // do not depend on the service state.
  ProgramStub systemctl("/usr/bin/systemctl", "echo active");
  EXPECT_EQ(runArgs({"provision"}).code, 0);
  EXPECT_EQ(runArgs({"rotate"}).code, 0);
  EXPECT_EQ(testing::readCredentialState(testing::primaryPath, testing::recoveryPath).kind,
            testing::CredentialState::pending);
  EXPECT_TRUE(systemctl.calls().empty());
}

TEST_F(CommandTest, OfflineGuardReadsTheUnitState) {
  const std::string cannot = "teskcred: cannot verify teskd.service state";
  const std::string running = "teskcred: teskd.service must be stopped";
  struct Case {
    std::string body;
    std::string want;  // empty: stopped
  };
  // From the cases: surrounding blanks and newlines are trimmed, only "inactive" or "failed"
  // counts as stopped, matching is case-sensitive, and empty output counts as running. 32 bytes of
  // output are read, 33 are refused, and a nonzero exit or death by signal means the state cannot
  // be checked.
  const Case cases[] = {
      {"echo inactive", ""},
      {"echo failed", ""},
      {"printf inactive", ""},
      {"printf ' \\t inactive \\n\\n'", ""},
      {"echo noise >&2; echo failed", ""},
      {"echo active", running},
      {"echo activating", running},
      {"echo deactivating", running},
      {"echo reloading", running},
      {"echo Inactive", running},
      {"echo 'inactive failed'", running},
      {"true", running},                        // an empty report
      {"printf '%031d\\n' 0", running},         // 32 bytes: still read
      {"printf '%032d\\n' 0", cannot},          // 33 bytes
      {"head -c 100000 /dev/zero", cannot},     // much more than the pipe holds
      {"echo inactive; exit 1", cannot},
      {"echo inactive; kill -9 $$", cannot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ProgramStub systemctl("/usr/bin/systemctl", c.body);
    auto r = requireDaemonStopped(Context::background());
    EXPECT_EQ(r ? "" : r.error().message(), c.want);
    // Each case must start systemctl exactly once, with this argument line.
    EXPECT_EQ(systemctl.calls(), std::vector<std::string>{"show --property=ActiveState --value teskd.service"});
  }
  // A systemctl that cannot be started.
  testing::writeFile(testing::scratchDir() + "/not-a-program", "inactive\n", 0644);
  // A 0644 file bind-mounted over systemctl cannot be executed, which must give the cannot-verify
  // error rather than "stopped".
  testing::BindMount unusable(testing::scratchDir() + "/not-a-program", "/usr/bin/systemctl");
  auto r = requireDaemonStopped(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), cannot);
}

TEST_F(CommandTest, OfflineCommandsStopBeforeAnyCredentialFileIsRead) {
  testing::makeCredentialState(testing::CredentialState::finalized, testing::testKey(1), testing::testKey(2));
  ProgramStub tool("/usr/bin/systemd-creds", "exit 1");
  {
    ProgramStub systemctl("/usr/bin/systemctl", "echo active");
    // Each refused command starts systemctl exactly once and still ends with code 1 and its own
    // failure line.
    for (const std::string command : {"finalize", "commit", "recover"}) {
      const auto o = runArgs({command});
      EXPECT_EQ(o.code, 1);
      EXPECT_EQ(o.err, "teskcred: " + command + " failed\n");
    }
    EXPECT_EQ(systemctl.calls().size(), 3u);
  }
  EXPECT_TRUE(tool.calls().empty());

  // Stopped: the commands go on to the credential tool.
  ProgramStub systemctl("/usr/bin/systemctl", "echo failed");
  EXPECT_EQ(runArgs({"recover"}).code, 1);  // the stand-in tool fails
  EXPECT_EQ(tool.calls(), std::vector<std::string>{"--no-pager setup"});
}

TEST_F(CommandTest, RunOfflineNeedsAnOperation) {
  ProgramStub systemctl("/usr/bin/systemctl", "echo inactive");
  // An empty Operation is rejected before the guard runs, so systemctl is not started.
  auto r = runOffline(Context::background(), Operation());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "teskcred: offline operation is required");
  EXPECT_TRUE(systemctl.calls().empty());
  bool ran = false;
  ASSERT_TRUE(runOffline(Context::background(), [&](const Context&) -> Status {
    ran = true;
    return {};
  }));
  EXPECT_TRUE(ran);
}

TEST_F(CommandTest, HangingToolsAreKilledAtTheDeadline) {
  const std::string marker = testing::scratchDir() + "/finished";
  (void)::unlink(marker.c_str());
  {
    ProgramStub systemctl("/usr/bin/systemctl", "sleep 30; echo inactive; touch '" + marker + "'");
    const auto o = runArgs({"finalize"}, std::chrono::milliseconds(500));
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "teskcred: finalize failed\n");
  }
  {
    ProgramStub tool("/usr/bin/systemd-creds", "sleep 30; touch '" + marker + "'");
    // Provision does not consult systemctl, so this case exercises the deadline on the credential
    // tool.
    const auto o = runArgs({"provision"}, std::chrono::milliseconds(500));
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "teskcred: provision failed\n");
  }
  // Had run() waited for either stand-in, it would have finished.
  EXPECT_FALSE(testing::lstatOrNone(marker));
}

}  // namespace
}  // namespace tesk::teskcred

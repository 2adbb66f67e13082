// The built teskcred program, end to end, with the real systemd-creds and a
// systemctl stand-in: exit codes, the one line it may print, and what every
// command makes of every state of the credential files.
#include <gtest/gtest.h>

#include "support/command.hpp"
#include "support/credential_namespace.hpp"

namespace tesk::teskcred {
namespace {

using testing::CredentialState;
using testing::ProgramStub;
using Kind = CredentialState::Kind;
using Bytes = std::vector<uint8_t>;

// Runs the built program with the given words after its path and returns its exit status with
// captured stdout and stderr; the path comes from the TESKCRED_PROGRAM macro.
testing::CommandResult teskcred(const std::vector<std::string>& args) {
  std::vector<std::string> argv{TESKCRED_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::runCommand(argv);
}

// Classifies the current primary and recovery credential files into a CredentialState, whose kind,
// existence flags and key bytes the tests compare.
CredentialState state() { return testing::readCredentialState(testing::primaryPath, testing::recoveryPath); }

// True only when both paths name the same inode and that inode has exactly two links, which is how
// the pending state keeps one file under both names; false if either path is absent.
bool oneFile() {
  const auto a = testing::lstatOrNone(testing::primaryPath), b = testing::lstatOrNone(testing::recoveryPath);
  return a && b && a->st_ino == b->st_ino && a->st_nlink == 2;
}

// Checks what every command must leave behind: no name starting with .teskd.identity-key- in the
// credential directory, the directory at mode 0700, and each credential file that exists at 0600.
// An absent file is skipped, not counted as a failure.
void expectTidy() {
  EXPECT_TRUE(testing::namesWithPrefix(testing::credentialDir, ".teskd.identity-key-").empty());
  EXPECT_EQ(testing::lstatOrNone(testing::credentialDir)->st_mode & 07777, 0700u);
  for (const auto& p : {testing::primaryPath, testing::recoveryPath}) {
    if (auto st = testing::lstatOrNone(p)) {
      EXPECT_EQ(st->st_mode & 07777, 0600u) << p;
    }
  }
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::resetCredentialState(); }
  // Each test gets a systemctl whose script prints "inactive"; its recorded calls let a test count
  // how often the program asked it.
  ProgramStub systemctl{"/usr/bin/systemctl", "echo inactive"};
};

TEST_F(ProgramTest, FullRotationPrintsNothing) {
  // With no arguments the program provisions, so from the reset state it must reach settled
  // silently with exit 0.
  auto r = teskcred({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");  // systemd-creds' own warnings never get through
  const auto settled = state();
  ASSERT_EQ(settled.kind, Kind::settled);
  const Bytes oldKey = *settled.primary;

  r = teskcred({"rotate"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  const auto pending = state();
  ASSERT_EQ(pending.kind, Kind::pending);
  // After rotate the primary holds a key set whose fallback is the old settled key and whose
  // active key is newly minted.
  EXPECT_EQ(testing::keySetFallback(*pending.primary), oldKey);
  const Bytes newKey = testing::keySetActive(*pending.primary);
  EXPECT_NE(newKey, oldKey);
  EXPECT_TRUE(oneFile());

  r = teskcred({"finalize"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(state().kind, Kind::finalized);
  EXPECT_EQ(state().primary, newKey);

  r = teskcred({"commit"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  const auto done = state();
  EXPECT_EQ(done.kind, Kind::settled);
  EXPECT_EQ(done.primary, newKey);
  expectTidy();
  EXPECT_EQ(systemctl.calls().size(), 2u);  // finalize and commit only
}

TEST_F(ProgramTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string usage = "usage: teskcred [provision|rotate|finalize|commit|recover]\n";
  // Commands are matched exactly: an extra word, upper case or an empty word is a usage error with
  // status 2, while a known command that cannot proceed from the reset state exits 1 with one line
  // naming that command.
  const Case cases[] = {
      {{"provision", "now"}, 2, usage},
      {{"PROVISION"}, 2, usage},
      {{""}, 2, usage},
      {{"finalize"}, 1, "teskcred: finalize failed\n"},  // nothing provisioned
      {{"recover"}, 1, "teskcred: recover failed\n"},
  };
  for (const auto& c : cases) {
    auto r = teskcred(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // With systemctl reporting active, commit refuses; the exact stderr also shows that systemctl's
  // own stderr line does not reach the program's output.
  ProgramStub active("/usr/bin/systemctl", "echo active; echo 'systemctl noise' >&2");
  auto r = teskcred({"commit"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "teskcred: commit failed\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(ProgramTest, TransitionTable) {
  const Bytes oldKey = testing::testKey(0x11), newKey = testing::testKey(0x22);
  struct Cell {
    Kind from;
    std::string command;
    bool succeeds;
    Kind to;
  };
  // Each cell builds a starting state from oldKey and newKey, runs one command, and states whether
  // it succeeds and which kind the files must end in. Every failing row keeps its starting kind;
  // some successes do too, such as commit on settled and provision on halfRotated.
  const Cell cells[] = {
      {Kind::settled, "rotate", true, Kind::pending},
      {Kind::settled, "finalize", false, Kind::settled},
      {Kind::settled, "commit", true, Kind::settled},
      {Kind::settled, "recover", false, Kind::settled},
      {Kind::pending, "rotate", true, Kind::pending},
      {Kind::pending, "finalize", true, Kind::finalized},
      {Kind::pending, "commit", false, Kind::pending},
      {Kind::pending, "recover", true, Kind::pending},
      {Kind::finalized, "rotate", false, Kind::finalized},
      {Kind::finalized, "finalize", true, Kind::finalized},
      {Kind::finalized, "commit", true, Kind::settled},
      {Kind::finalized, "recover", true, Kind::pending},
      {Kind::halfRotated, "rotate", true, Kind::pending},
      {Kind::halfRotated, "finalize", false, Kind::halfRotated},
      {Kind::halfRotated, "commit", false, Kind::halfRotated},
      {Kind::halfRotated, "recover", true, Kind::pending},
      {Kind::primaryLost, "rotate", false, Kind::primaryLost},
      {Kind::primaryLost, "finalize", false, Kind::primaryLost},
      {Kind::primaryLost, "commit", false, Kind::primaryLost},
      {Kind::primaryLost, "recover", true, Kind::pending},
      {Kind::unprovisioned, "rotate", false, Kind::unprovisioned},
      {Kind::unprovisioned, "finalize", false, Kind::unprovisioned},
      {Kind::unprovisioned, "commit", false, Kind::unprovisioned},
      {Kind::unprovisioned, "recover", false, Kind::unprovisioned},
      {Kind::primaryLost, "provision", false, Kind::primaryLost},
      {Kind::halfRotated, "provision", true, Kind::halfRotated},
  };
  for (const auto& cell : cells) {
    SCOPED_TRACE(std::string(testing::kindName(cell.from)) + " / " + cell.command);
    // Reset before each cell so files left by the previous cell cannot change this cell's starting
    // state.
    testing::resetCredentialState();
    testing::makeCredentialState(cell.from, oldKey, newKey);
    const auto before = state();
    const auto r = teskcred({cell.command});
    EXPECT_EQ(r.status, cell.succeeds ? 0 : 1);
    EXPECT_EQ(r.err, cell.succeeds ? "" : "teskcred: " + cell.command + " failed\n");
    EXPECT_EQ(r.out, "");
    const auto after = state();
    // Compared through kindName so a mismatch prints readable kind names.
    EXPECT_EQ(testing::kindName(after.kind), testing::kindName(cell.to));
    // Every move into pending must leave one doubly linked file whose fallback is the old key.
    if (cell.to == Kind::pending) {
      EXPECT_TRUE(oneFile());
      EXPECT_EQ(testing::keySetFallback(*after.primary), oldKey);
      // Only a rotation from the settled state mints a key.
      if (cell.from != Kind::settled) {
        EXPECT_EQ(testing::keySetActive(*after.primary), newKey);
      }
    }
    // When the kind is unchanged outside settled, both files must keep their exact bytes, so
    // failures and repeated successes such as finalize on finalized are byte-for-byte no-ops;
    // settled is checked against oldKey below instead.
    if (cell.to == cell.from && cell.from != Kind::settled) {
      EXPECT_EQ(after.primary, before.primary);
      EXPECT_EQ(after.recovery, before.recovery);
    }
    // commit from finalized installs the new key as the settled primary.
    if (cell.from == Kind::finalized && cell.to == Kind::settled) {
      EXPECT_EQ(after.primary, newKey);
    }
    if (cell.from == Kind::settled && cell.to == Kind::settled) {
      EXPECT_EQ(after.primary, oldKey);
    }
    // expectTidy dereferences the lstat of the credential directory, so it runs only when at least
    // one credential file exists.
    if (after.primaryExists || after.recoveryExists) expectTidy();
  }
}

}  // namespace
}  // namespace tesk::teskcred

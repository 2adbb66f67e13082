/*
 * Runs the host credential commands Rotate, Finalize, Commit and Recover against each lifecycle
 * Kind that the CredentialTest fixture can build. After each run it checks the resulting Kind, the
 * error kind and exact message, the keys handed to the active-key verifier, and how the primary
 * and recovery names sit on disk. runCommandOf maps a Command onto its entry point, so one table
 * can drive every command the same way. Each case resets the credential state, builds its start
 * with makeState, runs a single command and reads state() back. The RotationTest helpers check
 * whether the two names share one inode or stand alone, and that no temporaries remain and the
 * modes are 0700 and 0600. Other tests swap the Files hooks in Config to simulate races, and check
 * that a missing verifier or a canceled context stops a command before anything is touched.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.hpp"

namespace tesk::hostcred {
namespace {

using Kind = CredentialState::Kind;

// The four commands under test; each table cell pairs one of them with a starting Kind.
enum class Command { rotate, finalize, commit, recover };

// Gives the label used in SCOPED_TRACE and failure output, so a failing cell names its command;
// "?" comes back only for a value outside the four enumerators.
const char* commandName(Command c) {
  switch (c) {
    case Command::rotate: return "rotate";
    case Command::finalize: return "finalize";
    case Command::commit: return "commit";
    case Command::recover: return "recover";
  }
  return "?";
}

// Only finalize and commit receive the verifier; rotate and recover never see it, which is why
// every rotate and recover cell expects no verified key. The config is taken by value and moved
// into the call.
Status runCommandOf(Command c, const Context& ctx, const activeKeyVerifier& verify, Config config) {
  switch (c) {
    case Command::rotate: return Rotate(ctx, std::move(config));
    case Command::finalize: return Finalize(ctx, verify, std::move(config));
    case Command::commit: return Commit(ctx, verify, std::move(config));
    case Command::recover: return Recover(ctx, std::move(config));
  }
  // Reached only for a value outside the enumeration; it returns a default Status.
  return {};
}

class RotationTest : public CredentialTest {
 protected:
  // A pending rotation is expected to leave primary and recovery as two hard links to one inode. A
  // link count of exactly 2 also rules out a third stray name. An ASSERT failure here returns only
  // from this helper, not from the calling test.
  static void expectTwoNamesOfOneFile() {
    const auto a = testing::lstatOrNone(primaryPath), b = testing::lstatOrNone(recoveryPath);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->st_ino, b->st_ino);
    EXPECT_EQ(a->st_nlink, 2u);
  }
  // Each name that exists must have a link count of 1. Absent names are skipped, so states with no
  // recovery copy, or with no primary, still pass.
  static void expectFilesOfTheirOwn() {
    for (const auto& p : {primaryPath, recoveryPath}) {
      if (auto st = testing::lstatOrNone(p)) {
        EXPECT_EQ(st->st_nlink, 1u) << p;
      }
    }
  }
  // Runs after every command, including refused ones: no temporaries may remain, the directory
  // must be 0700 and each existing file 0600. The 07777 mask drops the file-type bits from
  // st_mode.
  static void expectTidy() {
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ(testing::lstatOrNone(credentialDir)->st_mode & 07777, 0700u);
    for (const auto& p : {primaryPath, recoveryPath}) {
      if (auto st = testing::lstatOrNone(p)) {
        EXPECT_EQ(st->st_mode & 07777, 0600u) << p;
      }
    }
  }
};

// Every cell of the transition table, with old key K, new key N (already in
// the files) and M the key a rotation from the settled state would mint.
TEST_F(RotationTest, TransitionTable) {
  // ok expects success; notExist expects the lstat failure on the primary path; kindError expects
  // a specific ErrorKind whose text is the whole message.
  enum Outcome { ok, notExist, kindError };
  // One row per starting Kind and command. primary and recovery hold the decrypted contents
  // expected afterwards. linked defaults to false, so rows that omit it expect two separate files.
  struct Cell {
    Kind from;
    Command command;
    Outcome outcome;
    const ErrorKind* kind;  // for kindError
    Kind to;
    std::optional<Bytes> primary;   // plaintext afterwards, nullopt: absent
    std::optional<Bytes> recovery;  // the same for the recovery copy
    std::optional<Bytes> verified;  // the key the verifier saw, nullopt: not called
    bool linked = false;            // primary and recovery are one file afterwards
  };
  // keySet takes the active key first and the fallback second, as the later keySetActive and
  // keySetFallback checks show; setNK is therefore N active with K as fallback.
  const Bytes setNK = testing::keySet(keyN, keyK);
  const Bytes setMK = testing::keySet(keyM, keyK);
  // Example rows: settled/rotate starts from primary K alone and ends pending, with both names
  // holding setMK as one file and no verifier call. finalized/commit starts from primary N and
  // recovery setNK, and ends settled with primary N, no recovery copy, and the verifier shown N
  // once.
  const Cell cells[] = {
      // settled
      {Kind::settled, Command::rotate, ok, nullptr, Kind::pending, setMK, setMK, {}, true},
      {Kind::settled, Command::finalize, kindError, &RotationNotPending, Kind::settled, keyK, {}, {}},
      {Kind::settled, Command::commit, ok, nullptr, Kind::settled, keyK, {}, keyK},
      {Kind::settled, Command::recover, kindError, &RecoveryCopyMissing, Kind::settled, keyK, {}, {}},
      // pending
      {Kind::pending, Command::rotate, ok, nullptr, Kind::pending, setNK, setNK, {}, true},
      {Kind::pending, Command::finalize, ok, nullptr, Kind::finalized, keyN, setNK, keyN},
      {Kind::pending, Command::commit, kindError, &RotationPending, Kind::pending, setNK, setNK, {}, true},
      {Kind::pending, Command::recover, ok, nullptr, Kind::pending, setNK, setNK, {}, true},
      // finalized
      {Kind::finalized, Command::rotate, kindError, &RecoveryStateInvalid, Kind::finalized, keyN, setNK, {}},
      {Kind::finalized, Command::finalize, ok, nullptr, Kind::finalized, keyN, setNK, keyN},
      {Kind::finalized, Command::commit, ok, nullptr, Kind::settled, keyN, {}, keyN},
      {Kind::finalized, Command::recover, ok, nullptr, Kind::pending, setNK, setNK, {}, true},
      // half-rotated
      {Kind::halfRotated, Command::rotate, ok, nullptr, Kind::pending, setNK, setNK, {}, true},
      {Kind::halfRotated, Command::finalize, kindError, &RecoveryStateInvalid, Kind::halfRotated, keyK, setNK, {}},
      {Kind::halfRotated, Command::commit, kindError, &RecoveryStateInvalid, Kind::halfRotated, keyK, setNK, {}},
      {Kind::halfRotated, Command::recover, ok, nullptr, Kind::pending, setNK, setNK, {}, true},
      // primary lost
      {Kind::primaryLost, Command::rotate, notExist, nullptr, Kind::primaryLost, {}, setNK, {}},
      {Kind::primaryLost, Command::finalize, notExist, nullptr, Kind::primaryLost, {}, setNK, {}},
      {Kind::primaryLost, Command::commit, notExist, nullptr, Kind::primaryLost, {}, setNK, {}},
      {Kind::primaryLost, Command::recover, ok, nullptr, Kind::pending, setNK, setNK, {}, true},
      // unprovisioned
      {Kind::unprovisioned, Command::rotate, notExist, nullptr, Kind::unprovisioned, {}, {}, {}},
      {Kind::unprovisioned, Command::finalize, notExist, nullptr, Kind::unprovisioned, {}, {}, {}},
      {Kind::unprovisioned, Command::commit, notExist, nullptr, Kind::unprovisioned, {}, {}, {}},
      {Kind::unprovisioned, Command::recover, kindError, &RecoveryCopyMissing, Kind::unprovisioned, {}, {}, {}},
  };
  // Each cell starts from a reset state, so files and links left by the previous cell cannot leak
  // into the next one.
  for (const auto& cell : cells) {
    SCOPED_TRACE(std::string(testing::kindName(cell.from)) + " / " + commandName(cell.command));
    testing::resetCredentialState();
    makeState(cell.from);
    // Confirms makeState really produced the intended Kind; otherwise the cell's expectations
    // would be judged against the wrong start.
    const auto before = state();
    ASSERT_EQ(before.kind, cell.from);
    // A fresh verifier per cell means its keys list holds only this command's calls.
    RecordingVerifier verifier;
    auto r = runCommandOf(cell.command, Context::background(), verifier.verifier(), config());
    switch (cell.outcome) {
      case ok:
        EXPECT_TRUE(r) << r.error().message();
        break;
      case notExist:
        ASSERT_FALSE(r);
        EXPECT_TRUE(isNotExist(r.error())) << r.error().message();
        // Both primaryLost and unprovisioned must fail on the lstat of the primary, before the
        // recovery copy is examined.
        EXPECT_EQ(r.error().message(), "lstat " + primaryPath + ": no such file or directory");
        break;
      case kindError:
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(*cell.kind)) << r.error().message();
        // The message must equal the kind's own text, so no context prefix is added to these
        // refusals.
        EXPECT_EQ(r.error().message(), cell.kind->text);
        break;
    }
    const auto after = state();
    // Comparing kind names rather than enum values makes a mismatch print readable names.
    EXPECT_EQ(testing::kindName(after.kind), testing::kindName(cell.to));
    EXPECT_EQ(after.primary, cell.primary);
    EXPECT_EQ(after.recovery, cell.recovery);
    // A verified key means exactly one verifier call with that key; otherwise the verifier must
    // not have been called at all.
    if (cell.verified) {
      EXPECT_EQ(*verifier.keys, std::vector<Bytes>{*cell.verified});
    } else {
      EXPECT_TRUE(verifier.keys->empty());
    }
    if (cell.linked) {
      expectTwoNamesOfOneFile();
    } else {
      expectFilesOfTheirOwn();
    }
    expectTidy();
  }
}

// Refused commands must not replace either file, even with identical contents. Comparing inode
// numbers catches a rewrite through a new file, which the content checks in the table cannot see.
TEST_F(RotationTest, RefusedCommandsKeepFileIdentities) {
  struct Case {
    Kind from;
    Command command;
  };
  for (const auto& c : {Case{Kind::settled, Command::finalize}, Case{Kind::pending, Command::commit},
                        Case{Kind::finalized, Command::rotate}, Case{Kind::halfRotated, Command::finalize},
                        Case{Kind::halfRotated, Command::commit}}) {
    SCOPED_TRACE(std::string(testing::kindName(c.from)) + " / " + commandName(c.command));
    testing::resetCredentialState();
    makeState(c.from);
    // Each listed state has a primary, so p is dereferenced without a check below. q can be
    // absent, because a settled state has no recovery copy.
    const auto p = testing::lstatOrNone(primaryPath), q = testing::lstatOrNone(recoveryPath);
    RecordingVerifier verifier;
    ASSERT_FALSE(runCommandOf(c.command, Context::background(), verifier.verifier(), config()));
    EXPECT_EQ(testing::lstatOrNone(primaryPath)->st_ino, p->st_ino);
    if (q) {
      EXPECT_EQ(testing::lstatOrNone(recoveryPath)->st_ino, q->st_ino);
    }
  }
}

// Rotating a pending state needs a recovery copy equal to the primary's key set. Unlinking it
// gives RecoveryCopyMissing, and sealing a different set gives RecoveryStateInvalid.
TEST_F(RotationTest, RotatePendingRequiresAMatchingRecoveryCopy) {
  makeState(Kind::pending);
  ASSERT_EQ(::unlink(recoveryPath.c_str()), 0);
  auto missing = Rotate(Context::background(), config());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(RecoveryCopyMissing));

  // Seals the set M/K, which differs from the pending primary's N/K.
  testing::sealCredential(recoveryPath, testing::keySet(keyM, keyK));
  auto other = Rotate(Context::background(), config());
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(RecoveryStateInvalid));
  // Even the refused attempts must leave no temporary files behind.
  EXPECT_TRUE(temporaries().empty());
}

// From settled, the runner must see exactly one encrypt, with decrypts before and after it. The
// result is a pending state whose primary is M active over K, with both names linked to one file.
TEST_F(RotationTest, RotateFromSettledInstallsNewKeyAsActiveAndOldAsFallback) {
  makeState(Kind::settled);
  RecordingRunner runner;
  ASSERT_TRUE(Rotate(Context::background(), config(runner)));
  EXPECT_EQ(runner.verbs(), (std::vector<std::string>{"setup", "decrypt", "encrypt", "decrypt"}));
  const auto s = state();
  ASSERT_EQ(s.kind, Kind::pending);
  // The length is asserted first, so that the key-set accessors below read a well-formed
  // plaintext.
  ASSERT_EQ(s.primary->size(), 85u);
  EXPECT_EQ(testing::keySetActive(*s.primary), keyM);
  EXPECT_EQ(testing::keySetFallback(*s.primary), keyK);
  expectTwoNamesOfOneFile();
  expectTidy();
}

// The second config argument supplies the randomness. Feeding K makes the new key equal the old
// one, so Rotate must refuse before any encrypt and leave the state settled.
TEST_F(RotationTest, RotateRefusesARandomKeyEqualToTheOldOne) {
  makeState(Kind::settled);
  RecordingRunner runner;
  auto r = Rotate(Context::background(), config(runner, keyK));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "building identity-key rotation credential: secretstore: key invalid");
  EXPECT_EQ(runner.verbs(), (std::vector<std::string>{"setup", "decrypt"}));  // nothing encrypted
  EXPECT_EQ(state().kind, Kind::settled);
  EXPECT_TRUE(temporaries().empty());

  // Only 31 random bytes are too few; the shortfall shows up as an unexpected EOF while reading
  // the randomness.
  auto shortRandom = Rotate(Context::background(), config({}, Bytes(31, 1)));
  ASSERT_FALSE(shortRandom);
  EXPECT_EQ(shortRandom.error().message(), "reading identity-key rotation randomness: unexpected EOF");
}

// The Link hook seals a competing recovery copy before calling link. link(2) refuses a target that
// already exists, so this rotation fails and the state it leaves is halfRotated: primary K beside
// the other rotation's N/K.
TEST_F(RotationTest, ConcurrentRotationLosesOnTheRecoveryLink) {
  makeState(Kind::settled);
  Config c = config();
  c.Files.Link = [](const std::string& existing, const std::string& target) -> Status {
    testing::sealCredential(recoveryPath, testing::keySet(keyN, keyK));  // the other rotation got there first
    // Reports the link failure as a path error carrying errno, as a real link call would.
    if (::link(existing.c_str(), target.c_str()) != 0) return fail(Error::path("link", target, errno));
    return {};
  };
  auto r = Rotate(Context::background(), c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(RecoveryStateInvalid));
  EXPECT_EQ(testing::kindName(state().kind), testing::kindName(Kind::halfRotated));  // the winner's copy
  EXPECT_TRUE(temporaries().empty());
}

// In each of the four cells that call the verifier, a verifier error must stop the command. The
// verifier error comes back wrapped as the single cause, with the files unchanged and no encrypt
// run.
TEST_F(RotationTest, FailingVerifierStopsFinalizeAndCommitBeforeAnyChange) {
  for (auto [from, command] : {std::pair{Kind::pending, Command::finalize}, std::pair{Kind::finalized, Command::commit},
                               std::pair{Kind::finalized, Command::finalize}, std::pair{Kind::settled, Command::commit}}) {
    SCOPED_TRACE(std::string(testing::kindName(from)) + " / " + commandName(command));
    testing::resetCredentialState();
    makeState(from);
    const auto before = state();
    RecordingVerifier verifier;
    *verifier.result = Error("identity: record is stale");
    RecordingRunner runner;
    auto r = runCommandOf(command, Context::background(), verifier.verifier(), config(runner));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "verifying identities with active key: identity: record is stale");
    // The verifier's own error is kept as the only cause under the wrapping message.
    ASSERT_EQ(r.error().causes().size(), 1u);
    EXPECT_EQ(r.error().causes()[0].message(), "identity: record is stale");
    const auto after = state();
    EXPECT_EQ(after.kind, before.kind);
    EXPECT_EQ(after.primary, before.primary);
    EXPECT_EQ(after.recovery, before.recovery);
    // Decrypts are allowed here, but an encrypt would mean new contents were written.
    for (const auto& verb : runner.verbs()) EXPECT_NE(verb, "encrypt");
    expectTidy();
  }
}

// A second Finalize on a finalized state is accepted and again shows N to the verifier. The
// primary ends up holding N alone in its own file, while the recovery copy keeps N/K.
TEST_F(RotationTest, FinalizedPrimaryIsAFileOfItsOwn) {
  makeState(Kind::pending);
  RecordingVerifier verifier;
  ASSERT_TRUE(Finalize(Context::background(), verifier.verifier(), config()));
  ASSERT_TRUE(Finalize(Context::background(), verifier.verifier(), config()));
  EXPECT_EQ(*verifier.keys, (std::vector<Bytes>{keyN, keyN}));
  const auto s = state();
  EXPECT_EQ(s.kind, Kind::finalized);
  EXPECT_EQ(s.primary, keyN);
  EXPECT_EQ(s.recovery, testing::keySet(keyN, keyK));
  expectFilesOfTheirOwn();
  expectTidy();
}

// An empty verifier makes finalize and commit fail before the runner runs or the credential
// directory is created. A context canceled beforehand then makes all four commands fail with their
// own phrase.
TEST_F(RotationTest, VerifierAndContextAreCheckedFirst) {
  RecordingRunner runner;
  for (auto command : {Command::finalize, Command::commit}) {
    auto r = runCommandOf(command, Context::background(), activeKeyVerifier(), config(runner));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "hostcred: active-key verifier is required");
  }
  EXPECT_TRUE(runner.calls->empty());
  EXPECT_FALSE(testing::lstatOrNone(credentialDir));

  // cancel() runs before any command, so each command meets an already-canceled context at its
  // first check.
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  const std::pair<Command, std::string> phrases[] = {
      {Command::rotate, "rotating host credential"},
      {Command::finalize, "finalizing host credential rotation"},
      {Command::commit, "committing host credential rotation"},
      {Command::recover, "recovering host credential"},
  };
  RecordingVerifier verifier;
  for (const auto& [command, phrase] : phrases) {
    auto r = runCommandOf(command, ctx, verifier.verifier(), config(runner));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), phrase + ": context canceled");
    // Besides the text, the error must still match errCanceled through the wrapping.
    EXPECT_TRUE(r.error().is(errCanceled));
  }
  // The runner is never called and no directory is created in either half of this test.
  EXPECT_TRUE(runner.calls->empty());
  EXPECT_FALSE(testing::lstatOrNone(credentialDir));
}

TEST_F(RotationTest, RecoverRefusesWhatIsNoLifecycleState) {
  // A recovery copy with a single key.
  makeState(Kind::settled);
  // A recovery copy holding a single key N beside the settled primary K is not a lifecycle state;
  // Recover must refuse and leave the primary as K.
  testing::sealCredential(recoveryPath, keyN);
  auto single = Recover(Context::background(), config());
  ASSERT_FALSE(single);
  EXPECT_TRUE(single.error().is(RecoveryStateInvalid));
  EXPECT_EQ(testing::unsealCredential(primaryPath), keyK);

  // A primary credential that is a symbolic link.
  testing::resetCredentialState();
  makeState(Kind::primaryLost);
  // The primary is a symbolic link to the recovery copy. Recover must refuse rather than follow
  // it, and the lstat check shows the link is left in place.
  std::filesystem::create_symlink(recoveryPath, primaryPath);
  auto link = Recover(Context::background(), config());
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().is(RecoveryStateInvalid));
  EXPECT_TRUE(S_ISLNK(testing::lstatOrNone(primaryPath)->st_mode));

  // An undecryptable recovery copy.
  testing::resetCredentialState();
  // Only the directory and an undecryptable recovery copy exist. The expected message chains down
  // to the credential command's exit status 1.
  makeDirectory();
  testing::writeFile(recoveryPath, "garbage");
  auto garbage = Recover(Context::background(), config());
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(),
            "validating identity-key recovery copy: decrypting identity credential: running trusted credential "
            "command: exit status 1");
  EXPECT_TRUE(temporaries().empty());
}

// A finalized-looking primary M beside a recovery copy whose active key is N is invalid for
// finalize and commit. After the recovery copy becomes single-key M, rotate, finalize and commit
// all refuse as well.
TEST_F(RotationTest, RecoveryCopyMismatchesAreInvalid) {
  // Finalized primary whose key is not the recovery copy's active key.
  makeDirectory();
  testing::sealCredential(primaryPath, keyM);
  testing::sealCredential(recoveryPath, testing::keySet(keyN, keyK));
  RecordingVerifier verifier;
  for (auto command : {Command::finalize, Command::commit}) {
    auto r = runCommandOf(command, Context::background(), verifier.verifier(), config());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(RecoveryStateInvalid)) << r.error().message();
  }
  // A single-key recovery copy beside a single-key primary.
  testing::sealCredential(recoveryPath, keyM);
  for (auto command : {Command::rotate, Command::finalize, Command::commit}) {
    auto r = runCommandOf(command, Context::background(), verifier.verifier(), config());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(RecoveryStateInvalid)) << commandName(command) << ": " << r.error().message();
  }
  // Across all five refused calls, the mismatch is caught before the verifier is reached.
  EXPECT_TRUE(verifier.keys->empty());
}

// The Remove hook unlinks the path once itself, so the real unlink then fails with ENOENT. Commit
// must report that as RecoveryCopyMissing instead of succeeding.
TEST_F(RotationTest, CommitReportsARecoveryCopyThatVanished) {
  makeState(Kind::finalized);
  Config c = config();
  c.Files.Remove = [](const std::string& path) -> Status {
    (void)::unlink(path.c_str());  // someone else removed it first
    if (::unlink(path.c_str()) != 0) return fail(Error::path("remove", path, errno));
    return {};
  };
  RecordingVerifier verifier;
  auto r = Commit(Context::background(), verifier.verifier(), c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(RecoveryCopyMissing));
}

}  // namespace
}  // namespace tesk::hostcred

/*
 * Exercises Provision against real systemd-creds runs in the test namespace. On a fresh host it
 * seals the 32 random bytes into a single-link 0600 regular file in a 0700 directory, and leaves
 * no recovery copy or temporary name. When a sound credential in any lifecycle state already
 * exists, it only checks it and changes nothing. It refuses to mint a key beside a lone recovery
 * copy, refuses unsound primaries without touching them, and leaves nothing behind on short
 * randomness or an ended context.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.hpp"

namespace tesk::hostcred {
namespace {

using Verbs = std::vector<std::string>;

class ProvisionTest : public CredentialTest {};

TEST_F(ProvisionTest, CreatesASingleKeyCredentialOnAFreshHost) {
  testing::resetCredentialState(/*hostKey=*/true);
  RecordingRunner runner;
  auto r = Provision(Context::background(), config(runner));
  ASSERT_TRUE(r) << r.error().message();
  // setup runs first, and the host key file exists afterwards. The key is then encrypted, and the
  // new file is decrypted once more before the run succeeds.
  EXPECT_EQ(runner.verbs(), (Verbs{"setup", "encrypt", "decrypt"}));
  EXPECT_TRUE(testing::lstatOrNone("/var/lib/systemd/credential.secret"));
  EXPECT_EQ(testing::lstatOrNone(credentialDir)->st_mode & 07777, 0700u);
  const auto st = testing::lstatOrNone(primaryPath);
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISREG(st->st_mode));
  EXPECT_EQ(st->st_mode & 07777, 0600u);
  // One link means the temporary name used to place the file is gone, which temporaries() also
  // checks below.
  EXPECT_EQ(st->st_nlink, 1u);
  EXPECT_EQ(testing::unsealCredential(primaryPath), keyM);  // exactly the 32 random bytes
  EXPECT_FALSE(testing::lstatOrNone(recoveryPath));
  EXPECT_TRUE(temporaries().empty());

  // Again: one decryption, nothing written.
  RecordingRunner again;
  ASSERT_TRUE(Provision(Context::background(), config(again, keyN)));
  EXPECT_EQ(again.verbs(), (Verbs{"setup", "decrypt"}));
  // The keyN randomness is never read: the same inode and key show the file was neither rewritten
  // nor replaced.
  EXPECT_EQ(testing::lstatOrNone(primaryPath)->st_ino, st->st_ino);
  EXPECT_EQ(testing::unsealCredential(primaryPath), keyM);
}

TEST_F(ProvisionTest, AcceptsSoundCredentialsAndChangesNothing) {
  for (auto kind : {CredentialState::settled, CredentialState::pending, CredentialState::finalized,
                    CredentialState::halfRotated}) {
    SCOPED_TRACE(testing::kindName(kind));
    testing::resetCredentialState();
    makeState(kind);
    const auto before = state();
    ASSERT_TRUE(Provision(Context::background(), config()));
    const auto after = state();
    EXPECT_EQ(after.kind, kind);
    EXPECT_EQ(after.primary, before.primary);
    EXPECT_EQ(after.recovery, before.recovery);
  }
}

TEST_F(ProvisionTest, RefusesToMintAKeyBesideARecoveryCopy) {
  makeState(CredentialState::primaryLost);
  RecordingRunner runner;
  auto r = Provision(Context::background(), config(runner));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(RecoveryCopyAvailable));
  EXPECT_EQ(r.error().message(), "hostcred: identity-key recovery copy is available");
  // Only setup ran, so no key was generated or encrypted before the refusal.
  EXPECT_EQ(runner.verbs(), Verbs{"setup"});
  EXPECT_EQ(state().kind, CredentialState::primaryLost);
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(ProvisionTest, RefusesUnsoundPrimaryWithoutReplacingIt) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string want;
  };
  const Case cases[] = {
      {"too open", [] { testing::sealCredential(primaryPath, keyK, 0644); },
       "hostcred: encrypted identity credential permissions are too broad"},
      {"40 bytes", [] { testing::sealCredential(primaryPath, Bytes(40, 5)); },
       "hostcred: encrypted identity credential has an invalid format"},
      {"not sealed", [] { testing::writeFile(primaryPath, "garbage"); },
       "verifying encrypted identity credential: running trusted credential command: exit status 1"},
      {"symbolic link",
       [] {
         // The link points at a validly sealed file, so the refusal rests on the file type alone.
         testing::sealCredential(recoveryPath, keyK);
         std::filesystem::create_symlink(recoveryPath, primaryPath);
       },
       "hostcred: encrypted identity credential must be a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::resetCredentialState();
    makeDirectory();
    c.make();
    const std::string before = testing::readFile(primaryPath);
    auto r = Provision(Context::background(), config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(testing::readFile(primaryPath), before);
    EXPECT_TRUE(temporaries().empty());
  }
}

TEST_F(ProvisionTest, ShortRandomnessLeavesNoCredential) {
  // 16 bytes cannot fill the 32-byte key, so readFull reports EOF before anything is written.
  auto r = Provision(Context::background(), config({}, Bytes(16, 9)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading identity-key randomness: unexpected EOF");
  EXPECT_FALSE(testing::lstatOrNone(primaryPath));
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(ProvisionTest, AcceptsACredentialInstalledByAConcurrentRun) {
  Config c = config();
  int links = 0;
  // Seals keyN at the primary just before linking, so the link fails because the target exists.
  // Provision must then take the credential already there, with no second link attempt, and still
  // remove its temporary.
  c.Files.Link = [&](const std::string& existing, const std::string& target) -> Status {
    ++links;
    testing::sealCredential(primaryPath, keyN);  // the other run wins
    if (::link(existing.c_str(), target.c_str()) != 0) return fail(Error::path("link", target, errno));
    return {};
  };
  auto r = Provision(Context::background(), c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(links, 1);
  EXPECT_EQ(testing::unsealCredential(primaryPath), keyN);
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(ProvisionTest, EndedContextTouchesNothing) {
  // A canceled context stops Provision before any command runs or the directory is created.
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  RecordingRunner runner;
  auto r = Provision(ctx, config(runner));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "provisioning host credential: context canceled");
  EXPECT_TRUE(r.error().is(errCanceled));
  EXPECT_FALSE(testing::lstatOrNone(credentialDir));
  EXPECT_TRUE(runner.calls->empty());
}

}  // namespace
}  // namespace tesk::hostcred

// The identity verification hook over the real store at /var/lib/teskd.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "command.hpp"
#include "identity/record.hpp"
#include "secretstore/protector.hpp"
#include "support/command.hpp"
#include "support/credential_namespace.hpp"
#include "support/identity_records.hpp"

namespace tesk::teskcred {
namespace {

using Bytes = std::vector<uint8_t>;

// The store path verifyIdentities opens; each test creates or removes it under the namespace's
// /var/lib.
const std::string identitiesDir = "/var/lib/teskd/identities";

class VerifyIdentitiesTest : public ::testing::Test {
 protected:
  // Every test starts with reset credentials and an empty identities directory at 0700; tests that
  // need it absent remove it first.
  void SetUp() override {
    testing::resetCredentialState();
    ASSERT_EQ(::mkdir("/var/lib/teskd", 0700), 0);
    ASSERT_EQ(::mkdir(identitiesDir.c_str(), 0700), 0);
  }
  // Writes record n as <profileID>.json sealed in an envelope under key, so a test chooses which
  // key each record opens with.
  static void writeCurrent(unsigned n, const Bytes& key) {
    const std::string id = testing::profileID(n);
    testing::writeFile(identitiesDir, id + ".json",
                       testing::envelopeFor(id, key, testing::recordJSON(testing::validRecord(id))));
  }
  const Bytes key = testing::testKey(0x5a);
};

// The store directory is removed first, so its staying absent shows the 31-byte key was refused
// before the store was opened or created.
TEST_F(VerifyIdentitiesTest, RejectsAKeyOfTheWrongSizeBeforeOpeningTheStore) {
  ASSERT_EQ(::rmdir(identitiesDir.c_str()), 0);
  auto r = verifyIdentities(Context::background(), Bytes(31, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "teskcred: active identity key is invalid");
  EXPECT_FALSE(testing::lstatOrNone(identitiesDir));
}

// A missing store is created as a real directory at mode 0700, and an empty store passes.
TEST_F(VerifyIdentitiesTest, CreatesAMissingStoreAndAcceptsIt) {
  ASSERT_EQ(::rmdir(identitiesDir.c_str()), 0);
  ASSERT_TRUE(verifyIdentities(Context::background(), key));
  const auto st = testing::lstatOrNone(identitiesDir);
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISDIR(st->st_mode));
  EXPECT_EQ(st->st_mode & 07777, 0700u);
}

TEST_F(VerifyIdentitiesTest, AcceptsOnlyRecordsCurrentUnderTheKey) {
  for (unsigned n = 1; n <= 5; ++n) writeCurrent(n, key);
  // Five records sealed under key all pass together.
  ASSERT_TRUE(verifyIdentities(Context::background(), key));

  // Sealed under another key only: the one-key protector cannot open it.
  writeCurrent(6, testing::testKey(0x77));
  auto foreign = verifyIdentities(Context::background(), key);
  ASSERT_FALSE(foreign);
  // One record under a foreign key fails the whole store with identity::Corrupt.
  EXPECT_TRUE(foreign.error().is(identity::Corrupt)) << foreign.error().message();
}

TEST_F(VerifyIdentitiesTest, PlaintextRecordNeedsMigration) {
  const std::string id = testing::profileID(9);
  // A record written as bare JSON with no envelope is reported as MigrationRequired rather than
  // Corrupt.
  testing::writeFile(identitiesDir, id + ".json", testing::recordJSON(testing::validRecord(id)));
  auto r = verifyIdentities(Context::background(), key);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(identity::MigrationRequired)) << r.error().message();
}

TEST_F(VerifyIdentitiesTest, UnopenableStoreIsReported) {
  ASSERT_EQ(::rmdir(identitiesDir.c_str()), 0);
  // A symlink in place of the directory makes the store unopenable, reported with a fixed message.
  ASSERT_EQ(::symlink("/tmp", identitiesDir.c_str()), 0);
  auto r = verifyIdentities(Context::background(), key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "teskcred: cannot open identity state");
}

// finalize and commit retire a key only when every record opens with the
// new key alone.
TEST_F(VerifyIdentitiesTest, FinalizeAndCommitWaitForEveryRecord) {
  testing::ProgramStub systemctl("/usr/bin/systemctl", "echo inactive");
  const Bytes oldKey = testing::testKey(1), newKey = testing::testKey(2);
  // Pending credentials: oldKey is the fallback and newKey the active key.
  testing::makeCredentialState(testing::CredentialState::pending, oldKey, newKey);
  writeCurrent(1, newKey);
  writeCurrent(2, oldKey);  // not yet resealed by the daemon
  const auto state = [] { return testing::readCredentialState(testing::primaryPath, testing::recoveryPath).kind; };
  // finalize fails while record 2 opens only under oldKey, and the credentials stay pending.
  auto r = testing::runCommand({TESKCRED_PROGRAM, "finalize"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "teskcred: finalize failed\n");
  EXPECT_EQ(state(), testing::CredentialState::pending);

  // Resealing record 2 under newKey lets finalize reach finalized.
  writeCurrent(2, newKey);
  r = testing::runCommand({TESKCRED_PROGRAM, "finalize"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(state(), testing::CredentialState::finalized);

  writeCurrent(3, oldKey);  // a record that appeared meanwhile
  // commit checks the records again, so record 3 sealed under oldKey after finalize blocks it;
  // once that record is removed, commit settles.
  r = testing::runCommand({TESKCRED_PROGRAM, "commit"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(state(), testing::CredentialState::finalized);
  ASSERT_EQ(::unlink((identitiesDir + "/" + testing::profileID(3) + ".json").c_str()), 0);
  r = testing::runCommand({TESKCRED_PROGRAM, "commit"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(state(), testing::CredentialState::settled);
}

}  // namespace
}  // namespace tesk::teskcred

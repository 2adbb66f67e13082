/*
 * Checks how the identity store opens its directory and how VerifyAllCurrent walks it. OpenTest
 * cases call openWith and Open directly on fresh temporary directories. StoreTest cases go through
 * the fixture: they write files into the identities directory, run VerifyAllCurrent, and compare
 * the first error it returns. Many also check the protector's open count, which shows how far the
 * pass got before it stopped.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "store_fixture.hpp"

namespace tesk::identity {
namespace {

namespace fs = std::filesystem;

// Uses lstat so that a link reports its own mode rather than its target's. The mask 07777 drops
// the file-type bits, so a directory of mode 040700 gives 0700. A failed lstat is recorded as a
// test failure and yields 0 from the zeroed stat.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A protector with the active key and no fallback key, for stores opened outside the fixture.
std::shared_ptr<recordProtector> oneKeyProtector() {
  auto p = secretstore::New(kActive, std::nullopt);
  EXPECT_TRUE(p);
  return protectorOf(std::move(*p));
}

// An envelope sealed under the active key around a valid record, which is the form
// VerifyAllCurrent accepts without migration.
std::string currentRecord(const std::string& id) {
  return testing::envelopeFor(id, kActive, testing::recordJSON(testing::validRecord(id)));
}

std::string plaintextRecord(const std::string& id) { return testing::recordJSON(testing::validRecord(id)); }

TEST(OpenTest, DirectoryRules) {
  testing::TempDir tmp;
  const std::string state = tmp / "state/teskd";
  // Missing directories are created; the identities directory ends at 0700.
  auto s = openWith(state + "/./sub/../", std::chrono::system_clock::now, oneKeyProtector());
  ASSERT_TRUE(s) << s.error().message();
  // directory() drops the './' and 'sub/..' segments and appends identities to the state path.
  EXPECT_EQ((*s)->directory(), state + "/identities");
  EXPECT_EQ(modeOf(state + "/identities"), 0700u);
  EXPECT_TRUE((*s)->VerifyAllCurrent(Context::background()));
  ASSERT_TRUE((*s)->Close());

  // An existing directory of mode 0755 is narrowed.
  ASSERT_EQ(::chmod((state + "/identities").c_str(), 0755), 0);
  // Open takes the secretstore protector itself instead of a clock and a shared recordProtector,
  // and it narrows the mode in the same way.
  s = Open(state, std::move(*secretstore::New(kActive, std::nullopt)));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(modeOf(state + "/identities"), 0700u);
  ASSERT_TRUE((*s)->Close());

  // A link to a directory is refused and left as it is.
  const std::string linked = tmp / "linked";
  fs::create_directories(tmp / "elsewhere");
  ::chmod((tmp / "elsewhere").c_str(), 0755);
  fs::create_directories(linked);
  // identities is a link to a 0755 directory, so any narrowing done through the link would show on
  // the target.
  fs::create_directory_symlink(tmp / "elsewhere", linked + "/identities");
  auto viaLink = openWith(linked, std::chrono::system_clock::now, oneKeyProtector());
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().message(), "identity store path must be a directory, not a link");
  // The target keeps 0755, so the refusal comes before any mode change.
  EXPECT_EQ(modeOf(tmp / "elsewhere"), 0755u);

  // A regular file where the directory should be.
  fs::create_directories(tmp / "file");
  testing::writeFile(tmp / "file", "identities", "x");
  auto onFile = openWith(tmp / "file", std::chrono::system_clock::now, oneKeyProtector());
  ASSERT_FALSE(onFile);
  // Creation fails with ENOTDIR, and the error carries both this prefix and that errno.
  EXPECT_TRUE(onFile.error().message().starts_with("creating identity store directory: ")) << onFile.error().message();
  EXPECT_TRUE(onFile.error().hasErrno(ENOTDIR));
}

TEST(OpenTest, ArgumentRules) {
  const std::pair<std::string, std::string> paths[] = {
      {"", "identity store directory must be absolute"},
      {"var/lib/teskd", "identity store directory must be absolute"},
      {"./x", "identity store directory must be absolute"},
  };
  for (const auto& [path, want] : paths) {
    auto s = openWith(path, std::chrono::system_clock::now, oneKeyProtector());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), want);
  }
  // The path does not exist, yet the message names the missing clock or protector, not a failure
  // on that path.
  auto noClock = openWith("/nonexistent", nullptr, oneKeyProtector());
  EXPECT_EQ(noClock.error().message(), "identity store clock is required");
  auto noProtector = openWith("/nonexistent", std::chrono::system_clock::now, nullptr);
  EXPECT_EQ(noProtector.error().message(), "identity store protector is required");
  auto noSecretProtector = Open("/nonexistent", nullptr);
  EXPECT_EQ(noSecretProtector.error().message(), "identity store protector is required");
}

// Only names of the record form are loaded. The two records, one of them at mode 0400, give two
// opens. notes.txt, the .tmp suffix, the bare 'json' and the subdirectory pass without error.
TEST_F(StoreTest, VerifiesCurrentRecordsAndIgnoresOtherNames) {
  write(recordFileName(testing::profileID(1)), currentRecord(testing::profileID(1)));
  write(recordFileName(testing::profileID(2)), currentRecord(testing::profileID(2)), 0400);
  write("notes.txt", "anything", 0644);
  write(recordFileName(testing::profileID(3)) + ".tmp", "partial", 0644);
  write("json", "x", 0644);
  fs::create_directory(dir() + "/sub");
  EXPECT_TRUE(store->VerifyAllCurrent(Context::background()));
  EXPECT_EQ(protector->opens, 2);

  auto ids = store->profileIDsLocked();
  ASSERT_TRUE(ids);
  // The listing comes in the directory's own order, so the IDs are sorted before comparing.
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{testing::profileID(1), testing::profileID(2)}));
}

TEST_F(StoreTest, RecordsThatNeedMigration) {
  const std::string id = testing::profileID(7);
  const std::string plain = testing::recordJSON(testing::validRecord(id));
  persistedRecord legacy = testing::validRecord(id);
  legacy.Version = legacyRecordVersion;
  // Each case overwrites the same file. Bare JSON, an active-key envelope of legacyRecordVersion,
  // and an envelope sealed under the fallback key all count as needing migration, and the message
  // is unwrapped.
  const std::string cases[] = {
      plain,
      testing::envelopeFor(id, kActive, testing::recordJSON(legacy)),
      testing::envelopeFor(id, kFallback, plain),
  };
  for (const auto& content : cases) {
    write(recordFileName(id), content);
    auto st = store->VerifyAllCurrent(Context::background());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(MigrationRequired));
    EXPECT_EQ(st.error().message(), "identity: migration required: identity record");
  }
  // With only the active key, the record sealed under the old key is corrupt.
  open(false);
  // The fallback-sealed case is still on disk. Without the fallback key it no longer
  // authenticates, so the error changes from MigrationRequired to Corrupt and gains the 'verifying
  // identity record: ' prefix.
  auto st = store->VerifyAllCurrent(Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "verifying identity record: identity: corrupt: identity envelope authentication");
  EXPECT_TRUE(st.error().is(Corrupt));
}

// Empties the identities directory; the store keeps its handle on it.
void clearDirectoryAt(const std::string& dir) {
  // remove_all also removes the subdirectories, links and fifos left by earlier cases, while the
  // directory itself stays.
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
}

TEST_F(StoreTest, RecordFileRules) {
  auto clearDirectory = [&] { clearDirectoryAt(dir()); };
  const std::string id = testing::profileID(9);
  const std::string name = recordFileName(id);
  const std::string good = currentRecord(id);
  // An envelope padded with white space to exactly 65536 bytes.
  const std::string atLimit = good + std::string(maxRecordFileSize - good.size(), ' ');
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* want;  // nullptr: current
  };
  // Only owner bits are allowed: 0600 and 0400 pass, and any group or other bit fails, even the
  // lone group-execute bit of 0610. An empty file fails, exactly maxRecordFileSize passes with
  // trailing spaces, and one byte more fails. Links inside or outside the directory, directories
  // and fifos all share one message.
  const Case cases[] = {
      {"mode 0600", [&] { write(name, good, 0600); }, nullptr},
      {"mode 0400", [&] { write(name, good, 0400); }, nullptr},
      {"mode 0640", [&] { write(name, good, 0640); }, "identity: corrupt: record permissions are too broad"},
      {"mode 0604", [&] { write(name, good, 0604); }, "identity: corrupt: record permissions are too broad"},
      {"mode 0610", [&] { write(name, good, 0610); }, "identity: corrupt: record permissions are too broad"},
      {"empty", [&] { write(name, "", 0600); }, "identity: corrupt: record has an invalid size"},
      {"65536 bytes", [&] { write(name, atLimit, 0600); }, nullptr},
      {"65537 bytes", [&] { write(name, atLimit + " ", 0600); }, "identity: corrupt: record has an invalid size"},
      {"link to a valid record in the directory",
       [&] {
         write("valid.txt", good, 0600);
         fs::create_symlink("valid.txt", dir() + "/" + name);
       },
       "identity: corrupt: record must be a regular file, not a link"},
      {"link to a file outside",
       [&] {
         testing::writeFile(tmp.path(), "outside", good, 0600);
         fs::create_symlink(tmp / "outside", dir() + "/" + name);
       },
       "identity: corrupt: record must be a regular file, not a link"},
      {"directory named like a record", [&] { fs::create_directory(dir() + "/" + name); },
       "identity: corrupt: record must be a regular file, not a link"},
      {"fifo named like a record", [&] { ASSERT_EQ(::mkfifo((dir() + "/" + name).c_str(), 0600), 0); },
       "identity: corrupt: record must be a regular file, not a link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so leftovers such as valid.txt or a fifo cannot
    // affect the next case.
    clearDirectory();
    c.make();
    auto st = store->VerifyAllCurrent(Context::background());
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(Corrupt));
    EXPECT_EQ(st.error().message(), std::string("verifying identity record: ") + c.want);
  }
}

TEST_F(StoreTest, BadRecordNamesFailTheListing) {
  auto clearDirectory = [&] { clearDirectoryAt(dir()); };
  // The names are almost record-shaped: too short, an empty stem, uppercase hex, an ID one
  // character longer than a profile ID, and a doubled extension. Each one fails the whole pass
  // even next to a valid record, and the error lacks the per-record prefix.
  for (std::string name : {std::string("short.json"), std::string(".json"),
                           recordFileName("0123456789ABCDEF0123456789abcdef"), recordFileName(testing::profileID(1) + "0"),
                           std::string("0123456789abcdef0123456789abcdef.JSON.json")}) {
    SCOPED_TRACE(name);
    clearDirectory();
    write(recordFileName(testing::profileID(1)), currentRecord(testing::profileID(1)));
    write(name, "{}", 0600);
    auto st = store->VerifyAllCurrent(Context::background());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(Corrupt));
    EXPECT_EQ(st.error().message(), "identity: corrupt: identity record name");  // not wrapped
  }
}

TEST_F(StoreTest, EntryLimit) {
  // 4096 entries of any kind are listed in full.
  write(recordFileName(testing::profileID(1)), currentRecord(testing::profileID(1)));
  // One record plus 4095 other files makes 4096 entries, which passes; the extra directory makes
  // 4097.
  for (int i = 1; i < 4096; ++i) write("other-" + std::to_string(i), "", 0600);
  EXPECT_TRUE(store->VerifyAllCurrent(Context::background()));
  fs::create_directory(dir() + "/one-more");
  auto st = store->VerifyAllCurrent(Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "identity: corrupt: too many identity records");
  // The count covers both calls. The first pass opened the one record and the second opened none,
  // so the limit is checked before any record is loaded.
  EXPECT_EQ(protector->opens, 1);
}

TEST_F(StoreTest, RecordRemovedAfterListing) {
  write(recordFileName(testing::profileID(1)), currentRecord(testing::profileID(1)));
  write(recordFileName(testing::profileID(2)), currentRecord(testing::profileID(2)));
  // The first open removes every record, so the second record is gone by
  // the time it is loaded.
  protector->beforeOpen = [&] {
    std::error_code ec;
    fs::remove(dir() + "/" + recordFileName(testing::profileID(1)), ec);
    fs::remove(dir() + "/" + recordFileName(testing::profileID(2)), ec);
  };
  // The record listed first is still opened, since its bytes were read before the hook ran. The
  // other record is gone when its turn comes, so the pass fails with a wrapped NotFound.
  auto st = store->VerifyAllCurrent(Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "verifying identity record: identity: not found");
  EXPECT_TRUE(st.error().is(NotFound));

  // Loading an ID that was never written gives the same NotFound, but unwrapped.
  auto direct = store->loadLocked(Context::background(), testing::profileID(3));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "identity: not found");
}

TEST_F(StoreTest, FirstFailureEndsTheVerification) {
  // The listing order is the directory's own: learn it, then give the first
  // name a current record, the second the plaintext form and the third a
  // corrupt envelope.
  std::vector<std::string> ids{testing::profileID(0xa), testing::profileID(0xb), testing::profileID(0xc)};
  // The placeholder content only makes the three names listable, so their order can be read back
  // before the real contents are written.
  for (const auto& id : ids) write(recordFileName(id), "x");
  auto listed = store->profileIDsLocked();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  write(recordFileName((*listed)[0]), currentRecord((*listed)[0]));
  write(recordFileName((*listed)[1]), plaintextRecord((*listed)[1]));
  write(recordFileName((*listed)[2]),
        testing::envelopeFor((*listed)[2], kForeign, plaintextRecord((*listed)[2])));

  auto st = store->VerifyAllCurrent(Context::background());
  ASSERT_FALSE(st);
  // The second record stops the pass with an unwrapped migration error. Only the first record was
  // opened, the plaintext second needs no open, and the foreign-key third is never reached, giving
  // one open.
  EXPECT_EQ(st.error().message(), "identity: migration required: identity record");
  EXPECT_EQ(protector->opens, 1);  // the third record was never opened
}

TEST_F(StoreTest, ContextAndClose) {
  write(recordFileName(testing::profileID(1)), currentRecord(testing::profileID(1)));
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  // A context cancelled before the call fails with a message naming the whole pass rather than one
  // record.
  auto canceled = store->VerifyAllCurrent(ctx);
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(), "verifying identities: context canceled");

  // Ended while verifying: reported before the next record.
  auto [ctx2, cancel2] = Context::withCancel(Context::background());
  write(recordFileName(testing::profileID(2)), currentRecord(testing::profileID(2)));
  // The hook holds its own copy of cancel2. It is cleared afterwards so that later opens in this
  // test run without it.
  protector->beforeOpen = [c = cancel2] { c(); };
  auto midway = store->VerifyAllCurrent(ctx2);
  ASSERT_FALSE(midway);
  EXPECT_TRUE(midway.error().is(errCanceled));
  protector->beforeOpen = nullptr;

  ASSERT_TRUE(store->Close());
  ASSERT_TRUE(store->Close());  // harmless
  auto closed = store->VerifyAllCurrent(Context::background());
  ASSERT_FALSE(closed);
  // The EBADF error under the 'opening identity directory' prefix shows the pass goes through the
  // descriptor that Close released, rather than reopening the path.
  EXPECT_TRUE(closed.error().message().starts_with("opening identity directory: ")) << closed.error().message();
  EXPECT_TRUE(closed.error().hasErrno(EBADF));
  // The protector was closed with the store.
  EXPECT_TRUE(protector->OpenWithRotation(Context::background(), ByteVec(28), ByteVec(1))
                  .error()
                  .is(secretstore::ProtectorClosed));
}

}  // namespace
}  // namespace tesk::identity

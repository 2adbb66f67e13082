/*
 * Checks how normalizeConfig fills in and validates a Config, and how readFull fills a buffer from
 * a ByteSource. An empty Config gets the default credential path, a recovery path formed by
 * appending ".recovery", and every random, runner and file-operation hook set. The path checks
 * refuse a primary that is not an absolute file, and a recovery path that names the primary itself
 * or lies outside its directory.
 */
#include <gtest/gtest.h>

#include "hostcred/backend.hpp"

namespace tesk::hostcred {
namespace {

TEST(ConfigTest, DefaultsFollowTheCredentialPath) {
  auto empty = normalizeConfig({});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->CredentialPath, "/etc/credstore.encrypted/teskd.identity-key");
  EXPECT_EQ(empty->RecoveryPath, "/etc/credstore.encrypted/teskd.identity-key.recovery");
  EXPECT_TRUE(empty->Random && empty->Runner && empty->Files.Link && empty->Files.Rename && empty->Files.Remove &&
              empty->Files.SyncFile && empty->Files.SyncDirectory);

  Config own;
  own.CredentialPath = "/srv/c/key";
  auto normalized = normalizeConfig(own);
  ASSERT_TRUE(normalized);
  // Without a RecoveryPath, the default comes from the given credential path: "/srv/c/key" becomes
  // "/srv/c/key.recovery".
  EXPECT_EQ(normalized->RecoveryPath, "/srv/c/key.recovery");

  // Paths are kept as given, not cleaned.
  own.CredentialPath = "/srv//c/./key";
  own.RecoveryPath = "/srv/c/other";
  normalized = normalizeConfig(own);
  ASSERT_TRUE(normalized);
  EXPECT_EQ(normalized->CredentialPath, "/srv//c/./key");
}

TEST(ConfigTest, RefusesPathsOutsideOneDirectory) {
  const std::string badPrimary = "hostcred: credential path must be an absolute file";
  const std::string badRecovery = "hostcred: recovery path must be a different file in the credential directory";
  struct Case {
    std::string primary, recovery, want;
  };
  // An empty want marks a pair that must be accepted. The recovery path is compared after "//",
  // "." and ".." are resolved: "/srv/c//key" equals the primary and is refused, while
  // "/srv/c/x/../key.recovery" lands in /srv/c and passes.
  const Case cases[] = {
      {"key", "", badPrimary},
      {"/", "", badPrimary},
      {"//", "", badPrimary},
      {"/a/..", "", badPrimary},
      {"/srv/c/key", "/srv/c//key", badRecovery},
      {"/srv/c/key", "/srv/c/./key", badRecovery},
      {"/srv/c/key", "/srv/d/key.recovery", badRecovery},
      {"/srv/c/key", "key.recovery", badRecovery},
      {"/srv/c/key", "/", badRecovery},
      {"/srv/c/key", "/srv/c/x/../key.recovery", ""},
      {"/srv/c/key", "/srv/c/key.old", ""},
  };
  for (const auto& c : cases) {
    Config config;
    config.CredentialPath = c.primary;
    config.RecoveryPath = c.recovery;
    auto normalized = normalizeConfig(config);
    if (c.want.empty()) {
      EXPECT_TRUE(normalized) << c.primary << " " << c.recovery;
    } else {
      ASSERT_FALSE(normalized) << c.primary << " " << c.recovery;
      EXPECT_EQ(normalized.error().message(), c.want) << c.primary << " " << c.recovery;
    }
  }
}

TEST(ConfigTest, ReadFullRefusesShortSources) {
  std::vector<uint8_t> out(32);
  int calls = 0;
  // Delivers one byte per call, so filling 32 bytes takes exactly 32 calls. A source that returns
  // 0 instead ends the read with unexpected EOF.
  ByteSource trickle = [&](std::span<uint8_t> b) -> Result<size_t> {
    ++calls;
    b[0] = 7;
    return 1;
  };
  ASSERT_TRUE(readFull(trickle, out));
  EXPECT_EQ(calls, 32);
  ByteSource dry = [](std::span<uint8_t>) -> Result<size_t> { return 0; };
  auto r = readFull(dry, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unexpected EOF");
}

}  // namespace
}  // namespace tesk::hostcred

/*
 * Tests how tesknetd decides which uid it allows: the name shapes validUserName accepts,
 * resolveAllowedUID choosing between a given uid and a looked-up account name with exact error
 * messages, and lookupUserInFile reading passwd-format lines. A counting lookup lambda shows which
 * inputs ever reach the account lookup, and each file test writes its own contents into a fresh
 * temporary file. The last test runs the real local lookup for root.
 */
#include "allowed_user.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "numbers.hpp"

namespace tesk::tesknetd {
namespace {

TEST(AllowedUserTest, ValidUserName) {
  // Accepted names start with a lower-case letter or underscore and go on with lower-case letters,
  // digits, '-' or '_'; the 32-character name passes and the 33-character one below fails, as do
  // upper case, a leading digit or dash, '.', '$', space, ':' and non-ASCII bytes.
  for (const char* ok : {"teskd", "_svc-1", "a", "_", "a0-_", "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_TRUE(validUserName(ok)) << ok;
  }
  for (const char* bad : {"", "Alice", "9x", "a.b", "-a", "a$", "a b", "a:b", "\xc3\xa9t\xc3\xa9", "abcdefghijklmnopqrstuvwxyz0123456"}) {
    EXPECT_FALSE(validUserName(bad)) << bad;
  }
}

TEST(AllowedUserTest, ResolveAllowedUID) {
  int lookups = 0;
  // Counts its calls and maps a few names to fixed outcomes: a uid, no account, a malformed uid, a
  // uid past uint32, and an error for any other name.
  AccountLookup lookup = [&](std::string_view name) -> Result<std::optional<Account>> {
    ++lookups;
    if (name == "teskd") return Account{"991"};
    if (name == "ghost") return std::optional<Account>();
    if (name == "broken") return Account{"99x"};
    if (name == "huge") return Account{"4294967296"};
    return fail(errorf("unknown user %s", name));
  };
  struct Case {
    bool given;
    uint64_t uid;
    std::string user;
    std::optional<uint32_t> want;
    std::string err;
  };
  // The uid is used only when given is true and user is empty; both or neither is one error.
  // 4294967295 passes and 4294967296 (2^32) is refused, and account uids are parsed with the same
  // range.
  const std::vector<Case> cases = {
      {true, 0, "", 0u, ""},
      {true, 4294967295, "", 4294967295u, ""},
      {true, 4294967296, "", {}, "--allow-uid is outside uint32"},
      {false, 0, "", {}, "exactly one of --allow-uid or --allow-user is required"},
      {true, 5, "teskd", {}, "exactly one of --allow-uid or --allow-user is required"},
      {false, 0, "teskd", 991u, ""},
      {false, 0, "Teskd", {}, "--allow-user must be a canonical local account name"},
      {false, 0, "nobody1", {}, "looking up --allow-user: unknown user nobody1"},
      {false, 0, "ghost", {}, "looking up --allow-user returned no account"},
      {false, 0, "broken", {}, "parsing --allow-user uid: parsing \"99x\": invalid syntax"},
      {false, 0, "huge", {}, "parsing --allow-user uid: parsing \"4294967296\": value out of range"},
  };
  for (const auto& c : cases) {
    auto r = resolveAllowedUID(c.given, c.uid, c.user, lookup);
    if (c.want) {
      ASSERT_TRUE(r) << c.user << ": " << r.error().message();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << c.user;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  // Only well-formed names reach the lookup; the uid path never does.
  EXPECT_EQ(lookups, 5);
  // The parse failure keeps its cause, so errSyntax is still found through the wrapped message.
  auto wrapped = resolveAllowedUID(false, 0, "broken", lookup);
  ASSERT_FALSE(wrapped);
  EXPECT_TRUE(wrapped.error().is(errSyntax));
}

class PasswdFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp replaces XXXXXX with a unique suffix and creates the file; only its path is kept,
    // and TearDown removes it.
    char tmpl[] = "/tmp/tesknetd-passwd-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path_ = tmpl;
  }
  void TearDown() override { (void)::unlink(path_.c_str()); }
  void write(const std::string& content) {
    std::ofstream(path_, std::ios::trunc) << content;
  }
  std::string path_;
};

TEST_F(PasswdFileTest, FindsTheFirstEntryOfExactlyThatName) {
  // The contents hold a commented line, a blank line, teskd2 beside teskd, two teskd entries and a
  // last line without a newline; the expectations show the whole first field must match, the first
  // match wins (991, not 992) and the final line is still read.
  write(
      "root:x:0:0:root:/root:/bin/bash\n"
      "# teskd:x:1:1::/:/bin/false\n"
      "\n"
      "teskd2:x:2:2::/:/bin/false\n"
      "teskd:x:991:991:tesk overlay:/var/lib/teskd:/usr/sbin/nologin\n"
      "teskd:x:992:992::/:/bin/false\n"
      "last:x:1000:1000::/home/last:/bin/sh");  // no final line break
  struct Case {
    const char* name;
    const char* uid;
  };
  for (const Case c : {Case{"root", "0"}, Case{"teskd", "991"}, Case{"teskd2", "2"}, Case{"last", "1000"}}) {
    auto r = lookupUserInFile(path_, c.name);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    ASSERT_TRUE(r->has_value()) << c.name;
    EXPECT_EQ((*r)->uid, c.uid) << c.name;
  }
  // "tesk" is a prefix of real names and "x" is a password field, yet neither matches; an absent
  // name is an error naming the file, not an empty optional.
  for (const char* missing : {"tesk", "x", "bin"}) {
    auto r = lookupUserInFile(path_, missing);
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error().message(), "unknown user " + std::string(missing) + " in " + path_);
  }
}

TEST_F(PasswdFileTest, ShortEntriesDoNotMatch) {
  // Lines with fewer fields than a full entry never match, so the lookup fails.
  write("teskd:x\nteskd\n");
  EXPECT_FALSE(lookupUserInFile(path_, "teskd"));
}

TEST_F(PasswdFileTest, UnreadableFileIsAnError) {
  auto r = lookupUserInFile(path_ + ".missing", "teskd");
  ASSERT_FALSE(r);
  // The open error stays recognisable through isNotExist and carries the path in its message.
  EXPECT_TRUE(isNotExist(r.error()));
  EXPECT_EQ(r.error().message(), "open " + path_ + ".missing: no such file or directory");
}

TEST(LocalUserTest, RootIsFoundInTheLocalAccountFile) {
  auto r = lookupLocalUser("root");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->uid, "0");
  // lookupLocalUser fits AccountLookup, so it is passed straight to resolveAllowedUID.
  auto uid = resolveAllowedUID(false, 0, "root", lookupLocalUser);
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, 0u);
}

}  // namespace
}  // namespace tesk::tesknetd

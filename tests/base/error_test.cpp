/*
 * Tests the Error type. Wrapping with %w keeps the inner message, kinds and errno reachable, while
 * %v only prints. join combines errors line by line, and TRY and TRY_WRAP propagate failures. The
 * formatting verbs shared by sprintf and errorf are checked last.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tesk {
namespace {

constexpr ErrorKind kindA{"pkg: kind a"};
constexpr ErrorKind kindB{"pkg: kind b"};

Result<int> failing() { return fail(Error::fromErrno(EEXIST)); }
Result<int> succeeding() { return 7; }

Result<int> useTry(bool ok) {
  // On failure TRY_WRAP returns early with the given text as a prefix, so v + 1 runs only on
  // success, turning 7 into 8.
  int v = ok ? TRY(succeeding()) : TRY_WRAP(failing(), "adding tun route");
  return v + 1;
}

TEST(ErrorTest, WrapKeepsMessageKindAndErrno) {
  Error inner = Error::fromErrno(EBUSY);
  EXPECT_EQ(inner.message(), "device or resource busy");
  Error outer = errorf("opening %s: %w", "tesk0", inner);
  // Both %w operands are wrapped, so top matches kindA and still finds EBUSY two levels down.
  Error top = errorf("%w: decoding message: %w", Error::of(kindA), outer);
  EXPECT_EQ(top.message(), "pkg: kind a: decoding message: opening tesk0: device or resource busy");
  EXPECT_TRUE(top.is(kindA));
  EXPECT_FALSE(top.is(kindB));
  EXPECT_TRUE(top.hasErrno(EBUSY));
  EXPECT_EQ(top.sysErrno(), EBUSY);
  // %v prints without wrapping.
  Error plain = errorf("cause was %v", Error::of(kindB));
  EXPECT_FALSE(plain.is(kindB));
}

TEST(ErrorTest, JoinPrintsOnePerLineAndMatchesEveryKind) {
  // An empty list yields no error, and a single error comes back as itself rather than as a join.
  EXPECT_FALSE(Error::join(std::vector<Error>{}).has_value());
  auto one = Error::join({Error::of(kindA)});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->message(), "pkg: kind a");
  EXPECT_FALSE(one->isJoin());
  auto two = Error::join({errorf("x: %w", Error::of(kindA)), Error::path("open", "/etc/x", ENOENT)});
  ASSERT_TRUE(two);
  // A join puts each error on its own line, and is and the errno checks match any of its members.
  EXPECT_EQ(two->message(), "x: pkg: kind a\nopen /etc/x: no such file or directory");
  EXPECT_TRUE(two->is(kindA));
  EXPECT_TRUE(isNotExist(*two));
  EXPECT_FALSE(isExist(*two));
  Error wrapped = errorf("rollback: %w", *two);
  EXPECT_TRUE(wrapped.is(kindA));
  EXPECT_TRUE(isNotExist(wrapped));
}

TEST(ErrorTest, TryPropagates) {
  EXPECT_EQ(useTry(true).value(), 8);
  auto r = useTry(false);
  ASSERT_FALSE(r);
  // EEXIST renders as "file exists", after the TRY_WRAP prefix and a colon.
  EXPECT_EQ(r.error().message(), "adding tun route: file exists");
  EXPECT_TRUE(isExist(r.error()));
}

TEST(ErrorTest, Verbs) {
  struct Case {
    std::string got, want;
  };
  // %04o pads to four digits, so 0640 keeps its zero and 02755 already fills them. %q quotes the
  // text, escapes quote, backslash and newline, and writes control bytes and invalid UTF-8 in hex,
  // but keeps valid UTF-8. %% is a literal percent, and %v prints a bool as true.
  const Case cases[] = {
      {sprintf("%d|%d", 42, -7), "42|-7"},
      {sprintf("%04o", 0640), "0640"},
      {sprintf("%04o", 02755), "2755"},
      {sprintf("%q", std::string("a\"b\\c\n\x01\xff")), "\"a\\\"b\\\\c\\n\\x01\\xff\""},
      {sprintf("%q", std::string("caf\xc3\xa9")), "\"caf\xc3\xa9\""},
      {sprintf("100%% %s %v", "x", true), "100% x true"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace tesk

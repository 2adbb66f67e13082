/*
 * Exercises the credential format and the protector that seals and opens secret records with it. A
 * credential is either a bare key of keySize bytes or an encoded key set holding an active key and
 * a fallback key. The helpers build both kinds and seal records under a chosen key with a separate
 * one-key protector. The tests check that a protector opens with the active key or else the
 * fallback, reporting rotated when the fallback was used. They also cover the order in which
 * errors are reported, that a changed byte fails authentication, and that Close waits for opens
 * already running.
 */
#include "secretstore/protector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tesk::secretstore {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// A keySize-byte key of one repeated byte; distinct fills give distinct keys.
ByteVec key(std::uint8_t fill) { return ByteVec(keySize, fill); }

ByteVec bytesOf(std::string_view s) { return ByteVec(s.begin(), s.end()); }

// Copies the encoded key set into a plain vector so tests can index and alter its bytes.
ByteVec keySet(const ByteVec& active, const ByteVec& fallback) {
  auto encoded = EncodeKeySet(active, fallback);
  EXPECT_TRUE(encoded) << encoded.error().message();
  return ByteVec(encoded->span().begin(), encoded->span().end());
}

// Passes nullopt when no fallback is given, since an empty fallback buffer is refused rather than
// treated as absent.
std::unique_ptr<Protector> mustNew(const ByteVec& active, std::optional<ByteVec> fallback = std::nullopt) {
  auto p = fallback ? New(active, Bytes(*fallback)) : New(active, std::nullopt);
  EXPECT_TRUE(p) << p.error().message();
  return std::move(*p);
}

// Seals with a fresh one-key protector for k, so records under a fallback or foreign key come from
// outside the protector under test.
ByteVec sealWith(const ByteVec& k, std::string_view plaintext, const ByteVec& ad) {
  auto p = mustNew(k);
  auto sealed = p->Seal(Context::background(), bytesOf(plaintext), ad);
  EXPECT_TRUE(sealed) << sealed.error().message();
  return *sealed;
}

// The context is cancelled before it is returned, so it is already done at its first use.
Context endedContext() {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  return ctx;
}

const ByteVec kA = key(0xa1);
const ByteVec kB = key(0xb2);
const ByteVec kC = key(0xc3);
const ByteVec kAD = bytesOf("label\0profile");

// The key set is 85 bytes: a 19-byte header, a version byte (1) at offset 19, a key count (2) at
// offset 20, the active key at 21 to 52 and the fallback at 53 to 84.
TEST(CredentialTest, SingleKeyAndKeySetRoundTrip) {
  auto single = credentialParts(kA);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->active.data(), kA.data());  // a view, not a copy
  EXPECT_EQ(single->active.size(), keySize);
  EXPECT_FALSE(single->fallback);
  EXPECT_FALSE(single->hasFallback);
  EXPECT_EQ(CredentialHasFallback(kA).value(), false);
  // A single key has no fallback, so it never matches one, not even itself.
  EXPECT_EQ(CredentialFallbackMatches(kA, kA).value(), false);

  const ByteVec set = keySet(kA, kB);
  ASSERT_EQ(set.size(), keySetSize);
  EXPECT_EQ(std::string(set.begin(), set.begin() + 19), std::string("kavrinostel-keyset\0", 19));
  EXPECT_EQ(set[19], 1);
  EXPECT_EQ(set[20], 2);
  auto parts = credentialParts(set);
  ASSERT_TRUE(parts);
  EXPECT_TRUE(parts->hasFallback);
  EXPECT_EQ(ByteVec(parts->active.begin(), parts->active.end()), kA);
  ASSERT_TRUE(parts->fallback);
  EXPECT_EQ(ByteVec(parts->fallback->begin(), parts->fallback->end()), kB);
  EXPECT_EQ(parts->active.data(), set.data() + 21);
  EXPECT_EQ(CredentialHasFallback(set).value(), true);
  EXPECT_EQ(CredentialFallbackMatches(set, kB).value(), true);
  EXPECT_EQ(CredentialFallbackMatches(set, kA).value(), false);
  // The match is exact: a 31-byte prefix of kB does not match.
  EXPECT_EQ(CredentialFallbackMatches(set, ByteVec(kB.begin(), kB.end() - 1)).value(), false);
  auto active = CopyActiveKey(set);
  ASSERT_TRUE(active);
  EXPECT_EQ(ByteVec(active->span().begin(), active->span().end()), kA);
  EXPECT_NE(active->data(), set.data() + 21);  // a copy
}

// Every malformed credential is refused by all five entry points with the same KeyInvalid error.
// The cases sit on either side of the valid lengths 32 and 85, or change one header, version or
// count byte.
TEST(CredentialTest, EveryInvalidShapeIsKeyInvalid) {
  const ByteVec good = keySet(kA, kB);
  // Returns a copy of the good key set with one byte replaced.
  auto with = [&](std::size_t at, std::uint8_t v) {
    ByteVec b = good;
    b[at] = v;
    return b;
  };
  ByteVec equalKeys = good;
  // Writing kA over the fallback at offset 53 makes both keys equal.
  std::copy(kA.begin(), kA.end(), equalKeys.begin() + 53);
  ByteVec longer = good;
  longer.push_back(0);
  const std::pair<const char*, ByteVec> cases[] = {
      {"empty", {}},
      {"31 bytes", ByteVec(31, 1)},
      {"33 bytes", ByteVec(33, 1)},
      {"84 bytes", ByteVec(good.begin(), good.end() - 1)},
      {"86 bytes", longer},
      {"newline for the header's zero byte", with(18, '\n')},
      {"header letter changed", with(0, 'K')},
      {"version 2", with(19, 2)},
      {"version 0", with(19, 0)},
      {"key count 1", with(20, 1)},
      {"key count 3", with(20, 3)},
      {"equal keys", equalKeys},
  };
  for (const auto& [name, plaintext] : cases) {
    SCOPED_TRACE(name);
    auto parts = credentialParts(plaintext);
    ASSERT_FALSE(parts);
    EXPECT_TRUE(parts.error().is(KeyInvalid));
    EXPECT_EQ(parts.error().message(), "secretstore: key invalid");
    EXPECT_TRUE(CredentialHasFallback(plaintext).error().is(KeyInvalid));
    EXPECT_TRUE(CredentialFallbackMatches(plaintext, kB).error().is(KeyInvalid));
    EXPECT_TRUE(CopyActiveKey(plaintext).error().is(KeyInvalid));
    EXPECT_TRUE(NewFromCredential(plaintext).error().is(KeyInvalid));
  }
}

// Equal keys, a short active key, a long fallback and two empty keys are all refused.
TEST(CredentialTest, EncodeKeySetRefusesBadKeys) {
  const std::pair<ByteVec, ByteVec> cases[] = {
      {kA, kA},
      {ByteVec(31, 1), kB},
      {kA, ByteVec(33, 1)},
      {{}, {}},
  };
  for (const auto& [active, fallback] : cases) {
    auto r = EncodeKeySet(active, fallback);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(KeyInvalid));
  }
}

// Wrong key lengths, a fallback equal to the active key and an empty fallback buffer are all
// KeyInvalid.
TEST(ProtectorTest, ConstructionRules) {
  const RandomSource random = systemRandom();
  EXPECT_TRUE(newWithRandom(ByteVec(31, 1), std::nullopt, random).error().is(KeyInvalid));
  EXPECT_TRUE(newWithRandom(kA, Bytes(ByteVec(33, 1)), random).error().is(KeyInvalid));
  EXPECT_TRUE(newWithRandom(kA, Bytes(kA), random).error().is(KeyInvalid));
  EXPECT_TRUE(newWithRandom(kA, Bytes(ByteVec{}), random).error().is(KeyInvalid));  // empty is not absent
  // Key checks come before the random source check.
  EXPECT_TRUE(newWithRandom(ByteVec(31, 1), std::nullopt, nullptr).error().is(KeyInvalid));
  auto noRandom = newWithRandom(kA, std::nullopt, nullptr);
  ASSERT_FALSE(noRandom);
  EXPECT_EQ(noRandom.error().message(), "secretstore: randomness source is required");

  // The protector copies the keys: wiping the caller's buffer changes nothing.
  ByteVec active = kA;
  auto p = mustNew(active);
  std::fill(active.begin(), active.end(), 0);
  // The record is sealed under kA separately, so opening it shows the protector kept its own copy
  // after the caller's buffer was zeroed.
  EXPECT_TRUE(p->OpenWithRotation(Context::background(), sealWith(kA, "x", kAD), kAD));
}

// NewFromCredential takes either form: a bare key yields a one-key protector, and a key set yields
// one with a fallback.
TEST(ProtectorTest, OpensWithActiveThenFallbackKey) {
  auto single = NewFromCredential(kA);
  ASSERT_TRUE(single);
  auto fromSet = NewFromCredential(keySet(kA, kB));
  ASSERT_TRUE(fromSet);
  const auto ctx = Context::background();

  auto active = (*fromSet)->OpenWithRotation(ctx, sealWith(kA, "active secret", kAD), kAD);
  ASSERT_TRUE(active) << active.error().message();
  EXPECT_EQ(active->plaintext.view(), "active secret");
  // The active key opened it, so rotated is false; the fallback open below reports true.
  EXPECT_FALSE(active->rotated);

  auto fallback = (*fromSet)->OpenWithRotation(ctx, sealWith(kB, "old secret", kAD), kAD);
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ(fallback->plaintext.view(), "old secret");
  EXPECT_TRUE(fallback->rotated);

  // A one-key protector does not know the old key.
  EXPECT_TRUE((*single)->OpenWithRotation(ctx, sealWith(kB, "old secret", kAD), kAD).error().is(AuthenticationFailed));
  auto foreign = (*fromSet)->OpenWithRotation(ctx, sealWith(kC, "foreign", kAD), kAD);
  ASSERT_FALSE(foreign);
  // A key outside the set fails authentication with this text.
  EXPECT_EQ(foreign.error().message(), "secretstore: authentication failed");

  // Seal uses the active key with a fresh nonce each time.
  auto s1 = (*fromSet)->Seal(ctx, bytesOf("same"), kAD);
  auto s2 = (*fromSet)->Seal(ctx, bytesOf("same"), kAD);
  ASSERT_TRUE(s1 && s2);
  // The first 12 bytes are the nonce, and two seals of the same plaintext must differ there.
  EXPECT_NE(ByteVec(s1->begin(), s1->begin() + 12), ByteVec(s2->begin(), s2->begin() + 12));
  auto reopened = (*fromSet)->OpenWithRotation(ctx, *s1, kAD);
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->rotated);
  // Open gives the plaintext alone, without the rotated flag.
  EXPECT_EQ((*fromSet)->Open(ctx, *s2, kAD)->view(), "same");
}

TEST(ProtectorTest, ShortAndEmptyRecords) {
  auto p = mustNew(kA, kB);
  const auto ctx = Context::background();
  const ByteVec empty = sealWith(kA, "", kAD);
  // 28 bytes is a 12-byte nonce, no ciphertext and a 16-byte tag.
  ASSERT_EQ(empty.size(), 28u);
  auto opened = p->OpenWithRotation(ctx, empty, kAD);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(opened->plaintext.empty());
  EXPECT_FALSE(opened->rotated);

  // Truncations to nothing, to one byte, to the nonce alone and to one byte short all report
  // AuthenticationFailed rather than a separate length error.
  for (std::size_t n : {0, 1, 12, 27}) {
    auto r = p->OpenWithRotation(ctx, ByteVec(empty.begin(), empty.begin() + static_cast<long>(n)), kAD);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(AuthenticationFailed)) << n;
  }
}

TEST(ProtectorTest, AnyChangedByteFailsAuthentication) {
  auto p = mustNew(kA, kB);
  const auto ctx = Context::background();
  // Both keys are looped over, so tampering is also caught on the fallback path.
  for (const ByteVec& k : {kA, kB}) {
    const ByteVec sealed = sealWith(k, "identity record", kAD);
    // Every byte: nonce (0-11), ciphertext, tag (last 16).
    for (std::size_t i = 0; i < sealed.size(); ++i) {
      ByteVec changed = sealed;
      // Flips the lowest bit of one record byte; additional-data bytes get their top bit flipped
      // instead.
      changed[i] ^= 0x01;
      auto r = p->OpenWithRotation(ctx, changed, kAD);
      ASSERT_FALSE(r) << "byte " << i;
      EXPECT_TRUE(r.error().is(AuthenticationFailed));
    }
    for (std::size_t i = 0; i < kAD.size(); ++i) {
      ByteVec ad = kAD;
      ad[i] ^= 0x80;
      EXPECT_TRUE(p->OpenWithRotation(ctx, sealed, ad).error().is(AuthenticationFailed)) << "ad byte " << i;
    }
    ByteVec shorterAD(kAD.begin(), kAD.end() - 1);
    EXPECT_TRUE(p->OpenWithRotation(ctx, sealed, shorterAD).error().is(AuthenticationFailed));
    // A failed open leaves the protector usable.
    EXPECT_TRUE(p->OpenWithRotation(ctx, sealed, kAD));
  }
}

// Errors come in a fixed order: an ended context first, then empty additional data, then a closed
// protector.
TEST(ProtectorTest, CheckOrderAndClose) {
  auto p = mustNew(kA);
  const ByteVec sealed = sealWith(kA, "x", kAD);
  const auto ended = endedContext();

  // An empty record and empty data with an ended context still report the context error, so that
  // check comes before any other.
  auto ctxFirst = p->OpenWithRotation(ended, ByteVec{}, ByteVec{});
  ASSERT_FALSE(ctxFirst);
  EXPECT_EQ(ctxFirst.error().message(), "opening secret record: context canceled");
  EXPECT_TRUE(ctxFirst.error().is(errCanceled));

  auto noAD = p->OpenWithRotation(Context::background(), sealed, ByteVec{});
  ASSERT_FALSE(noAD);
  EXPECT_EQ(noAD.error().message(), "secretstore: additional data is required");

  // Close succeeds, and a second Close below succeeds too.
  ASSERT_TRUE(p->Close());
  auto closed = p->OpenWithRotation(Context::background(), sealed, kAD);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(ProtectorClosed));
  EXPECT_EQ(closed.error().message(), "secretstore: protector closed");
  // Empty additional data and an ended context are still reported first.
  EXPECT_EQ(p->OpenWithRotation(Context::background(), sealed, ByteVec{}).error().message(),
            "secretstore: additional data is required");
  EXPECT_TRUE(p->OpenWithRotation(ended, sealed, kAD).error().is(errCanceled));
  EXPECT_TRUE(p->Seal(Context::background(), bytesOf("x"), kAD).error().is(ProtectorClosed));
  EXPECT_TRUE(p->Close());  // harmless
}

TEST(ProtectorTest, SealReportsRandomFailure) {
  // The random source always fails. Construction still succeeds, and the failure surfaces from
  // Seal wrapped with the nonce context.
  auto p = newWithRandom(kA, std::nullopt, [](std::span<std::uint8_t>) -> Status { return fail(Error("no entropy")); });
  ASSERT_TRUE(p);
  auto r = (*p)->Seal(Context::background(), bytesOf("x"), kAD);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "generating secret-record nonce: no entropy");
}

TEST(ProtectorTest, CloseWaitsForRunningOpens) {
  auto p = mustNew(kA, kB);
  // Sealed under the fallback key, so each successful open goes through the fallback and reports
  // rotated.
  const ByteVec sealed = sealWith(kB, std::string(4096, 's'), kAD);
  std::atomic<int> opened{0}, closed{0}, other{0};
  std::vector<std::thread> threads;
  // Four threads each open 200 times, giving 800 results. Each must be either a full success or
  // ProtectorClosed; anything else counts as other.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto r = p->OpenWithRotation(Context::background(), sealed, kAD);
        if (r && r->rotated && r->plaintext.view() == std::string(4096, 's')) {
          ++opened;
        } else if (!r && r.error().is(ProtectorClosed)) {
          ++closed;
        } else {
          ++other;
        }
      }
    });
  }
  // Yielding lets the threads start, so Close may land before, during or after their opens.
  std::this_thread::yield();
  ASSERT_TRUE(p->Close());
  for (auto& t : threads) t.join();
  EXPECT_EQ(other.load(), 0);
  // No open is lost or cut short: every one either succeeded or saw the protector closed.
  EXPECT_EQ(opened.load() + closed.load(), 800);
  EXPECT_TRUE(p->OpenWithRotation(Context::background(), sealed, kAD).error().is(ProtectorClosed));
}

}  // namespace
}  // namespace tesk::secretstore

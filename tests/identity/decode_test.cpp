/*
 * Tests identity record decoding in its two forms, and the strict JSON reader and bounded file
 * reader beneath them. The envelope form carries format, version, profile id, algorithm and an
 * unpadded base64 sealed payload; the other form is the bare record JSON. Helpers build a valid
 * persistedRecord for kID, seal its text, wrap it in an envelope and serialise it, while
 * replaced() edits raw text to make malformed input. Each case pairs an input with a Want: either
 * success with an expected needsMigration flag, or an ErrorKind with its full message. check()
 * compares a decode result against that Want.
 */
#include <fcntl.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "base/fd.hpp"
#include "store_fixture.hpp"

namespace tesk::identity {
namespace {

// kOther differs from kID and is used for records of another profile and for envelopes moved from
// one.
const std::string kID = testing::profileID(0x5eed);
const std::string kOther = testing::profileID(0xf00d);

// A valid record for kID with only its version overridden; by default it is the current
// recordVersion.
persistedRecord record(std::int64_t version = recordVersion) {
  persistedRecord r = testing::validRecord(kID);
  r.Version = version;
  return r;
}

std::string recordText(const persistedRecord& r) { return testing::recordJSON(r); }

// Every field starts at its current constant, so each case can change just one field.
persistedEnvelope envelope(std::string payload) {
  persistedEnvelope e;
  e.Format = std::string(envelopeFormat);
  e.Version = envelopeVersion;
  e.ProfileID = kID;
  e.Algorithm = std::string(envelopeAlgorithm);
  e.Payload = std::move(payload);
  return e;
}

// id defaults to kID; passing kOther seals the text for another profile.
std::string sealed(const ByteVec& key, std::string_view plaintext, const std::string& id = kID) {
  return testing::sealedPayload(id, key, plaintext);
}

std::string envelopeText(persistedEnvelope e) { return testing::envelopeJSON(e); }

// Replaces the first occurrence of from with to.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
  // The EXPECT makes a case fail when from does not occur, instead of quietly testing unchanged
  // input.
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// kind set to nullptr means success; otherwise message is the complete expected error text.
struct Want {
  const ErrorKind* kind;  // nullptr: success
  std::string message;
  bool needsMigration = false;
};

// The failure builders add the prefix that each ErrorKind puts before its detail text.
Want ok(bool needsMigration) { return {nullptr, "", needsMigration}; }
Want corrupt(std::string_view text) { return {&Corrupt, "identity: corrupt: " + std::string(text)}; }
Want unsupported(std::string_view text) { return {&Unsupported, "identity: unsupported: " + std::string(text)}; }

// On success it compares the profile id, node key and creation time with a fresh validRecord. On
// failure it compares the error kind and the exact message.
void check(const Result<DecodedRecord>& got, const Want& want) {
  if (want.kind == nullptr) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->needsMigration, want.needsMigration);
    EXPECT_EQ(got->record.ProfileID, kID);
    EXPECT_EQ(got->record.NodePrivateKey, testing::validRecord(kID).NodePrivateKey);
    EXPECT_EQ(got->record.CreatedAt, testing::validRecord(kID).CreatedAt);
    return;
  }
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(*want.kind));
  EXPECT_EQ(got.error().message(), want.message);
}

TEST_F(StoreTest, DecodeRecordForms) {
  const std::string current = recordText(record());
  const std::string legacy = recordText(record(legacyRecordVersion));
  const std::string payload = sealed(kActive, current);
  std::string wrapped;
  // Splits the payload into 20-character lines ending in CRLF. The case list expects this to
  // decode as a current envelope, so line breaks inside the payload are ignored.
  for (std::size_t i = 0; i < payload.size(); i += 20) wrapped += payload.substr(i, 20) + "\r\n";

  // A legacy record that still has a pending node key is rejected as legacy rotation state.
  persistedRecord v1Pending = record(legacyRecordVersion);
  v1Pending.PendingNodePrivateKey = "privkey:next";
  persistedRecord foreignID = record();
  foreignID.ProfileID = kOther;
  // An unregistered record may carry a pending authorization URL.
  persistedRecord unregisteredWithURL = record();
  unregisteredWithURL.IsRegistered = false;
  unregisteredWithURL.PendingAuthURL = "https://login.example.com/a/1";
  // The fingerprint is malformed, so decoding reaches validation and fails there.
  persistedRecord broken = record();
  broken.ControlKeyFingerprint = "sha256:AA";

  // A payload whose text length gives exactly 32832 bytes, and one over.
  const std::string maxPayload = base64::encodeUnpadded(ByteVec(32832, 7));
  // 32832 bytes is 10944 groups of 3 bytes, so its unpadded base64 is exactly 10944 × 4 = 43776
  // characters. That length passes the size check and fails only at authentication, while two more
  // characters fail the size check.
  ASSERT_EQ(maxPayload.size(), 43776u);
  persistedEnvelope upperID = envelope(payload);
  upperID.ProfileID = "ABC";
  persistedEnvelope upperAlg = envelope(payload);
  upperAlg.Algorithm = "AES-256-GCM";
  persistedEnvelope v2 = envelope(payload);
  v2.Version = 2;
  // An envelope copied from another profile with its profile_id edited.
  persistedEnvelope moved = envelope(sealed(kActive, replaced(current, kID, kOther), kOther));

  // Every failure in the probe step gives the same "record is not valid json" text. needsMigration
  // is expected false only for the current record sealed under the active key, including the
  // line-wrapped payload; the fallback key, a legacy record and each plaintext form need
  // migration. For duplicate members the later value counts, and null leaves a value empty. The
  // payload must be unpadded standard base64 with zero trailing bits.
  const std::pair<std::string, std::pair<std::string, Want>> cases[] = {
      {"current envelope", {envelopeText(envelope(payload)), ok(false)}},
      {"envelope sealed under the fallback key", {envelopeText(envelope(sealed(kFallback, current))), ok(true)}},
      {"legacy record in envelope", {envelopeText(envelope(sealed(kActive, legacy))), ok(true)}},
      {"payload wrapped in lines", {envelopeText(envelope(wrapped)), ok(false)}},
      {"plaintext form", {current, ok(true)}},
      {"plaintext form, legacy", {legacy, ok(true)}},
      {"plaintext form with white space around", {" \n" + current + "\n\t ", ok(true)}},
      {"plaintext, members in other case", {replaced(current, "\"profile_id\"", "\"Profile_ID\""), ok(true)}},
      {"plaintext, later duplicate counts",
       {replaced(current, "{", "{\"node_private_key\":\" bad\","), ok(true)}},
      {"plaintext, null keeps empty values",
       {replaced(current, "{", "{\"pending_auth_url\":null,\"pending_node_private_key\":null,"), ok(true)}},
      {"unregistered with url", {recordText(unregisteredWithURL), ok(true)}},
      // Step 1: the probe.
      {"not json", {"kavrinostel", corrupt("record is not valid json")}},
      {"empty file", {"", corrupt("record is not valid json")}},
      {"array", {"[]", corrupt("record is not valid json")}},
      {"two values", {current + current, corrupt("record is not valid json")}},
      {"truncated", {current.substr(0, current.size() - 1), corrupt("record is not valid json")}},
      {"format is a number", {"{\"format\":1}", corrupt("record is not valid json")}},
      // Step 2: the plaintext form.
      {"format null", {replaced(current, "{", "{\"format\":null,"), corrupt("decoding identity plaintext")}},
      {"format empty", {replaced(current, "{", "{\"format\":\"\","), corrupt("decoding identity plaintext")}},
      {"json null", {"null", unsupported("identity record version")}},
      {"no version", {replaced(current, "\"version\":2,", ""), unsupported("identity record version")}},
      {"version 0", {recordText(record(0)), unsupported("identity record version")}},
      {"version 3", {recordText(record(3)), unsupported("identity record version")}},
      {"version as text", {replaced(current, "\"version\":2", "\"version\":\"2\""), corrupt("decoding identity plaintext")}},
      {"version with fraction", {replaced(current, "\"version\":2", "\"version\":2.0"), corrupt("decoding identity plaintext")}},
      {"registered as text",
       {replaced(current, "\"is_registered\":true", "\"is_registered\":\"true\""), corrupt("decoding identity plaintext")}},
      {"bad timestamp",
       {replaced(current, "2024-06-01T08:30:00Z", "2024-06-01 08:30:00Z"), corrupt("decoding identity plaintext")}},
      {"unknown member", {replaced(current, "{", "{\"extra\":1,"), corrupt("decoding identity plaintext")}},
      {"legacy with pending key", {recordText(v1Pending), corrupt("legacy identity rotation state")}},
      {"record of another profile", {recordText(foreignID), corrupt("record profile binding")}},
      {"record breaking a rule", {recordText(broken), corrupt("validating identity record")}},
      {"record missing a timestamp",
       {replaced(current, "\"updated_at\":\"2024-06-01T08:30:00Z\"", "\"updated_at\":null"),
        corrupt("validating identity record")}},
      // The envelope.
      {"other format", {replaced(envelopeText(envelope(payload)), "kavrinostel.identity", "kavrinostel.other"),
                        unsupported("identity envelope format")}},
      {"format in other case", {replaced(envelopeText(envelope(payload)), "kavrinostel.identity", "Kavrinostel.identity"),
                                unsupported("identity envelope format")}},
      {"envelope with extra member",
       {replaced(envelopeText(envelope(payload)), "{", "{\"note\":\"x\","), corrupt("decoding identity envelope")}},
      {"envelope version as text",
       {replaced(envelopeText(envelope(payload)), "\"version\":1", "\"version\":\"1\""), corrupt("decoding identity envelope")}},
      {"envelope version 2", {envelopeText(v2), unsupported("identity envelope version or algorithm")}},
      {"algorithm upper case", {envelopeText(upperAlg), unsupported("identity envelope version or algorithm")}},
      {"profile id upper case", {envelopeText(upperID), corrupt("envelope profile binding")}},
      {"empty payload", {envelopeText(envelope("")), corrupt("protected payload size")}},
      {"one-character payload", {envelopeText(envelope("A")), corrupt("protected payload size")}},
      {"payload of 43776 characters", {envelopeText(envelope(maxPayload)), corrupt("identity envelope authentication")}},
      {"payload of 43778 characters", {envelopeText(envelope(maxPayload + "AA")), corrupt("protected payload size")}},
      {"padded payload", {envelopeText(envelope(payload + "==")), corrupt("protected payload encoding")}},
      {"non-zero trailing bits", {envelopeText(envelope("Zh")), corrupt("protected payload encoding")}},
      {"url alphabet", {envelopeText(envelope("Zm-_")), corrupt("protected payload encoding")}},
      {"payload of 27 bytes", {envelopeText(envelope(base64::encodeUnpadded(ByteVec(27, 1)))),
                               corrupt("identity envelope authentication")}},
      {"foreign key", {envelopeText(envelope(sealed(kForeign, current))), corrupt("identity envelope authentication")}},
      {"moved from another profile", {envelopeText(moved), corrupt("identity envelope authentication")}},
      // The sealed record JSON.
      {"sealed garbage", {envelopeText(envelope(sealed(kActive, "not json"))), corrupt("decoding identity plaintext")}},
      {"sealed two values",
       {envelopeText(envelope(sealed(kActive, current + " " + current))), corrupt("decoding identity plaintext")}},
      {"sealed record of another profile",
       {envelopeText(envelope(sealed(kActive, recordText(foreignID)))), corrupt("record profile binding")}},
      {"sealed version 3", {envelopeText(envelope(sealed(kActive, recordText(record(3))))),
                            unsupported("identity record version")}},
  };
  // Every case decodes against kID, which is what the profile-binding cases rely on.
  for (const auto& [name, c] : cases) {
    SCOPED_TRACE(name);
    check(decode(kID, c.first), c.second);
  }
}

// Errors from the protector keep their kind after the envelope decoder wraps them.
TEST_F(StoreTest, DecodeRecordPassesOnProtectorFailures) {
  const std::string file = envelopeText(envelope(sealed(kActive, recordText(record()))));
  auto [ended, cancel] = Context::withCancel(Context::background());
  cancel();
  // decodeRecord is called directly so the canceled context reaches the protector.
  auto canceled = store->decodeRecord(ended, kID, bytes(file));
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(), "opening identity envelope: opening secret record: context canceled");
  EXPECT_TRUE(canceled.error().is(errCanceled));

  // After Close, envelope decoding fails with ProtectorClosed, but the plaintext form still
  // decodes because it needs no key.
  ASSERT_TRUE(protector->Close());
  auto closed = decode(kID, file);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "opening identity envelope: secretstore: protector closed");
  EXPECT_TRUE(closed.error().is(secretstore::ProtectorClosed));
  // The plaintext form needs no key.
  EXPECT_TRUE(decode(kID, recordText(record())));
}

// Trailing spaces keep the JSON valid while reaching exactly maxRecordPlaintextSize bytes, which
// is accepted; one byte more is rejected. Called directly, decodePlaintextRecord reports no
// migration for a current record, while decode reports it for the plaintext form.
TEST(DecodePlaintextRecordTest, SizeLimit) {
  const std::string text = testing::recordJSON(record());
  const std::string atLimit = text + std::string(maxRecordPlaintextSize - text.size(), ' ');
  auto ok = decodePlaintextRecord(atLimit, kID);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_FALSE(ok->needsMigration);
  auto over = decodePlaintextRecord(atLimit + " ", kID);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "identity: corrupt: identity plaintext size");
}

// Whitespace after the value is accepted. A second complete value gives the "multiple json values"
// text, while an invalid or incomplete trailing token fails with the "reading trailing" prefix.
// The last case shows that braces inside a string do not end the first value.
TEST(DecodeStrictTest, TrailingValues) {
  const std::string text = testing::recordJSON(record());
  persistedRecord r;
  EXPECT_TRUE(decodeStrict(text + " \n", r));
  EXPECT_EQ(r.Version, 2);
  struct Case {
    std::string input, want;
  };
  const Case cases[] = {
      {text + text, "identity record contains multiple json values"},
      {text + " null", "identity record contains multiple json values"},
      {text + " {} {}", "identity record contains multiple json values"},
      {text + " {\"a\":[1,{\"b\":\"}\"}]}", "identity record contains multiple json values"},
      {"{\"machine_private_key\":\"}{\"}{}", "identity record contains multiple json values"},
  };
  for (const auto& c : cases) {
    persistedRecord target;
    auto st = decodeStrict(c.input, target);
    ASSERT_FALSE(st) << c.input;
    EXPECT_EQ(st.error().message(), c.want);
  }
  for (const std::string& trailing : {text + " x", text + " {", text + " 5"}) {
    persistedRecord target;
    auto st = decodeStrict(trailing, target);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("reading trailing identity record: ")) << st.error().message();
  }
  // Input made only of whitespace counts as a clean end.
  EXPECT_TRUE(ensureJSONEOF(" \r\n\t"));
}

// Nothing reads while the write runs, so content must fit in the pipe buffer. The writer end
// closes on return, so the reader sees EOF right after the content.
UniqueFd pipeWith(std::string_view content) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd reader(fds[0]), writer(fds[1]);
  EXPECT_EQ(::write(writer.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
  return reader;
}

// Reads of 0 to 5000 bytes with a 5000 limit return the content unchanged. 5001 bytes gives
// Corrupt, and an invalid descriptor gives a wrapped read error.
TEST(ReadBoundedTest, Limit) {
  for (std::size_t n : {0, 1, 100, 5000}) {
    const std::string content(n, 'x');
    // The temporary UniqueFd lives until the end of the full expression, so its descriptor stays
    // open during readBounded.
    auto got = readBounded(pipeWith(content).get(), 5000);
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(got->view(), content);
  }
  auto over = readBounded(pipeWith(std::string(5001, 'x')).get(), 5000);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(Corrupt));
  EXPECT_EQ(over.error().message(), "identity: corrupt: identity record exceeds size limit");

  auto bad = readBounded(-1, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "reading identity record: read: bad file descriptor");
}

}  // namespace
}  // namespace tesk::identity

/*
 * Implements the conversions and content rules of identity records. The JSON field tables map
 * envelope and record members, the destructors wipe private key texts, and small helpers build a
 * record's file name and its additional data. validateRecord checks a decoded Record member by
 * member: key texts through the UTF-8 white-space tests, the pending node key against the current
 * one in constant time, and any pending authorization link through isHTTPSAuthURL.
 */
#include "identity/record.hpp"

#include "base/json_timestamp.hpp"
#include "base/secret_bytes.hpp"
#include "identity/auth_url.hpp"

namespace tesk::identity {

namespace {

constexpr std::string_view fingerprintPrefix = "sha256:";
// The prefix's 7 characters plus 64 hexadecimal digits.
constexpr std::size_t fingerprintSize = 71;

// The code point of a complete UTF-8 sequence of n bytes at s, or -1.
long decodeUTF8(std::string_view s) noexcept {
  if (s.empty()) return -1;
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n;
  long cp;
  if (b0 < 0x80) return b0;
  // 0xC0 and 0xC1 are not accepted as lead bytes, because they could only start overlong two-byte
  // forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return -1;
  }
  // The sequence must fill s exactly, so a lead byte with too few or too many bytes after it gives
  // -1.
  if (s.size() != n) return -1;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = cp << 6 | (b & 0x3F);
  }
  return cp;
}

// The White_Space property of Unicode.
bool isUnicodeSpace(long cp) noexcept {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool startsWithSpace(std::string_view s) noexcept {
  // Tries lengths 1 to 4 and stops at the first one that decodes: for "\xC2\xA0x", length 1 fails
  // and length 2 yields U+00A0, which is a space. Bytes that never decode count as no space.
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    if (const long cp = decodeUTF8(s.substr(0, n)); cp >= 0) return isUnicodeSpace(cp);
  }
  return false;
}

bool endsWithSpace(std::string_view s) noexcept {
  for (std::size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    // Read from the end, a lone continuation byte never decodes, so for text ending in the three
    // bytes of U+3000, lengths 1 and 2 fail and length 3 is tested.
    if (const long cp = decodeUTF8(s.substr(s.size() - n)); cp >= 0) return isUnicodeSpace(cp);
  }
  return false;
}

// 1 to 128 bytes without white space at either end.
bool isKeyText(std::string_view s) noexcept {
  return !s.empty() && s.size() <= maxKeyTextSize && !startsWithSpace(s) && !endsWithSpace(s);
}

bool isLowerHex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Key texts are compared in constant time.
bool sameText(std::string_view a, std::string_view b) noexcept {
  return constantTimeEqual({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()},
                           {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
}

Error invalid(std::string_view text) { return kindError(Invalid, text); }

}  // namespace

Error kindError(const ErrorKind& kind, std::string_view text) { return errorf("%w: %s", Error::of(kind), text); }

// Copies are defaulted, so each copy holds its own strings and wipes them when it is destroyed.
persistedRecord::~persistedRecord() {
  wipe(MachinePrivateKey);
  wipe(NodePrivateKey);
  wipe(PendingNodePrivateKey);
}

Record::~Record() {
  wipe(MachinePrivateKey);
  wipe(NodePrivateKey);
  wipe(PendingNodePrivateKey);
}

std::array<json::Field, 5> jsonFields(persistedEnvelope& e) {
  return {json::Field::text("format", e.Format),
          json::Field::integer("version", e.Version),
          json::Field::text("profile_id", e.ProfileID),
          json::Field::text("algorithm", e.Algorithm),
          json::Field::text("payload", e.Payload)};
}

std::array<json::Field, 11> jsonFields(persistedRecord& r) {
  // Both pending members are left out of the JSON when they are empty.
  return {json::Field::integer("version", r.Version),
          json::Field::text("profile_id", r.ProfileID),
          json::Field::text("machine_private_key", r.MachinePrivateKey),
          json::Field::text("node_private_key", r.NodePrivateKey),
          json::Field::text("pending_node_private_key", r.PendingNodePrivateKey, json::Omit::WhenEmpty),
          json::Field::text("control_public_key", r.ControlPublicKey),
          json::Field::text("control_key_fingerprint", r.ControlKeyFingerprint),
          json::Field::text("pending_auth_url", r.PendingAuthURL, json::Omit::WhenEmpty),
          json::Field::boolean("is_registered", r.IsRegistered),
          json::Field::custom("created_at", r.CreatedAt, json::timestampCodec),
          json::Field::custom("updated_at", r.UpdatedAt, json::timestampCodec)};
}

bool isProfileID(std::string_view text) noexcept {
  if (text.size() != profileIDSize) return false;
  for (char c : text) {
    if (!isLowerHex(c)) return false;
  }
  return true;
}

std::string recordFileName(std::string_view profileID) {
  std::string name(profileID);
  name += ".json";
  return name;
}

std::string recordAdditionalData(std::string_view profileID) {
  std::string ad(recordAdditionalDataLabel);
  // The zero byte keeps the label and the profile ID apart in the authenticated data.
  ad.push_back('\0');
  ad += profileID;
  return ad;
}

// Copies every member except Version; Record's destructor wipes the copied key texts.
Record fromPersisted(const persistedRecord& p) {
  Record r;
  r.ProfileID = p.ProfileID;
  r.MachinePrivateKey = p.MachinePrivateKey;
  r.NodePrivateKey = p.NodePrivateKey;
  r.PendingNodePrivateKey = p.PendingNodePrivateKey;
  r.ControlPublicKey = p.ControlPublicKey;
  r.ControlKeyFingerprint = p.ControlKeyFingerprint;
  r.PendingAuthURL = p.PendingAuthURL;
  r.IsRegistered = p.IsRegistered;
  r.CreatedAt = p.CreatedAt;
  r.UpdatedAt = p.UpdatedAt;
  return r;
}

Status validateRecord(const Record& r) {
  if (!isProfileID(r.ProfileID)) return fail(invalid("profile id has an invalid format"));
  const std::pair<std::string_view, std::string_view> keys[] = {
      {"machine private key", r.MachinePrivateKey},
      {"node private key", r.NodePrivateKey},
      {"control public key", r.ControlPublicKey},
  };
  for (const auto& [label, text] : keys) {
    if (!isKeyText(text)) return fail(kindError(Invalid, sprintf("%s encoding is invalid", label)));
  }
  // A pending key is optional, but when present it must itself be valid key text and differ from
  // the current node key, compared in constant time.
  if (!r.PendingNodePrivateKey.empty() &&
      (!isKeyText(r.PendingNodePrivateKey) || sameText(r.PendingNodePrivateKey, r.NodePrivateKey))) {
    return fail(invalid("pending node private key encoding is invalid"));
  }
  const std::string_view fingerprint = r.ControlKeyFingerprint;
  // Requires "sha256:" followed by 64 characters, 71 in all.
  if (fingerprint.size() != fingerprintSize || !fingerprint.starts_with(fingerprintPrefix)) {
    return fail(invalid("control key fingerprint is invalid"));
  }
  // Decoding the 64 digits and writing them back in lower case gives the same
  // text exactly when every digit is a lower-case hexadecimal digit.
  for (char c : fingerprint.substr(fingerprintPrefix.size())) {
    if (!isLowerHex(c)) return fail(invalid("control key fingerprint is not canonical"));
  }
  // The length limit is tested before the URL is parsed.
  if (r.PendingAuthURL.size() > maxPendingAuthURLSize) return fail(invalid("pending authorization url is too long"));
  if (!r.PendingAuthURL.empty() && !isHTTPSAuthURL(r.PendingAuthURL)) {
    return fail(invalid("pending authorization url is invalid"));
  }
  // A registered identity may not carry a pending authorization URL, and a node-key rotation may
  // be pending only once the identity is registered.
  if (r.IsRegistered && !r.PendingAuthURL.empty()) {
    return fail(invalid("registered identity cannot have pending authorization"));
  }
  if (!r.PendingNodePrivateKey.empty() && !r.IsRegistered) {
    return fail(invalid("pending node key rotation requires registered identity"));
  }
  if (r.CreatedAt.isZero() || r.UpdatedAt.isZero()) return fail(invalid("identity timestamps cannot be zero"));
  // Equal timestamps are accepted; only an update earlier than the creation fails.
  if (r.UpdatedAt < r.CreatedAt) return fail(invalid("identity was updated before it was created"));
  return {};
}

}  // namespace tesk::identity

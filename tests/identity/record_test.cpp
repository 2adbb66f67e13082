/*
 * Checks the identity record helpers: profile id syntax, the record file name and additional data,
 * the copy from persistedRecord into Record, and the HTTPS rule for authorization URLs. It also
 * covers each validateRecord rule with its exact message. Validation cases start from
 * testing::validRecord for kID and apply one change, expecting Invalid with the "identity:
 * invalid: " prefix and the first failing rule's text.
 */
#include "identity/record.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "identity/auth_url.hpp"
#include "support/identity_records.hpp"

namespace tesk::identity {
namespace {

const std::string kID = testing::profileID(0xabc);

// A profile id must be exactly 32 lowercase hex characters. Rejected inputs include 31 and 33
// characters, upper case, 'g', a multibyte character and a path prefix. The additional data is the
// 23-byte label, a NUL byte and the 32-character id: 23 + 1 + 32 = 56 bytes.
TEST(RecordTest, NamesAndAdditionalData) {
  EXPECT_TRUE(isProfileID("0123456789abcdef0123456789abcdef"));
  for (std::string_view bad : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                               "0123456789ABCDEF0123456789abcdef", "0123456789abcdeg0123456789abcdef",
                               "0123456789abcdef0123456789abcd\xc3\xa9", "../3456789abcdef0123456789abcdef"}) {
    EXPECT_FALSE(isProfileID(bad)) << bad;
  }
  EXPECT_EQ(recordFileName(kID), kID + ".json");
  const std::string ad = recordAdditionalData(kID);
  ASSERT_EQ(ad.size(), 56u);
  EXPECT_EQ(ad, std::string("kavrinostel.identity.v1") + std::string(1, '\0') + kID);
  EXPECT_EQ(recordAdditionalDataLabel.size(), 23u);
}

// The pending fields are set to non-default values, so a field that is not copied shows up as a
// mismatch.
TEST(RecordTest, FromPersistedCopiesEveryField) {
  persistedRecord p = testing::validRecord(kID);
  p.PendingNodePrivateKey = "pending";
  p.PendingAuthURL = "https://x";
  const Record r = fromPersisted(p);
  EXPECT_EQ(r.ProfileID, p.ProfileID);
  EXPECT_EQ(r.MachinePrivateKey, p.MachinePrivateKey);
  EXPECT_EQ(r.NodePrivateKey, p.NodePrivateKey);
  EXPECT_EQ(r.PendingNodePrivateKey, "pending");
  EXPECT_EQ(r.ControlPublicKey, p.ControlPublicKey);
  EXPECT_EQ(r.ControlKeyFingerprint, p.ControlKeyFingerprint);
  EXPECT_EQ(r.PendingAuthURL, "https://x");
  EXPECT_EQ(r.IsRegistered, p.IsRegistered);
  EXPECT_EQ(r.CreatedAt, p.CreatedAt);
  EXPECT_EQ(r.UpdatedAt, p.UpdatedAt);
}

Record validRecord() { return fromPersisted(testing::validRecord(kID)); }

// The rules for pending authorization URLs and pending node keys depend on registration, so those
// cases start from an unregistered record.
Record unregistered() {
  Record r = validRecord();
  r.IsRegistered = false;
  return r;
}

// The result is dereferenced without a check, so every literal passed here must parse.
Timestamp at(std::string_view s) { return *parseRFC3339(s); }

TEST(ValidateRecordTest, EveryRuleWithItsText) {
  struct Case {
    const char* name;
    std::function<void(Record&)> change;
    const char* want;  // nullptr: valid
  };
  const std::string url4096 = "https://example.com/" + std::string(4096 - 20, 'a');
  // Keys may be up to 128 bytes, and leading or trailing whitespace, including Unicode spaces, is
  // rejected while an inner space is allowed. A pending key must differ from the node key. An
  // offset time that falls on the zero instant counts as zero, and timestamps compare as instants
  // across zones. The last case shows the node key is checked before the timestamps.
  const Case cases[] = {
      {"valid", [](Record&) {}, nullptr},
      {"profile id upper case", [](Record& r) { r.ProfileID[0] = 'A'; }, "profile id has an invalid format"},
      {"profile id empty", [](Record& r) { r.ProfileID.clear(); }, "profile id has an invalid format"},
      {"machine key empty", [](Record& r) { r.MachinePrivateKey.clear(); }, "machine private key encoding is invalid"},
      {"machine key 128 bytes", [](Record& r) { r.MachinePrivateKey = std::string(128, 'm'); }, nullptr},
      {"machine key 129 bytes", [](Record& r) { r.MachinePrivateKey = std::string(129, 'm'); },
       "machine private key encoding is invalid"},
      {"node key trailing newline", [](Record& r) { r.NodePrivateKey += "\n"; }, "node private key encoding is invalid"},
      {"node key leading space", [](Record& r) { r.NodePrivateKey = " " + r.NodePrivateKey; },
       "node private key encoding is invalid"},
      {"control key trailing no-break space", [](Record& r) { r.ControlPublicKey += "\xc2\xa0"; },
       "control public key encoding is invalid"},
      {"control key leading ideographic space", [](Record& r) { r.ControlPublicKey = "\xe3\x80\x80k"; },
       "control public key encoding is invalid"},
      {"control key inner space", [](Record& r) { r.ControlPublicKey = "a b"; }, nullptr},
      {"pending key equals node key", [](Record& r) { r.PendingNodePrivateKey = r.NodePrivateKey; },
       "pending node private key encoding is invalid"},
      {"pending key with tab", [](Record& r) { r.PendingNodePrivateKey = "\tnew"; },
       "pending node private key encoding is invalid"},
      {"pending key 129 bytes", [](Record& r) { r.PendingNodePrivateKey = std::string(129, 'p'); },
       "pending node private key encoding is invalid"},
      {"pending key while registered", [](Record& r) { r.PendingNodePrivateKey = "privkey:new"; }, nullptr},
      {"fingerprint short", [](Record& r) { r.ControlKeyFingerprint.pop_back(); }, "control key fingerprint is invalid"},
      {"fingerprint other digest", [](Record& r) { r.ControlKeyFingerprint.replace(0, 7, "sha512:"); },
       "control key fingerprint is invalid"},
      {"fingerprint upper case", [](Record& r) { r.ControlKeyFingerprint.back() = 'A'; },
       "control key fingerprint is not canonical"},
      {"fingerprint not hex", [](Record& r) { r.ControlKeyFingerprint.back() = 'g'; },
       "control key fingerprint is not canonical"},
      {"url of 4096 bytes",
       [&](Record& r) {
         // The lambda replaces the whole record, because a pending URL is allowed only when
         // unregistered; [&] is needed to reach url4096.
         r = unregistered();
         r.PendingAuthURL = url4096;
       },
       nullptr},
      {"url of 4097 bytes",
       [&](Record& r) {
         r = unregistered();
         r.PendingAuthURL = url4096 + "a";
       },
       "pending authorization url is too long"},
      {"url with user information",
       [](Record& r) {
         r = unregistered();
         r.PendingAuthURL = "https://user@example.com/a";
       },
       "pending authorization url is invalid"},
      {"url with fragment",
       [](Record& r) {
         r = unregistered();
         r.PendingAuthURL = "https://example.com/a#top";
       },
       "pending authorization url is invalid"},
      {"url with http",
       [](Record& r) {
         r = unregistered();
         r.PendingAuthURL = "http://example.com/a";
       },
       "pending authorization url is invalid"},
      {"url without host",
       [](Record& r) {
         r = unregistered();
         r.PendingAuthURL = "https:///a";
       },
       "pending authorization url is invalid"},
      {"url scheme upper case",
       [](Record& r) {
         r = unregistered();
         r.PendingAuthURL = "HTTPS://example.com/a/b?c=d";
       },
       nullptr},
      {"registered with url", [](Record& r) { r.PendingAuthURL = "https://example.com/a"; },
       "registered identity cannot have pending authorization"},
      {"pending key unregistered",
       [](Record& r) {
         r = unregistered();
         r.PendingNodePrivateKey = "privkey:new";
       },
       "pending node key rotation requires registered identity"},
      {"created zero", [](Record& r) { r.CreatedAt = Timestamp{}; }, "identity timestamps cannot be zero"},
      {"updated zero", [](Record& r) { r.UpdatedAt = at("0001-01-01T02:00:00+02:00"); },
       "identity timestamps cannot be zero"},
      {"updated before created", [](Record& r) { r.UpdatedAt = at("2024-05-01T10:00:00.123456788Z"); },
       "identity was updated before it was created"},
      {"equal timestamps", [](Record& r) { r.UpdatedAt = r.CreatedAt; }, nullptr},
      {"equal instants in other zones",
       [](Record& r) {
         r.CreatedAt = at("2024-05-01T12:00:00+02:00");
         r.UpdatedAt = at("2024-05-01T10:00:00Z");
       },
       nullptr},
      // The first failing rule decides.
      {"key and timestamps both bad",
       [](Record& r) {
         r.NodePrivateKey.clear();
         r.CreatedAt = Timestamp{};
       },
       "node private key encoding is invalid"},
  };
  // Each case starts from a fresh valid record, so only its own change is tested.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record r = validRecord();
    c.change(r);
    auto st = validateRecord(r);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    // Every rule reports the Invalid kind; only the text after the prefix tells the rules apart.
    EXPECT_TRUE(st.error().is(Invalid));
    EXPECT_EQ(st.error().message(), std::string("identity: invalid: ") + c.want);
  }
}

// The scheme is matched without regard to case. Ports, bracketed IPv6 hosts with a percent-encoded
// zone, an empty port and an empty fragment are accepted. Rejected inputs include any userinfo
// (even an empty "@"), http, a missing host, spaces, control bytes, bad percent escapes, non-ASCII
// bytes, a backslash, a non-numeric port, malformed brackets and a non-empty fragment.
TEST(AuthURLTest, HTTPSRule) {
  for (std::string_view ok : {"https://example.com", "https://example.com/", "https://example.com:8443/a?b=c&d",
                              "HtTpS://EXAMPLE.com/a/b", "https://[2001:db8::1]/login", "https://[2001:db8::1]:443",
                              "https://[fe80::1%25eth0]/", "https://192.0.2.1/a", "https://x/a#",
                              "https://login.example.com/a/b%20c?x=%2F", "https://example.com:/a"}) {
    EXPECT_TRUE(isHTTPSAuthURL(ok)) << ok;
  }
  for (std::string_view bad :
       {"", "example.com", "//example.com/a", "https:", "https:/example.com", "https:example.com", "https://",
        "https://:443/a", "https://[]/a", "https://@example.com", "https://u:p@example.com", "https://x/a#frag",
        "ftp://example.com", "http://example.com", "httpss://example.com", "https ://example.com",
        "https://exa mple.com", "https://example.com/a b", "https://example.com/\x01", "https://example.com/%zz",
        "https://example.com/%4", "https://example.com:44a/", "https://[2001:db8::1/", "https://[notipv6]/",
        "https://example.com/caf\xc3\xa9", "https://exa<mple.com/", "https://example.com/a\\b"}) {
    EXPECT_FALSE(isHTTPSAuthURL(bad)) << bad;
  }
}

}  // namespace
}  // namespace tesk::identity

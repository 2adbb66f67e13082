/*
 * Tests the json decoder and encoder on a Sample record whose jsonFields binds six members of
 * integer, text, list of text, switch and custom kinds. Decode tests start from a default Sample
 * for each input and compare either the filled record or the exact error message. Encode tests
 * check compact output in field order, with empty optional fields left out, and check that each
 * output decodes back to the same record. The Port codec shows a custom field going through its
 * own parse, print and emptiness functions. Other tests cover case folding of member names,
 * unknown members, trailing data and very deep nesting.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <string>

namespace tesk {
namespace {

using json::TextList;

// A port number kept as an integer but written as a JSON string.
struct Port {
  // Zero means no port: portIsEmpty treats it as empty, so Omit::WhenEmpty leaves listen_port out
  // of the encoded output.
  int value = 0;
  bool operator==(const Port&) const = default;
};

// Accepts the whole text only as a decimal integer from 1 to 65535. from_chars stops at the first
// non-digit, so comparing end with the end of the text rejects "10x". "0" parses but fails the
// range check, which gives the "port is invalid" case in Rejects.
Status parsePort(std::string_view text, Port& out) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0 || v > 65535) {
    return fail(Error("port is invalid"));
  }
  out.value = v;
  return {};
}
// Only a negative value fails to print, and its message comes back wrapped with the field name in
// FailuresAreErrors. Zero prints as "0", though portIsEmpty marks it empty.
Result<std::string> printPort(const Port& p) {
  if (p.value < 0) return fail(Error("port is negative"));
  return std::to_string(p.value);
}
bool portIsEmpty(const Port& p) { return p.value == 0; }
// Passes the functions in the order parse, print, isEmpty. Through Field::custom the port travels
// as JSON string text, so a bare number in its place fails the way it would for a text field.
constexpr json::TextCodec<Port> portCodec{parsePort, printPort, portIsEmpty};

struct Sample {
  std::int64_t Version = 0;
  std::string Operation;
  // An optional list: nullopt encodes as null and an empty vector as [], and the decoder keeps the
  // two apart.
  TextList Addresses;
  std::string InterfaceName;
  bool DefaultRoute = false;
  Port ListenPort;
  bool operator==(const Sample&) const = default;
};

// The fields hold references into s, so decoding writes straight into the record. The order here
// is the order encode writes members in. The first three fields have no Omit, so they are always
// written, even as 0, "" and null.
std::array<json::Field, 6> jsonFields(Sample& s) {
  return {json::Field::integer("version", s.Version),
          json::Field::text("operation", s.Operation),
          json::Field::textList("addresses", s.Addresses),
          json::Field::text("interface_name", s.InterfaceName, json::Omit::WhenEmpty),
          json::Field::boolean("dns_default_route", s.DefaultRoute, json::Omit::WhenEmpty),
          json::Field::custom("listen_port", s.ListenPort, portCodec, json::Omit::WhenEmpty)};
}

// Sets only the first three fields and leaves the rest at their defaults, so each case states just
// what differs.
Sample sample(std::int64_t version, std::string op = {}, TextList addresses = std::nullopt) {
  Sample s;
  s.Version = version;
  s.Operation = std::move(op);
  s.Addresses = std::move(addresses);
  return s;
}

struct DecodeCase {
  const char* name;
  std::string input;
  Sample want;
};

TEST(JsonDecodeTest, Accepts) {
  const DecodeCase cases[] = {
      {"empty object", "{}", {}},
      {"top-level null changes nothing", "null", {}},
      {"white space around", " \t\r\n{\"version\":5}\n\n ", sample(5)},
      {"members in any order", R"({"operation":"open_tun","version":5})", sample(5, "open_tun")},
      {"negative integer", R"({"version":-9223372036854775808})", sample(INT64_MIN)},
      {"largest integer", R"({"version":9223372036854775807})", sample(INT64_MAX)},
      {"minus zero", R"({"version":-0})", sample(0)},
      {"case-insensitive names", R"({"Version":5,"OPERATION":"x"})", sample(5, "x")},
      {"long s folds to s", "{\"version\":1,\"operation\":\"x\",\"dn\xC5\xBF_default_route\":true}", [] {
         Sample s = sample(1, "x");
         s.DefaultRoute = true;
         return s;
       }()},
      {"later duplicate wins", R"({"version":4,"version":5,"Operation":"a","operation":"b"})", sample(5, "b")},
      {"null keeps text and integer", R"({"version":5,"operation":"a","operation":null,"version":null})",
       sample(5, "a")},
      {"null keeps switch", R"({"dns_default_route":true,"dns_default_route":null})", [] {
         Sample s;
         s.DefaultRoute = true;
         return s;
       }()},
      {"empty array is present", R"({"addresses":[]})", sample(0, "", std::vector<std::string>{})},
      {"array elements", R"({"addresses":["a","b"]})", sample(0, "", std::vector<std::string>{"a", "b"})},
      {"later list replaces", R"({"addresses":["a","b"],"addresses":["c"]})",
       sample(0, "", std::vector<std::string>{"c"})},
      {"null makes list absent", R"({"addresses":["a"],"addresses":null})", sample(0)},
      {"null element is empty text", R"({"addresses":["a",null]})",
       sample(0, "", std::vector<std::string>{"a", ""})},
      {"escapes and utf-8 in strings", R"({"operation":"\u00e9\"\\\/\n\ud83d\ude00é"})",
       sample(0, "\xC3\xA9\"\\/\n\xF0\x9F\x98\x80\xC3\xA9")},
      {"custom text field", R"({"listen_port":"1053"})", [] {
         // The JSON string "1053" reaches parsePort and becomes the integer 1053.
         Sample s;
         s.ListenPort.value = 1053;
         return s;
       }()},
      {"custom field null keeps value", R"({"listen_port":"1053","listen_port":null})", [] {
         Sample s;
         s.ListenPort.value = 1053;
         return s;
       }()},
  };
  // A fresh Sample per case means absent members must leave defaults in place. The null cases
  // therefore depend on an earlier member in the same input, not on state left from another case.
  for (const auto& c : cases) {
    Sample got;
    auto st = json::decode(c.input, got);
    // ASSERT stops at the first case that fails to decode, and the decoder's message is printed
    // with the case name.
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(JsonDecodeTest, FoldingMatchesOnlySimpleCaseFolds) {
  // U+212A KELVIN SIGN folds to k, U+017F LONG S to s; dotless i and dotted
  // capital I fold to nothing in simple folding.
  EXPECT_TRUE(json::nameFolds("\xE2\x84\xAA" "ey", "key"));
  EXPECT_TRUE(json::nameFolds("KEY", "key"));
  EXPECT_TRUE(json::nameFolds("\xC5\xBF" "tate", "state"));
  EXPECT_TRUE(json::nameFolds("STATE", "state"));
  EXPECT_FALSE(json::nameFolds("\xC4\xB1" "d", "id"));  // U+0131
  EXPECT_FALSE(json::nameFolds("\xC4\xB0" "D", "id"));  // U+0130
  // There is no trimming: a trailing space makes the name differ.
  EXPECT_FALSE(json::nameFolds("key ", "key"));
  // A prefix of the field name is not a match.
  EXPECT_FALSE(json::nameFolds("ke", "key"));
  // Hyphen and underscore are different characters, not folded into each other.
  EXPECT_FALSE(json::nameFolds("dns-default-route", "dns_default_route"));
  EXPECT_FALSE(json::nameFolds("\xE2\x84", "k"));  // a cut-off kelvin sign
  // Both spellings through the decoder.
  Sample got;
  // Upper-case ASCII mixed with a long s in one name still matches dns_default_route.
  ASSERT_TRUE(json::decode("{\"OPERATION\":\"x\",\"DN\xC5\xBF_DEFAULT_ROUTE\":true}", got));
  EXPECT_EQ(got.Operation, "x");
  EXPECT_TRUE(got.DefaultRoute);
}

struct RejectCase {
  const char* name;
  std::string input;
  const char* message;  // expected error text
};

// Every input must fail, and the message must match exactly, including the "json: " prefix and the
// quoted member name.
TEST(JsonDecodeTest, Rejects) {
  const RejectCase cases[] = {
      {"unknown member", R"({"version":5,"extra":1})", "json: unknown member \"extra\""},
      {"unknown member even null", R"({"extra":null})", "json: unknown member \"extra\""},
      {"fraction", R"({"version":5.0})",
       "json: field \"version\" takes an integer without fraction or exponent that fits 64 bits"},
      {"exponent", R"({"version":5e0})",
       "json: field \"version\" takes an integer without fraction or exponent that fits 64 bits"},
      {"too large", R"({"version":9223372036854775808})",
       "json: field \"version\" takes an integer without fraction or exponent that fits 64 bits"},
      {"too small", R"({"version":-9223372036854775809})",
       "json: field \"version\" takes an integer without fraction or exponent that fits 64 bits"},
      {"integer as string", R"({"version":"5"})", "json: cannot decode string into integer field \"version\""},
      {"text as number", R"({"operation":5})", "json: cannot decode number into text field \"operation\""},
      {"switch as number", R"({"dns_default_route":1})",
       "json: cannot decode number into switch field \"dns_default_route\""},
      {"list as string", R"({"addresses":"a"})", "json: cannot decode string into list of text field \"addresses\""},
      {"list as object", R"({"addresses":{}})", "json: cannot decode object into list of text field \"addresses\""},
      {"nested list", R"({"addresses":[["a"]]})", "json: cannot decode array into an element of field \"addresses\""},
      {"number element", R"({"addresses":[1]})", "json: cannot decode number into an element of field \"addresses\""},
      {"top-level array", "[]", "json: cannot decode array as the top-level value, want an object or null"},
      {"top-level string", "\"x\"", "json: cannot decode string as the top-level value, want an object or null"},
      {"top-level number", "5", "json: cannot decode number as the top-level value, want an object or null"},
      {"custom field refuses", R"({"listen_port":"0"})", "json: member \"listen_port\": port is invalid"},
      {"custom field as number", R"({"listen_port":1053})",
       "json: cannot decode number into text field \"listen_port\""},
      {"second object", "{} {}", "json: data after the top-level value"},
      {"garbage after", "{}x", "json: data after the top-level value"},
      {"null then value", "null 1", "json: data after the top-level value"},
      {"byte order mark", "\xEF\xBB\xBF{}", "json: syntax error: byte order mark"},
  };
  for (const auto& c : cases) {
    Sample got;
    auto st = json::decode(c.input, got);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
  }
}

// Malformed inputs must fail with some error other than errTrailingData. The exceptions are the
// two inputs where a complete object is followed by extra bytes.
TEST(JsonDecodeTest, SyntaxErrorsAreNotTrailingData) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "{\"version\":5",
      "{\"version\":5,}",
      "{\"version\" 5}",
      "{'version':5}",
      "{\"version\":05}",
      "{\"version\":+5}",
      "{\"version\":.5}",
      "{\"version\":1e999}",
      "{\"operation\":\"a\nb\"}",          // raw control character
      "{\"operation\":\"\xC3\"}",          // cut-off UTF-8 sequence
      "{\"operation\":\"\xC0\xAF\"}",      // overlong encoding
      "{\"operation\":\"\xED\xA0\x80\"}",  // encoded surrogate
      "{\"operation\":\"\\ud800\"}",       // lone surrogate escape
      "{\"operation\":\"\\x41\"}",
      "{\"version\":5} /* comment */",
      std::string("{\"version\":5}\0", 14),
      std::string("{\"operation\":\"a\0b\"}", 19),
      "{\"addresses\":[\"a\",]}",
      "nul",
      "{\"ex\xFFtra\":1}",
  };
  for (const auto& input : cases) {
    Sample got;
    auto st = json::decode(input, got);
    ASSERT_FALSE(st) << input;
    // "{...} /* comment */" and a trailing NUL are data after the value.
    const bool trailing = input.starts_with("{\"version\":5}") && input.size() > 13;
    EXPECT_EQ(st.error().is(json::errTrailingData), trailing) << input << ": " << st.error().message();
    if (!trailing) {
      // Syntax errors still carry the "json: " prefix; the trailing-data cases are checked by
      // error kind only.
      EXPECT_TRUE(st.error().message().starts_with("json: ")) << st.error().message();
    }
  }
}

// The "version":9 nested inside the unknown member "x" is skipped along with the rest of that
// value, so only the top-level 5 lands.
TEST(JsonDecodeTest, IgnoreUnknownSkipsWholeValues) {
  Sample got;
  auto st = json::decode(R"({"x":{"a":[1,{"b":null}],"version":9},"version":5,"y":[[],{}],"z":"s"})", got,
                         json::Members::IgnoreUnknown);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(got, sample(5));
  // Known members are still typed, and the input must still be one value.
  EXPECT_FALSE(json::decode(R"({"x":1,"version":"5"})", got, json::Members::IgnoreUnknown));
  auto trailing = json::decode(R"({"x":1} 1)", got, json::Members::IgnoreUnknown);
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().is(json::errTrailingData));
  // An unclosed array inside a skipped member is still a syntax error.
  EXPECT_FALSE(json::decode(R"({"x":[1,2})", got, json::Members::IgnoreUnknown));
}

TEST(JsonDecodeTest, DeepNestingNeitherCrashesNorRecurses) {
  // Nesting inside a skipped member, and nesting where a list is expected.
  const size_t depth = 200000;
  std::string skipped = "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"version\":7}";
  Sample got;
  auto st = json::decode(skipped, got, json::Members::IgnoreUnknown);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(got.Version, 7);
  std::string open = "{\"x\":" + std::string(depth, '[');
  // The brackets are never closed, so skipping must end in an error rather than success.
  EXPECT_FALSE(json::decode(open, got, json::Members::IgnoreUnknown));
  std::string strict = "{\"addresses\":" + std::string(depth, '[');
  // Without IgnoreUnknown, addresses wants an array of strings, so the nested array is refused by
  // type.
  EXPECT_FALSE(json::decode(strict, got));
}

struct EncodeCase {
  const char* name;
  Sample in;
  const char* want;
};

TEST(JsonEncodeTest, CompactInFieldOrderWithOmissions) {
  Sample full = sample(5, "open_tun", std::vector<std::string>{"100.64.0.1/32"});
  full.InterfaceName = "tesk0";
  full.DefaultRoute = true;
  full.ListenPort.value = 1053;
  // Mixes characters the encoder has to escape with ones it must leave raw. The expected text
  // spells out which ones get which treatment.
  Sample escaped = sample(-1, "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f<>&\xE2\x80\xA8\xC3\xA9");
  const EncodeCase cases[] = {
      {"empty record", {}, R"({"version":0,"operation":"","addresses":null})"},
      {"present empty list", sample(5, "x", std::vector<std::string>{}),
       R"({"version":5,"operation":"x","addresses":[]})"},
      {"every field", full,
       R"({"version":5,"operation":"open_tun","addresses":["100.64.0.1/32"],"interface_name":"tesk0",)"
       R"("dns_default_route":true,"listen_port":"1053"})"},
      // Minimal escapes only: no HTML escaping, no escaping of U+2028 or DEL.
      {"escapes", escaped,
       "{\"version\":-1,\"operation\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f<>&\xE2\x80\xA8\xC3\xA9\","
       "\"addresses\":null}"},
  };
  // Each encoded text is also decoded into a fresh Sample and must equal the input, so encoder and
  // decoder agree on every case.
  for (const auto& c : cases) {
    auto got = json::encode(c.in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    // What is written reads back as the same record.
    Sample back;
    ASSERT_TRUE(json::decode(*got, back)) << c.name;
    EXPECT_EQ(back, c.in) << c.name;
  }
}

TEST(JsonEncodeTest, FailuresAreErrors) {
  // Text that is not valid UTF-8 fails the encode.
  Sample bad = sample(5, "a\xFF" "b");
  auto got = json::encode(bad);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("json: ")) << got.error().message();
  // A cut-off sequence inside a list element also fails.
  Sample badList = sample(5, "x", std::vector<std::string>{"\xC3"});
  EXPECT_FALSE(json::encode(badList));
  Sample badPort;
  badPort.ListenPort.value = -1;
  auto port = json::encode(badPort);
  ASSERT_FALSE(port);
  // The codec's print error comes back wrapped with the field name.
  EXPECT_EQ(port.error().message(), "json: field \"listen_port\": port is negative");
}

}  // namespace
}  // namespace tesk

// Strict JSON records: decoding into, and encoding from, a table of fields.
//
// A record type describes itself by a free function found by argument-
// dependent lookup that binds its fields, in member order:
//
//   std::array<json::Field, 2> jsonFields(request& r) {
//     return {json::Field::integer("version", r.Version),
//             json::Field::text("operation", r.Operation, json::Omit::WhenEmpty)};
//   }
//
// Decoding rules:
// - The input is exactly one JSON value, an object or null (null changes
//   nothing), followed by nothing but white space. Anything after the value
//   fails with an error of kind errTrailingData; every other failure is a
//   plain decoding error.
// - Member names match a field's name exactly or, failing that, under simple
//   Unicode case folding (ASCII case, and U+212A KELVIN SIGN for k and U+017F
//   LATIN SMALL LETTER LONG S for s). A member matching no field is refused
//   (Members::Strict) or skipped whatever its value (Members::IgnoreUnknown).
// - A member given twice counts with its later value. A null value leaves a
//   scalar field as it was and makes a list absent; a null list element is
//   the empty text.
// - A value of the wrong JSON type is refused. An integer field takes only a
//   number without fraction or exponent that fits a signed 64-bit integer.
// - The input must be UTF-8; invalid UTF-8, lone surrogate escapes and a byte
//   order mark are syntax errors. Number literals whose value overflows a
//   double are syntax errors too, even in skipped members.
// The record is changed in place as members are read; after a failure it may
// hold part of the input and should be thrown away.
//
// Encoding writes compact JSON with the members in field order. A field
// marked Omit::WhenEmpty is left out when it holds the empty text, 0, false
// or (custom fields) its codec's empty value; lists are always written, an
// absent list as null. Strings get the minimal JSON escapes (quote, backslash,
// control characters); text that is not valid UTF-8 cannot be encoded.
//
// Neither direction allocates more than a small multiple of its input or
// output, and nesting depth costs no stack.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tesk::json {

// Something other than white space follows the first value.
inline constexpr ErrorKind errTrailingData{"json: data after the top-level value"};

// A list of texts that may be absent (missing or null) or present (an array,
// possibly empty).
using TextList = std::optional<std::vector<std::string>>;

enum class Omit : uint8_t { Never, WhenEmpty };
enum class Members : uint8_t { Strict, IgnoreUnknown };

// A field stored as a JSON string with its own text form (a timestamp, base64
// bytes). parse may refuse the text; its error becomes the decoding error.
template <class T>
struct TextCodec {
  Status (*parse)(std::string_view text, T& out);
  Result<std::string> (*print)(const T& value);
  bool (*isEmpty)(const T& value);
};

// One field of a record, bound to the storage of one record object.
class Field {
 public:
  enum class Kind : uint8_t { Integer, Text, Boolean, TextList, Custom };

  static Field integer(std::string_view name, std::int64_t& v, Omit omit = Omit::Never) {
    return Field(name, Kind::Integer, &v, omit);
  }
  static Field text(std::string_view name, std::string& v, Omit omit = Omit::Never) {
    return Field(name, Kind::Text, &v, omit);
  }
  static Field boolean(std::string_view name, bool& v, Omit omit = Omit::Never) {
    return Field(name, Kind::Boolean, &v, omit);
  }
  static Field textList(std::string_view name, TextList& v) {
    return Field(name, Kind::TextList, &v, Omit::Never);
  }
  // codec must outlive the field (a static constant).
  template <class T>
  static Field custom(std::string_view name, T& v, const TextCodec<T>& codec, Omit omit = Omit::Never) {
    Field f(name, Kind::Custom, &v, omit);
    f.codec_ = &codec;
    f.parse_ = [](const void* c, std::string_view text, void* t) {
      return static_cast<const TextCodec<T>*>(c)->parse(text, *static_cast<T*>(t));
    };
    f.print_ = [](const void* c, const void* t) {
      return static_cast<const TextCodec<T>*>(c)->print(*static_cast<const T*>(t));
    };
    f.isEmpty_ = [](const void* c, const void* t) {
      return static_cast<const TextCodec<T>*>(c)->isEmpty(*static_cast<const T*>(t));
    };
    return f;
  }

  std::string_view name() const noexcept { return name_; }
  Kind kind() const noexcept { return kind_; }
  Omit omit() const noexcept { return omit_; }

  // Typed access for the decoder and encoder; the kind decides which is valid.
  std::int64_t& integerRef() const noexcept { return *static_cast<std::int64_t*>(target_); }
  std::string& textRef() const noexcept { return *static_cast<std::string*>(target_); }
  bool& booleanRef() const noexcept { return *static_cast<bool*>(target_); }
  TextList& textListRef() const noexcept { return *static_cast<TextList*>(target_); }
  Status parseCustom(std::string_view text) const { return parse_(codec_, text, target_); }
  Result<std::string> printCustom() const { return print_(codec_, target_); }
  bool customIsEmpty() const { return isEmpty_(codec_, target_); }

 private:
  Field(std::string_view name, Kind kind, void* target, Omit omit)
      : name_(name), target_(target), kind_(kind), omit_(omit) {}

  std::string_view name_;
  void* target_;
  Kind kind_;
  Omit omit_;
  const void* codec_ = nullptr;
  Status (*parse_)(const void*, std::string_view, void*) = nullptr;
  Result<std::string> (*print_)(const void*, const void*) = nullptr;
  bool (*isEmpty_)(const void*, const void*) = nullptr;
};

// True when a member name selects a field name under the folding rule above
// (field names are ASCII).
bool nameFolds(std::string_view member, std::string_view field) noexcept;

Status decodeFields(std::string_view input, std::span<const Field> fields,
                    Members members = Members::Strict);
Result<std::string> encodeFields(std::span<const Field> fields);

template <class T>
concept Record = requires(T& r) {
  { jsonFields(r) };
};

template <Record T>
Status decode(std::string_view input, T& record, Members members = Members::Strict) {
  auto fields = jsonFields(record);
  return decodeFields(input, fields, members);
}

template <Record T>
Result<std::string> encode(const T& record) {
  // The fields are bound for reading only.
  auto fields = jsonFields(const_cast<T&>(record));
  return encodeFields(fields);
}

}  // namespace tesk::json

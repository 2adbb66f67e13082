#include "base/json.hpp"

#include <exception>
#include <limits>
#include <new>

#include <nlohmann/json.hpp>

namespace tesk::json {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Member names from the input appear in messages shortened to this length.
constexpr size_t kNameInMessage = 64;

const char* kindName(Field::Kind kind) {
  switch (kind) {
    case Field::Kind::Integer: return "integer";
    case Field::Kind::Text: return "text";
    case Field::Kind::Boolean: return "switch";
    case Field::Kind::TextList: return "list of text";
    case Field::Kind::Custom: return "text";
  }
  return "unknown";
}

// The reason part of a parser exception text, without the exception's tag and
// without the echo of the input ("; last read: ..."), at most 160 bytes.
std::string syntaxReason(const std::exception& ex) {
  std::string_view what = ex.what();
  if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  if (auto echo = what.find("; last read"); echo != std::string_view::npos) what = what.substr(0, echo);
  if (what.size() > 160) what = what.substr(0, 160);
  return std::string(what);
}

// A SAX consumer that stores members into fields as the parser reports them.
// It keeps no stack: the record is flat, so the only nesting it follows is a
// list's array, and skipped values are tracked by a depth counter.
class Reader {
 public:
  Reader(std::span<const Field> fields, Members members) : fields_(fields), members_(members) {}

  std::optional<Error>& error() { return error_; }
  bool complete() const { return state_ == State::Done; }

  bool null() {
    switch (state_) {
      case State::Top: state_ = State::Done; return true;
      case State::Value:
        // A null keeps a scalar as it was; it makes a list absent.
        if (current_->kind() == Field::Kind::TextList) current_->textListRef().reset();
        state_ = State::Members;
        return true;
      case State::ListElements: current_->textListRef()->emplace_back(); return true;
      default: return scalar("null");
    }
  }

  bool boolean(bool v) {
    if (state_ == State::Value && current_->kind() == Field::Kind::Boolean) {
      current_->booleanRef() = v;
      state_ = State::Members;
      return true;
    }
    return scalar("boolean");
  }

  bool number_integer(Json::number_integer_t v) {
    if (state_ == State::Value && current_->kind() == Field::Kind::Integer) {
      current_->integerRef() = v;
      state_ = State::Members;
      return true;
    }
    return scalar("number");
  }

  bool number_unsigned(Json::number_unsigned_t v) {
    if (state_ == State::Value && current_->kind() == Field::Kind::Integer) {
      if (v > static_cast<Json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
        return failInteger();
      current_->integerRef() = static_cast<std::int64_t>(v);
      state_ = State::Members;
      return true;
    }
    return scalar("number");
  }

  bool number_float(Json::number_float_t, const Json::string_t&) {
    if (state_ == State::Value && current_->kind() == Field::Kind::Integer) return failInteger();
    return scalar("number");
  }

  bool string(Json::string_t& v) {
    if (state_ == State::Value) {
      if (current_->kind() == Field::Kind::Text) {
        current_->textRef() = std::move(v);
        state_ = State::Members;
        return true;
      }
      if (current_->kind() == Field::Kind::Custom) {
        auto parsed = current_->parseCustom(v);
        if (!parsed) {
          return failWith(errorf("json: member %q: %w", current_->name(), std::move(parsed).error()));
        }
        state_ = State::Members;
        return true;
      }
    }
    if (state_ == State::ListElements) {
      // A copy leaves the parser its buffer, which then needs no regrowth.
      current_->textListRef()->emplace_back(v);
      return true;
    }
    return scalar("string");
  }

  bool binary(Json::binary_t&) { return scalar("binary"); }

  bool start_object(std::size_t) {
    if (state_ == State::Top) {
      state_ = State::Members;
      return true;
    }
    if (state_ == State::Skipping) {
      ++skipDepth_;
      return true;
    }
    return wrongType("object");
  }

  bool key(Json::string_t& name) {
    if (state_ == State::Skipping) return true;
    // The parser reports keys only inside objects, and the only object
    // outside a skipped value is the top-level one.
    current_ = find(name);
    if (current_ != nullptr) {
      state_ = State::Value;
      return true;
    }
    if (members_ == Members::Strict) {
      return failWith(errorf("json: unknown member %q", std::string_view(name).substr(0, kNameInMessage)));
    }
    state_ = State::Skipping;
    skipDepth_ = 0;
    return true;
  }

  bool end_object() {
    if (state_ == State::Skipping) return leaveSkipped();
    state_ = State::Done;  // the top-level object
    return true;
  }

  bool start_array(std::size_t) {
    if (state_ == State::Value && current_->kind() == Field::Kind::TextList) {
      // A later member replaces an earlier list as a whole.
      current_->textListRef().emplace();
      state_ = State::ListElements;
      return true;
    }
    if (state_ == State::Skipping) {
      ++skipDepth_;
      return true;
    }
    return wrongType("array");
  }

  bool end_array() {
    if (state_ == State::Skipping) return leaveSkipped();
    state_ = State::Members;  // the end of a list's array
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (state_ == State::Done) {
      error_ = Error::of(errTrailingData);
    } else {
      error_ = errorf("json: syntax error: %s", syntaxReason(ex));
    }
    return false;
  }

 private:
  enum class State : uint8_t {
    Top,           // before the top-level value
    Members,       // in the top-level object, before a member name or its end
    Value,         // after the name of a known member
    ListElements,  // in the array of a list member
    Skipping,      // in the value of an ignored member
    Done,          // after the top-level value
  };

  const Field* find(std::string_view name) const {
    for (const auto& f : fields_) {
      if (f.name() == name) return &f;
    }
    for (const auto& f : fields_) {
      if (nameFolds(name, f.name())) return &f;
    }
    return nullptr;
  }

  // A scalar value other than the one the state expects.
  bool scalar(const char* jsonType) {
    if (state_ == State::Skipping) {
      if (skipDepth_ == 0) state_ = State::Members;
      return true;
    }
    return wrongType(jsonType);
  }

  bool leaveSkipped() {
    if (--skipDepth_ == 0) state_ = State::Members;
    return true;
  }

  bool wrongType(const char* jsonType) {
    switch (state_) {
      case State::Top:
        return failWith(errorf("json: cannot decode %s as the top-level value, want an object or null", jsonType));
      case State::Value:
        return failWith(errorf("json: cannot decode %s into %s field %q", jsonType, kindName(current_->kind()),
                               current_->name()));
      case State::ListElements:
        return failWith(errorf("json: cannot decode %s into an element of field %q", jsonType, current_->name()));
      default:
        return failWith(errorf("json: unexpected %s", jsonType));
    }
  }

  bool failInteger() {
    return failWith(errorf("json: field %q takes an integer without fraction or exponent that fits 64 bits",
                           current_->name()));
  }

  bool failWith(Error e) {
    error_ = std::move(e);
    return false;
  }

  std::span<const Field> fields_;
  Members members_;
  State state_ = State::Top;
  const Field* current_ = nullptr;
  size_t skipDepth_ = 0;
  std::optional<Error> error_;
};

OrderedJson toJson(const Field& f, bool& omitted) {
  omitted = false;
  const bool omitEmpty = f.omit() == Omit::WhenEmpty;
  switch (f.kind()) {
    case Field::Kind::Integer:
      omitted = omitEmpty && f.integerRef() == 0;
      return f.integerRef();
    case Field::Kind::Text:
      omitted = omitEmpty && f.textRef().empty();
      return f.textRef();
    case Field::Kind::Boolean:
      omitted = omitEmpty && !f.booleanRef();
      return f.booleanRef();
    case Field::Kind::TextList: {
      const auto& list = f.textListRef();
      if (!list) return nullptr;
      OrderedJson array = OrderedJson::array();
      for (const auto& s : *list) array.push_back(s);
      return array;
    }
    case Field::Kind::Custom:
      break;
  }
  return nullptr;
}

}  // namespace

bool nameFolds(std::string_view member, std::string_view field) noexcept {
  static constexpr std::string_view kelvin = "\xE2\x84\xAA";  // U+212A, folds to k
  static constexpr std::string_view longS = "\xC5\xBF";       // U+017F, folds to s
  size_t m = 0;
  for (char c : field) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (m < member.size()) {
      const char got = member[m];
      const char gotLower = (got >= 'A' && got <= 'Z') ? static_cast<char>(got - 'A' + 'a') : got;
      if (gotLower == lower) {
        ++m;
        continue;
      }
    }
    const std::string_view rest = member.substr(m);
    if (lower == 'k' && rest.starts_with(kelvin)) {
      m += kelvin.size();
    } else if (lower == 's' && rest.starts_with(longS)) {
      m += longS.size();
    } else {
      return false;
    }
  }
  return m == member.size();
}

Status decodeFields(std::string_view input, std::span<const Field> fields, Members members) {
  if (input.starts_with("\xEF\xBB\xBF")) return fail(Error("json: syntax error: byte order mark"));
  // The parser takes a NUL byte for the end of the input. NUL is valid
  // nowhere in JSON text, so the parse stops there: inside the value it is a
  // truncated value, after it data after the value.
  const size_t nul = input.find('\0');
  const std::string_view text = input.substr(0, nul);
  Reader reader(fields, members);
  try {
    const bool ok = Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (ok) return nul == std::string_view::npos ? Status{} : fail(errTrailingData);
  } catch (const std::bad_alloc&) {
    return fail(Error("json: out of memory"));
  } catch (const std::exception& ex) {
    return fail(errorf("json: %s", syntaxReason(ex)));
  } catch (...) {
    return fail(Error("json: decoding failed"));
  }
  if (auto& err = reader.error()) return fail(std::move(*err));
  return fail(Error("json: decoding failed"));
}

Result<std::string> encodeFields(std::span<const Field> fields) {
  try {
    OrderedJson doc = OrderedJson::object();
    for (const auto& f : fields) {
      if (f.kind() == Field::Kind::Custom) {
        if (f.omit() == Omit::WhenEmpty && f.customIsEmpty()) continue;
        auto text = f.printCustom();
        if (!text) return fail(errorf("json: field %q: %w", f.name(), std::move(text).error()));
        doc[std::string(f.name())] = std::move(*text);
        continue;
      }
      bool omitted = false;
      OrderedJson value = toJson(f, omitted);
      if (!omitted) doc[std::string(f.name())] = std::move(value);
    }
    return doc.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
  } catch (const std::bad_alloc&) {
    return fail(Error("json: out of memory"));
  } catch (const std::exception& ex) {
    return fail(errorf("json: %s", syntaxReason(ex)));
  } catch (...) {
    return fail(Error("json: encoding failed"));
  }
}

}  // namespace tesk::json

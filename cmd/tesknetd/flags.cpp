/*
 * FlagSet keeps a sorted map from option name to a Flag record that points at a FlagValue. The
 * typed *Var methods create values bound to the caller's storage and own them in owned_. var
 * instead borrows a caller-owned value. parse walks the arguments, finds each option and passes
 * its text to set(). printUsage renders each entry from typeWord, isZeroText and quotesDefault.
 * Every parse failure goes through failf, which writes the message and the usage before returning
 * the error.
 */
#include "flags.hpp"

#include "numbers.hpp"

namespace tesk::tesknetd {

namespace {

// The parse errors the usage shows for the built-in number kinds.
Error numberValueError(const Error& e) {
  // The number parser's own message is dropped; only whether it was a range error survives.
  return Error(e.is(errRange) ? "value out of range" : "parse error");
}

class stringValue final : public FlagValue {
 public:
  explicit stringValue(std::string* p) : p_(p) {}
  Status set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }
  std::string string() const override { return *p_; }
  std::string_view typeWord() const override { return "string"; }
  bool quotesDefault() const override { return true; }

 private:
  std::string* p_;
};

class intValue final : public FlagValue {
 public:
  explicit intValue(int64_t* p) : p_(p) {}
  Status set(std::string_view text) override {
    auto v = parseInt(text, 0, 64);
    if (!v) return fail(numberValueError(v.error()));
    *p_ = *v;
    return {};
  }
  std::string string() const override { return std::to_string(*p_); }
  std::string_view typeWord() const override { return "int"; }
  // A default of 0 prints no "(default ...)" note.
  bool isZeroText(std::string_view text) const override { return text == "0"; }

 private:
  int64_t* p_;
};

class uint64Value final : public FlagValue {
 public:
  explicit uint64Value(uint64_t* p) : p_(p) {}
  Status set(std::string_view text) override {
    auto v = parseUint(text, 0, 64);
    if (!v) return fail(numberValueError(v.error()));
    *p_ = *v;
    return {};
  }
  std::string string() const override { return std::to_string(*p_); }
  std::string_view typeWord() const override { return "uint"; }
  bool isZeroText(std::string_view text) const override { return text == "0"; }

 private:
  uint64_t* p_;
};

class boolValue final : public FlagValue {
 public:
  explicit boolValue(bool* p) : p_(p) {}
  Status set(std::string_view text) override {
    // Only these six spellings each of true and false are accepted; "yes" or "on" fail.
    if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") {
      *p_ = true;
    } else if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") {
      *p_ = false;
    } else {
      return fail(Error("parse error"));
    }
    return {};
  }
  std::string string() const override { return *p_ ? "true" : "false"; }
  bool isSwitch() const override { return true; }
  // Empty, so a switch's usage line shows no type word.
  std::string_view typeWord() const override { return ""; }
  bool isZeroText(std::string_view text) const override { return text == "false"; }

 private:
  bool* p_;
};

}  // namespace

void FlagSet::define(std::unique_ptr<FlagValue> owned, FlagValue* value, std::string name, std::string usage) {
  if (owned) owned_.push_back(std::move(owned));
  // The default text is read from the value now, which is why each *Var method stores def into
  // *target before calling here. Redefining a name replaces its map entry, but the earlier owned
  // value stays in owned_.
  Flag f{name, std::move(usage), value, value->string()};
  flags_.insert_or_assign(std::move(name), std::move(f));
}

void FlagSet::stringVar(std::string* target, std::string name, std::string def, std::string usage) {
  *target = std::move(def);
  auto v = std::make_unique<stringValue>(target);
  // Taken before the move, which leaves v empty.
  FlagValue* raw = v.get();
  define(std::move(v), raw, std::move(name), std::move(usage));
}

void FlagSet::intVar(int64_t* target, std::string name, int64_t def, std::string usage) {
  *target = def;
  auto v = std::make_unique<intValue>(target);
  FlagValue* raw = v.get();
  define(std::move(v), raw, std::move(name), std::move(usage));
}

void FlagSet::uint64Var(uint64_t* target, std::string name, uint64_t def, std::string usage) {
  *target = def;
  auto v = std::make_unique<uint64Value>(target);
  FlagValue* raw = v.get();
  define(std::move(v), raw, std::move(name), std::move(usage));
}

void FlagSet::boolVar(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  auto v = std::make_unique<boolValue>(target);
  FlagValue* raw = v.get();
  define(std::move(v), raw, std::move(name), std::move(usage));
}

void FlagSet::var(FlagValue* value, std::string name, std::string usage) {
  // No owned pointer: the caller keeps the value alive.
  define(nullptr, value, std::move(name), std::move(usage));
}

Error FlagSet::failf(std::ostream& err, Error e) const {
  err << e.message() << '\n';
  printUsage(err);
  return e;
}

void FlagSet::printUsage(std::ostream& out) const {
  std::string text = sprintf("Usage of %s:\n", name_);
  // std::map iteration gives the entries sorted by name.
  for (const auto& [name, f] : flags_) {
    text += "  -" + name;
    const std::string_view type = f.value->typeWord();
    if (!type.empty()) {
      text += ' ';
      text += type;
    }
    text += "\n    \t";
    for (const char c : f.usage) {
      // Each newline in a usage text continues on a new line with the same indent.
      if (c == '\n') {
        text += "\n    \t";
      } else {
        text += c;
      }
    }
    if (!f.value->isZeroText(f.defaultText)) {
      text += f.value->quotesDefault() ? sprintf(" (default %q)", f.defaultText) : sprintf(" (default %s)", f.defaultText);
    }
    text += '\n';
  }
  out << text;
  out.flush();
}

Result<std::vector<std::string>> FlagSet::parse(std::span<const std::string> args, std::ostream& err) {
  size_t next = 0;
  while (next < args.size()) {
    const std::string& s = args[next];
    // An empty argument, a lone "-" or any argument not starting with a dash ends the options and
    // is returned with the rest.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is consumed
        ++next;
        break;
      }
    }
    std::string_view name = std::string_view(s).substr(dashes);
    // Rejects forms like "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(failf(err, errorf("bad flag syntax: %s", s)));
    }
    ++next;
    bool hasValue = false;
    std::string_view value;
    // "-name=" sets hasValue with an empty value, which is not the same as a missing value.
    if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name = name.substr(0, eq);
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is recognised only when no option of that name is defined.
      if (name == "help" || name == "h") {
        printUsage(err);
        return fail(Error::of(errHelp));
      }
      return fail(failf(err, errorf("flag provided but not defined: -%s", name)));
    }
    FlagValue* v = it->second.value;
    // A switch never consumes the next argument: in "-v false", "false" stops parsing and is
    // returned as the first remaining argument.
    if (v->isSwitch()) {
      if (hasValue) {
        if (auto r = v->set(value); !r) {
          return fail(failf(err, errorf("invalid boolean value %q for -%s: %v", value, name, r.error())));
        }
      } else if (auto r = v->set("true"); !r) {
        return fail(failf(err, errorf("invalid boolean flag %s: %v", name, r.error())));
      }
      continue;
    }
    // The next argument is taken even if it starts with a dash: "-name -x" sets name to "-x".
    if (!hasValue && next < args.size()) {
      value = args[next++];
      hasValue = true;
    }
    if (!hasValue) return fail(failf(err, errorf("flag needs an argument: -%s", name)));
    if (auto r = v->set(value); !r) {
      return fail(failf(err, errorf("invalid value %q for flag -%s: %v", value, name, r.error())));
    }
  }
  // Everything from the first non-option onward is returned, including arguments after a consumed
  // "--".
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
}

}  // namespace tesk::tesknetd

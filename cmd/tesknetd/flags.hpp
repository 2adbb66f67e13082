// The command-line option parser.
//
// Options are written "-name", "--name", "-name=value" or "-name value";
// switches take no next argument, only an explicit "=value". Parsing stops
// at the first argument that does not begin with a dash, at a lone "-", or
// after a "--", which is consumed. Failures are written to the error stream
// on their own line, followed by the usage text.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tesk::tesknetd {

// Returned by FlagSet::parse for -h, -help, --h and --help (the usage was
// printed).
inline constexpr ErrorKind errHelp{"flag: help requested"};

// The value of one option.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Takes one occurrence's text.
  virtual Status set(std::string_view text) = 0;
  // The current value as text (the default shown in the usage).
  virtual std::string string() const = 0;
  // Switches take no separate argument.
  virtual bool isSwitch() const { return false; }
  // The type word of the usage text: "" for switches.
  virtual std::string_view typeWord() const { return "value"; }
  // Whether text is the text of the kind's zero value (no default shown).
  virtual bool isZeroText(std::string_view text) const { return text.empty(); }
  // Whether the usage quotes the default (text options).
  virtual bool quotesDefault() const { return false; }
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each defines an option that stores into *target, which first gets the
  // default; *target must outlive the set.
  void stringVar(std::string* target, std::string name, std::string def, std::string usage);
  void intVar(int64_t* target, std::string name, int64_t def, std::string usage);
  void uint64Var(uint64_t* target, std::string name, uint64_t def, std::string usage);
  void boolVar(bool* target, std::string name, bool def, std::string usage);
  // An option with a value of its own; value must outlive the set.
  void var(FlagValue* value, std::string name, std::string usage);

  // Parses args (without the program name). Returns the arguments that
  // remain after the options, or the failure (also written to err with the
  // usage); a help request fails with errHelp after printing the usage.
  Result<std::vector<std::string>> parse(std::span<const std::string> args, std::ostream& err);

  // "Usage of <name>:" and one entry per option, sorted by name.
  void printUsage(std::ostream& out) const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    FlagValue* value = nullptr;
    std::string defaultText;
  };

  void define(std::unique_ptr<FlagValue> owned, FlagValue* value, std::string name, std::string usage);
  Error failf(std::ostream& err, Error e) const;

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::unique_ptr<FlagValue>> owned_;
};

}  // namespace tesk::tesknetd

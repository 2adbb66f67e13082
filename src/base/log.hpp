// Structured logging interface.
//
// Library code never logs; only the programs' entries and the request
// server's loop do, through this interface. The daemon's implementation
// writes one JSON object per line (see the tesknetd entry).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace tesk::log {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute of a record; texts are JSON strings, numbers JSON numbers,
// switches JSON booleans.
struct Attr {
  std::string key;
  std::variant<std::string, int64_t, uint64_t, bool> value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, int v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Attr(std::string k, long v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Attr(std::string k, long long v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Attr(std::string k, unsigned v) : key(std::move(k)), value(static_cast<uint64_t>(v)) {}
  Attr(std::string k, unsigned long v) : key(std::move(k)), value(static_cast<uint64_t>(v)) {}
  Attr(std::string k, unsigned long long v) : key(std::move(k)), value(static_cast<uint64_t>(v)) {}
  // An error is logged as its message.
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.message()) {}
};

class Logger {
 public:
  virtual ~Logger() = default;
  // Thread-safe; records below the logger's level are dropped.
  virtual void log(Level level, std::string_view msg, const std::vector<Attr>& attrs = {}) = 0;

  void debug(std::string_view msg, const std::vector<Attr>& attrs = {}) { log(Level::Debug, msg, attrs); }
  void info(std::string_view msg, const std::vector<Attr>& attrs = {}) { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, const std::vector<Attr>& attrs = {}) { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, const std::vector<Attr>& attrs = {}) { log(Level::Error, msg, attrs); }
};

}  // namespace tesk::log

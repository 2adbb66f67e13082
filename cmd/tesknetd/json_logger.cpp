/*
 * Writes each log record as one JSON line: time, level and message first, then each attribute in
 * order. Every key and string value goes through the JSON library for escaping. formatLogTime and
 * levelText produce the first two values. log drops records below the minimum before doing any
 * work, builds the whole line without the lock, and holds the mutex only for the single write and
 * flush, so lines from concurrent callers do not interleave.
 */
#include "json_logger.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace tesk::tesknetd {

namespace {

// The default clock for JSONLogger. The clock_gettime result is ignored, so the zero-initialized
// timespec is what a failing call leaves behind.
struct timespec realTime() {
  struct timespec t {};
  (void)::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// A JSON string; invalid UTF-8 becomes U+FFFD.
void appendJSONString(std::string& out, std::string_view s) {
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Visitor over an attribute's variant value. Strings become quoted JSON strings; integers and
// booleans become bare JSON literals.
struct attrValueWriter {
  std::string& out;
  void operator()(const std::string& s) const { appendJSONString(out, s); }
  void operator()(int64_t v) const { out += std::to_string(v); }
  void operator()(uint64_t v) const { out += std::to_string(v); }
  void operator()(bool v) const { out += v ? "true" : "false"; }
};

}  // namespace

std::string levelText(log::Level level) {
  const int v = static_cast<int>(level);
  // Gives the base name on an exact match, otherwise the distance above it; for example Info plus
  // 2 gives "INFO+2".
  auto named = [v](const char* base, int at) {
    return v == at ? std::string(base) : std::string(base) + "+" + std::to_string(v - at);
  };
  if (v < static_cast<int>(log::Level::Info)) {
    // Below Debug the distance is negative and to_string supplies the minus sign; for example 4
    // below Debug gives "DEBUG-4".
    if (v < static_cast<int>(log::Level::Debug)) return "DEBUG" + std::to_string(v - static_cast<int>(log::Level::Debug));
    return named("DEBUG", static_cast<int>(log::Level::Debug));
  }
  if (v < static_cast<int>(log::Level::Warn)) return named("INFO", static_cast<int>(log::Level::Info));
  if (v < static_cast<int>(log::Level::Error)) return named("WARN", static_cast<int>(log::Level::Warn));
  return named("ERROR", static_cast<int>(log::Level::Error));
}

std::string formatLogTime(const struct timespec& t) {
  struct tm tm {};
  const time_t secs = t.tv_sec;
  if (::localtime_r(&secs, &tm) == nullptr) {
    (void)::gmtime_r(&secs, &tm);
    // When local time cannot be computed, UTC is used and the zero offset makes the suffix "Z".
    tm.tm_gmtoff = 0;
  }
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  // The range check keeps an out-of-range tv_nsec from printing more than nine digits. For
  // example, 500000000 prints ".500000000" and is trimmed to ".5".
  if (t.tv_nsec > 0 && t.tv_nsec < 1000000000) {
    n = std::snprintf(buf, sizeof buf, ".%09ld", static_cast<long>(t.tv_nsec));
    std::string fraction(buf, static_cast<size_t>(n));
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    // Any leftover seconds of the offset are dropped. For example, 19800 s gives 330 minutes,
    // printed as "+05:30".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

JSONLogger::JSONLogger(std::ostream& out, log::Level minimum, ClockFunc clock)
    : out_(out), minimum_(minimum), clock_(clock ? std::move(clock) : ClockFunc(realTime)) {}

void JSONLogger::log(log::Level level, std::string_view msg, const std::vector<log::Attr>& attrs) {
  if (static_cast<int>(level) < static_cast<int>(minimum_)) return;
  std::string line = "{\"time\":";
  appendJSONString(line, formatLogTime(clock_()));
  line += ",\"level\":";
  appendJSONString(line, levelText(level));
  line += ",\"msg\":";
  appendJSONString(line, msg);
  for (const auto& attr : attrs) {
    line += ',';
    appendJSONString(line, attr.key);
    line += ':';
    std::visit(attrValueWriter{line}, attr.value);
  }
  line += "}\n";
  // Only the write and flush are serialized; formatting runs unlocked.
  std::lock_guard lock(mu_);
  out_.write(line.data(), static_cast<std::streamsize>(line.size()));
  out_.flush();
}

}  // namespace tesk::tesknetd

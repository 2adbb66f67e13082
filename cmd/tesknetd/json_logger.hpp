// The daemon's logger: one JSON object per line.
//
//   {"time":"2026-10-08T14:30:37.12+02:00","level":"INFO","msg":"tesknetd started","socket":"/run/..."}
//
// "time" is local time, RFC 3339 with the fraction of the second up to
// nanoseconds and its trailing zeros dropped; then "level", "msg" and the
// record's attributes in order. Records below the minimum level are dropped.
// Each record is written with one write to the stream, under a lock.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>

#include "base/log.hpp"

namespace tesk::tesknetd {

class JSONLogger final : public log::Logger {
 public:
  using ClockFunc = std::function<struct timespec()>;

  // out must outlive the logger; clock defaults to the real-time clock.
  explicit JSONLogger(std::ostream& out, log::Level minimum = log::Level::Info, ClockFunc clock = {});

  void log(log::Level level, std::string_view msg, const std::vector<log::Attr>& attrs = {}) override;

 private:
  std::mutex mu_;
  std::ostream& out_;
  log::Level minimum_;
  ClockFunc clock_;
};

// The RFC 3339 local-time text of t with nanoseconds, trailing zeros of the
// fraction dropped (no fraction at all on a whole second): "2026-10-08T12:30:37.5Z",
// "2026-10-08T14:30:37+02:00".
std::string formatLogTime(const struct timespec& t);

// "DEBUG", "INFO", "WARN", "ERROR"; other levels as the nearest lower one
// with the distance appended ("INFO+2").
std::string levelText(log::Level level);

}  // namespace tesk::tesknetd

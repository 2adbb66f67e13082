/*
 * Checks that timestamps are written as local time with a trimmed nanosecond fraction and a Z or
 * numeric offset, and that JSONLogger writes each record as one JSON line: time, level and msg
 * first, then the caller's fields in the order given. A TimeZone guard switches the process zone
 * per test, and an injected clock makes the time field fixed. Further tests cover the minimum
 * level filter, whole lines under concurrent writers, and level names.
 */
#include "json_logger.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace tesk::tesknetd {
namespace {

// Sets TZ for one test and restores it after.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // Only a set TZ is saved; if TZ was unset, saved_ stays empty and the destructor unsets TZ
    // rather than setting it to an empty string.
    if (const char* old = ::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// 2026-10-08T12:30:37Z
constexpr time_t kSecond = 1791462637;

// Trailing zeros of the fraction are dropped and a zero fraction drops the dot, so 120000000 ns
// gives .12 and 100 ns gives .0000001. POSIX TZ offsets count west as positive, so CET-2 shows the
// clock two hours ahead with +02:00.
TEST(LogTimeTest, LocalTimeWithTrimmedFraction) {
  struct Case {
    const char* tz;
    long nsec;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"UTC0", 0, "2026-10-08T12:30:37Z"},
      {"UTC0", 500000000, "2026-10-08T12:30:37.5Z"},
      {"UTC0", 120000000, "2026-10-08T12:30:37.12Z"},
      {"UTC0", 1, "2026-10-08T12:30:37.000000001Z"},
      {"UTC0", 999999999, "2026-10-08T12:30:37.999999999Z"},
      {"UTC0", 100, "2026-10-08T12:30:37.0000001Z"},
      {"CET-2", 250000000, "2026-10-08T14:30:37.25+02:00"},
      {"IST-5:30", 0, "2026-10-08T18:00:37+05:30"},
      {"EST5", 0, "2026-10-08T07:30:37-05:00"},
      {"NST3:30", 10, "2026-10-08T09:00:37.00000001-03:30"},
  };
  for (const auto& c : cases) {
    // Built inside the loop, so each case's zone is restored before the next one is set.
    TimeZone zone(c.tz);
    EXPECT_EQ(formatLogTime({kSecond, c.nsec}), c.want) << c.tz << " " << c.nsec;
  }
}

TEST(JSONLoggerTest, RecordLayout) {
  TimeZone zone("UTC0");
  std::ostringstream out;
  // The clock lambda replaces the real time source, so every record carries the same time.
  JSONLogger logger(out, log::Level::Info, [] { return timespec{kSecond, 120000000}; });
  logger.info("tesknetd started", {{"socket", "/run/tesknetd/tesknetd.sock"},
                                   {"interface", std::string("tesk0")},
                                   {"mtu", 1280},
                                   {"dns_enabled", false}});
  logger.error("reporting service readiness failed",
               {{"error", errorf("connect to service manager: %w", Error::fromErrno(ECONNREFUSED))}});
  logger.warn("tesknetd request rejected",
              {{"error", Error("netadmin: peer uid 4294967295 is not \"authorized\"\n\x01\xff")},
               {"uid", 4294967295u},
               {"delta", -3L}});
  logger.info("tesknetd stopped");
  EXPECT_EQ(out.str(),
            "{\"time\":\"2026-10-08T12:30:37.12Z\",\"level\":\"INFO\",\"msg\":\"tesknetd started\","
            "\"socket\":\"/run/tesknetd/tesknetd.sock\",\"interface\":\"tesk0\",\"mtu\":1280,\"dns_enabled\":false}\n"
            "{\"time\":\"2026-10-08T12:30:37.12Z\",\"level\":\"ERROR\",\"msg\":\"reporting service readiness failed\","
            "\"error\":\"connect to service manager: connection refused\"}\n"
            "{\"time\":\"2026-10-08T12:30:37.12Z\",\"level\":\"WARN\",\"msg\":\"tesknetd request rejected\","
            "\"error\":\"netadmin: peer uid 4294967295 is not \\\"authorized\\\"\\n\\u0001\xef\xbf\xbd\","
            "\"uid\":4294967295,\"delta\":-3}\n"
            "{\"time\":\"2026-10-08T12:30:37.12Z\",\"level\":\"INFO\",\"msg\":\"tesknetd stopped\"}\n");
}

TEST(JSONLoggerTest, DropsRecordsBelowTheMinimum) {
  std::ostringstream out;
  JSONLogger logger(out);
  // The default minimum drops Debug records, fields included.
  logger.debug("closing helper socket failed", {{"error", Error("bad file descriptor")}});
  EXPECT_EQ(out.str(), "");
  JSONLogger verbose(out, log::Level::Debug);
  verbose.debug("shown");
  // The whole buffer parses as one object only because the verbose record is the only thing ever
  // written to it.
  auto record = nlohmann::json::parse(out.str());
  EXPECT_EQ(record["level"], "DEBUG");
  EXPECT_EQ(record["msg"], "shown");
}

TEST(JSONLoggerTest, ConcurrentRecordsStayWhole) {
  std::ostringstream out;
  JSONLogger logger(out);
  constexpr int kThreads = 4, kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kRecords; ++i) logger.warn("tesknetd request rejected", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(out.str());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    auto record = nlohmann::json::parse(line);  // throws on a torn line
    EXPECT_EQ(record["msg"], "tesknetd request rejected");
    ++count;
  }
  // Exactly 800 parsed lines shows no record was split, merged or lost.
  EXPECT_EQ(count, kThreads * kRecords);
}

TEST(JSONLoggerTest, LevelNames) {
  EXPECT_EQ(levelText(log::Level::Debug), "DEBUG");
  EXPECT_EQ(levelText(log::Level::Info), "INFO");
  EXPECT_EQ(levelText(log::Level::Warn), "WARN");
  EXPECT_EQ(levelText(log::Level::Error), "ERROR");
  // Values between names print as the nearest named level below plus the difference, as these
  // three cases expect.
  EXPECT_EQ(levelText(static_cast<log::Level>(2)), "INFO+2");
  EXPECT_EQ(levelText(static_cast<log::Level>(10)), "ERROR+2");
  EXPECT_EQ(levelText(static_cast<log::Level>(-6)), "DEBUG-2");
}

}  // namespace
}  // namespace tesk::tesknetd

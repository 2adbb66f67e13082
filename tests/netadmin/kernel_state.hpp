// Reading kernel network state from tests, through iproute2's JSON output.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/command.hpp"

namespace tesk::netadmin::kernelstate {

inline const std::string ipTool = "/sbin/ip";

// Runs ip with these arguments; a failure is a test failure.
inline void ip(std::vector<std::string> args) {
  args.insert(args.begin(), ipTool);
  (void)tesk::testing::mustRun(args);
}

// The detailed link record of `ip -d link show`, with its addresses, or
// nullopt when no such link exists.
inline std::optional<nlohmann::json> link(const std::string& name) {
  auto r = tesk::testing::runCommand({ipTool, "-j", "-d", "addr", "show", "dev", name});
  if (r.status != 0) return std::nullopt;
  auto j = nlohmann::json::parse(r.out);
  if (!j.is_array() || j.size() != 1) return std::nullopt;
  return j[0];
}

// Whether a link record's flags hold this one ("UP", ...).
inline bool hasFlag(const nlohmann::json& link, const std::string& flag) {
  for (const auto& f : link.at("flags")) {
    if (f == flag) return true;
  }
  return false;
}

// The main table's routes of one family ("-4" or "-6").
inline nlohmann::json mainRoutes(const std::string& family) {
  return nlohmann::json::parse(tesk::testing::mustRun({ipTool, "-j", "-d", family, "route", "show", "table", "main"}));
}

// The destinations of the main table's routes of a family through dev.
inline std::vector<std::string> routeDestinations(const std::string& family, const std::string& dev) {
  std::vector<std::string> out;
  for (const auto& r : mainRoutes(family)) {
    if (r.value("dev", "") == dev && r.value("protocol", "") != "kernel") out.push_back(r.at("dst"));
  }
  return out;
}

// Polls until pred holds or the time is up; returns its last value.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tesk::netadmin::kernelstate

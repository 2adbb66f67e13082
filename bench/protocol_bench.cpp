// Decoding and validating the largest request the protocol admits: open_tun
// with 8 addresses and 512 routes, canonical and sorted, as long IPv6 texts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/error.hpp"
#include "netadmin/framing.hpp"
#include "netadmin/protocol.hpp"

namespace {

using namespace tesk;
using namespace tesk::netadmin;

// IPv6 texts of 39 characters give the largest body (about 24 KB); IPv4
// texts the same counts in about 9 KB.
std::string largestRequest(bool ipv6 = true) {
  std::string body = R"({"version":5,"operation":"open_tun","addresses":[)";
  for (int i = 0; i < 8; ++i) {
    if (i > 0) body += ',';
    body += ipv6 ? sprintf("\"fd12:3456:789a:bcde:1111:2222:3333:%d/128\"", i + 1)
                 : sprintf("\"100.64.0.%d/32\"", i + 1);
  }
  body += R"(],"routes":[)";
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < 512; ++i) {
    if (i > 0) body += ',';
    const int v = 0x1000 + i;
    std::string group{hex[(v >> 12) & 15], hex[(v >> 8) & 15], hex[(v >> 4) & 15], hex[v & 15]};
    body += ipv6 ? "\"fd12:3456:789a:bcde:1111:2222:4444:" + group + "/128\""
                 : sprintf("\"100.65.%d.%d/32\"", i / 250, i % 250 + 1);
  }
  return body + "]}";
}

void BM_DecodeAndValidateLargestRequest(benchmark::State& state) {
  const std::string body = largestRequest(state.range(0) == 6);
  // The body must be a valid request, or the figure means nothing.
  {
    request req;
    if (!decodeMessage(body, req) || !validateRequest(req)) std::abort();
    if (req.Routes->size() != 512 || req.Addresses->size() != 8) std::abort();
  }
  for (auto _ : state) {
    request req;
    auto decoded = decodeMessage(body, req);
    auto validated = validateRequest(req);
    benchmark::DoNotOptimize(decoded);
    benchmark::DoNotOptimize(validated);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
// Argument: 6 for IPv6 texts, 4 for IPv4 texts.
BENCHMARK(BM_DecodeAndValidateLargestRequest)->Arg(6)->Arg(4)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

void BM_DecodeLargestRequest(benchmark::State& state) {
  const std::string body = largestRequest();
  for (auto _ : state) {
    request req;
    auto decoded = decodeMessage(body, req);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_DecodeLargestRequest)->Unit(benchmark::kMicrosecond);

void BM_ValidateLargestRequest(benchmark::State& state) {
  const std::string body = largestRequest();
  request req;
  if (!decodeMessage(body, req)) std::abort();
  for (auto _ : state) {
    auto validated = validateRequest(req);
    benchmark::DoNotOptimize(validated);
  }
}
BENCHMARK(BM_ValidateLargestRequest)->Unit(benchmark::kMicrosecond);

}  // namespace

// Drives kernelTUNCreator for bench/tun.sh, and prints the iproute2 batch
// files that make the same kernel changes.
//
//   tun_bench open NAME           Open with 8 addresses and 512 routes, close
//   tun_bench replace NAME        ReplaceRoutes from route set 1 to set 2
//   tun_bench batch-open NAME     the ip -batch equivalent of open
//   tun_bench batch-setup NAME    a persistent TUN holding route set 1
//   tun_bench batch-replace NAME  the ip -batch equivalent of replace
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.hpp"
#include "netadmin/tun.hpp"

namespace {

using tesk::ip::Addr;
using tesk::ip::Prefix;

constexpr int benchMTU = 1280;
constexpr int addressCount = 8;
constexpr int routeCount = 512;

std::vector<Prefix> addresses() {
  std::vector<Prefix> out;
  for (int i = 1; i <= addressCount; ++i) out.emplace_back(Addr::v4({100, 64, 0, static_cast<uint8_t>(i)}), 32);
  return out;
}

// Set 1: 100.64.1.0 to 100.64.2.255; set 2: 100.64.3.0 to 100.64.4.255.
std::vector<Prefix> routes(int set) {
  std::vector<Prefix> out;
  const int first = set == 1 ? 1 : 3;
  for (int i = 0; i < routeCount; ++i) {
    out.emplace_back(Addr::v4({100, 64, static_cast<uint8_t>(first + i / 256), static_cast<uint8_t>(i % 256)}), 32);
  }
  return out;
}

void printAddressAdds(const std::string& name) {
  for (const auto& a : addresses()) std::printf("address add %s dev %s\n", a.toString().c_str(), name.c_str());
}

void printRoutes(const char* verb, const std::string& name, int set) {
  const char* extra = std::string_view(verb) == "add" ? " proto boot" : "";
  for (const auto& r : routes(set)) {
    std::printf("route %s %s dev %s scope link table main%s\n", verb, r.toString().c_str(), name.c_str(), extra);
  }
}

int usage() {
  std::fprintf(stderr, "usage: tun_bench open|replace|batch-open|batch-setup|batch-replace NAME\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  const std::string_view mode = argv[1];
  const std::string name = argv[2];
  tesk::netadmin::kernelTUNCreator creator;
  if (mode == "open") {
    auto tun = creator.Open(name, benchMTU, 0, addresses(), routes(1));
    if (!tun) {
      std::fprintf(stderr, "tun_bench: %s\n", tun.error().message().c_str());
      return 1;
    }
    return 0;  // closing the descriptor removes the interface
  }
  if (mode == "replace") {
    auto s = creator.ReplaceRoutes(name, routes(1), routes(2));
    if (!s) {
      std::fprintf(stderr, "tun_bench: %s\n", s.error().message().c_str());
      return 1;
    }
    return 0;
  }
  if (mode == "batch-open") {
    // ip makes the interface persistent; deleting it at the end matches the
    // removal that closing our descriptor causes.
    std::printf("tuntap add dev %s mode tun user 0\n", name.c_str());
    std::printf("link set dev %s mtu %d\n", name.c_str(), benchMTU);
    std::printf("link set dev %s up\n", name.c_str());
    printAddressAdds(name);
    printRoutes("add", name, 1);
    std::printf("tuntap del dev %s mode tun\n", name.c_str());
    return 0;
  }
  if (mode == "batch-setup") {
    std::printf("tuntap add dev %s mode tun user 0\n", name.c_str());
    std::printf("link set dev %s mtu %d up\n", name.c_str(), benchMTU);
    printAddressAdds(name);
    printRoutes("add", name, 1);
    return 0;
  }
  if (mode == "batch-replace") {
    printRoutes("add", name, 2);
    printRoutes("del", name, 1);
    return 0;
  }
  return usage();
}

// tesknet-demo-client: sends each request body given on the command line to
// tesknetd, one connection per request, and prints what comes back. Received
// TUN descriptors are held until the end, so the interfaces stay alive while
// the kernel's view of them is shown (ip -brief link/address, ip route).
//
//   tesknet-demo-client SOCKET 'JSON request' ['JSON request' ...]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/fd.hpp"
#include "base/process.hpp"
#include "netadmin/client.hpp"

namespace {

using namespace tesk;

class StdoutSink final : public OutputSink {
 public:
  Status write(std::span<const uint8_t> data) override {
    (void)!::write(STDOUT_FILENO, data.data(), data.size());
    return {};
  }
};

void show(const std::string& title, const std::vector<std::string>& args) {
  std::printf("\n$ ip %s\n", title.c_str());
  std::fflush(stdout);
  StdoutSink out;
  auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::seconds(5));
  RunOptions opts;
  opts.stdoutSink = &out;
  opts.stderrMode = StderrMode::SameAsStdout;
  if (auto r = runProcess(ctx, "/usr/sbin/ip", args, opts); !r) {
    std::printf("(ip failed: %s)\n", r.error().message().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOCKET 'JSON request' ...\n", argc > 0 ? argv[0] : "tesknet-demo-client");
    return 2;
  }
  const std::string socketPath = argv[1];
  std::vector<UniqueFd> held;
  int failures = 0;
  for (int i = 2; i < argc; ++i) {
    std::printf("\n-> %s\n", argv[i]);
    auto [ctx, cancel] = Context::withTimeout(Context::background(), std::chrono::seconds(10));
    auto reply = netadmin::callRaw(ctx, socketPath, argv[i]);
    if (!reply) {
      std::printf("!! %s\n", reply.error().message().c_str());
      ++failures;
      continue;
    }
    std::printf("<- %s\n", reply->Body.c_str());
    if (reply->File) {
      std::printf("   (with a TUN descriptor, held by this client as fd %d)\n", reply->File.get());
      held.push_back(std::move(reply->File));
    }
  }
  std::printf("\nThe kernel's view while the client holds %zu TUN descriptor(s):\n", held.size());
  show("-brief link show type tun", {"-brief", "link", "show", "type", "tun"});
  show("-brief address show", {"-brief", "address", "show"});
  show("route show", {"route", "show"});
  show("-6 route show", {"-6", "route", "show"});
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}

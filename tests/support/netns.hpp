// Running test code inside a private network namespace.
//
//   TEST(Tun, Opens) {
//     tesk::testing::inNetworkNamespace([] {
//       auto fd = creator.Open("tesk0", 1280, 54321, {}, {});
//       ASSERT_TRUE(fd.has_value());
//       ...
//     });
//   }
//
// The body runs in a forked child that has unshared its network namespace
// (only a down loopback link exists there), so kernel state it creates goes
// away with the child and tests may run side by side. Everything the body
// records with EXPECT_* / ASSERT_* / ADD_FAILURE is reported in the calling
// test at the same file and line once the body has returned. A child that
// crashes, exits on its own or outlives the timeout fails the calling test
// (what it recorded before is lost then).
//
// The child is a fork of a possibly multi-threaded test process: keep bodies
// to plain code and system calls, and do not start threads before calling.
#pragma once

#include <chrono>
#include <functional>

namespace tesk::testing {

void inNetworkNamespace(const std::function<void()>& body,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace tesk::testing

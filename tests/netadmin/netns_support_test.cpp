// The network namespace test helper: isolation and failure reporting.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/netns.hpp"

namespace {

using tesk::testing::inNetworkNamespace;

// Reads the /proc/self/ns/net link. Its text names the caller's network namespace, so equal
// strings mean the same namespace.
std::string currentNetns() { return std::filesystem::read_symlink("/proc/self/ns/net").string(); }

// The body runs in a child process inside a fresh namespace. Afterwards the parent is still in its
// own namespace and its variables are unchanged.
TEST(NetworkNamespaceHelper, RunsBodyInItsOwnNamespace) {
  const std::string outer = currentNetns();
  bool ran = false;
  inNetworkNamespace([&] {
    EXPECT_NE(currentNetns(), outer);
    ran = true;  // the child's copy: the parent's stays false
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(currentNetns(), outer);
}

TEST(NetworkNamespaceHelper, ReportsChildFailures) {
  // Failures raised in the child come back to the parent as nonfatal failures matched by message
  // substring. This holds even for a fatal ASSERT, which ends only the child's body.
  EXPECT_NONFATAL_FAILURE(inNetworkNamespace([] { ADD_FAILURE() << "failed inside"; }), "failed inside");
  EXPECT_NONFATAL_FAILURE(inNetworkNamespace([] { ASSERT_EQ(1, 2) << "fatal inside"; }), "fatal inside");
}

TEST(NetworkNamespaceHelper, ReportsDeadOrHangingChildren) {
  EXPECT_NONFATAL_FAILURE(inNetworkNamespace([] { (void)::raise(SIGKILL); }), "killed by signal 9");
  EXPECT_NONFATAL_FAILURE(inNetworkNamespace([] { ::_exit(3); }), "exited with status 3");
  // The optional second argument is a timeout. A child blocked forever in pause() is killed once
  // it expires, and the report names the limit in milliseconds.
  EXPECT_NONFATAL_FAILURE(inNetworkNamespace([] { (void)::pause(); }, std::chrono::milliseconds(200)),
                          "killed after 200 ms");
}

}  // namespace

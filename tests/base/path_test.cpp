/*
 * Tests cleanPath and dirPath with input and expected pairs. cleanPath collapses repeated slashes,
 * drops "." elements and trailing slashes, and resolves ".." against an earlier element. At the
 * root ".." stays at the root, while leading ".." elements of a relative path are kept. An empty
 * result becomes ".". dirPath cleans the path and drops its last element.
 */
#include "base/path.hpp"

#include <gtest/gtest.h>

namespace tesk {
namespace {

TEST(PathTest, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/usr/bin/resolvectl", "/usr/bin/resolvectl"},
      {"//usr/bin/resolvectl", "/usr/bin/resolvectl"},
      {"/usr/bin/resolvectl/", "/usr/bin/resolvectl"},
      {"/usr/bin/../bin/resolvectl", "/usr/bin/resolvectl"},
      {"/usr/./bin//resolvectl", "/usr/bin/resolvectl"},
      {"/../x", "/x"},
      {"/a/b/../../..", "/"},
      {"usr/bin", "usr/bin"},
      {"./a", "a"},
      {"a/..", "."},
      {"../../a/../b", "../../b"},
      {"a/../../b", "../b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(PathTest, DirPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/run/tesknetd/tesknetd.sock", "/run/tesknetd"},
      {"/x.sock", "/"},
      {"/run//a/../tesknetd/./s.sock", "/run/tesknetd"},
      {"/run/tesknetd/", "/run/tesknetd"},
      {"name", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(dirPath(in), want) << in;
}

}  // namespace
}  // namespace tesk

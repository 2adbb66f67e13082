#include "version/version.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tesk::version {
namespace {

TEST(VersionTest, LineCarriesTheBuildInformation) {
  EXPECT_EQ(String(), std::string(Version) + " (commit " + Commit + ", built " + BuildTime + ")");
  EXPECT_STRNE(Version, "");
  // A git checkout gives the full commit identifier; a plain source tree "unknown".
  EXPECT_TRUE(std::regex_match(Commit, std::regex("[0-9a-f]{40}|unknown"))) << Commit;
  EXPECT_TRUE(std::regex_match(BuildTime, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << BuildTime;
}

}  // namespace
}  // namespace tesk::version

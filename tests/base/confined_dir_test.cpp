/*
 * Tests ConfinedDir, which opens names relative to a root directory only if they stay beneath it.
 * The fixture builds a root holding a file, a subdirectory and three symbolic links: one to a file
 * outside, one to a file inside and one to the directory above the root. It then checks which
 * names openBeneath accepts, what statNoFollow reports, and how open and close behave on links,
 * plain files and a closed handle.
 */
#include "base/confined_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;

TEST(ConfinedDirTest, NamesStayBeneath) {
  testing::TempDir tmp;
  const std::string root = tmp / "root";
  fs::create_directories(root + "/sub");
  { std::ofstream(root + "/file") << "inside"; }
  { std::ofstream(tmp / "outside") << "outside"; }
  fs::create_symlink(tmp / "outside", root + "/out-link");
  // in-link points inside the root yet is refused below, so any symbolic link along the way fails,
  // not only links that escape.
  fs::create_symlink("file", root + "/in-link");
  fs::create_directory_symlink(tmp.path(), root + "/dir-link");

  auto dir = ConfinedDir::open(root);
  ASSERT_TRUE(dir) << dir.error().message();
  for (std::string_view ok : {"file", "./file", "sub/../file", "sub", "."}) {
    EXPECT_TRUE(dir->openBeneath(ok, O_RDONLY)) << ok;
  }
  // Refused: empty and absolute names, .. that escapes the root even by way of sub, any link, and
  // missing files.
  for (std::string_view bad : {"", "/etc/passwd", "../outside", "sub/../../outside", "out-link", "in-link",
                               "dir-link/outside", "missing"}) {
    EXPECT_FALSE(dir->openBeneath(bad, O_RDONLY)) << bad;
  }
  // A link's own status is readable without following it.
  auto st = dir->statNoFollow("out-link");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  EXPECT_TRUE(isNotExist(dir->statNoFollow("missing").error()));

  // After close, openBeneath fails with EBADF, and a second close still succeeds.
  ASSERT_TRUE(dir->close());
  auto closed = dir->openBeneath("file", O_RDONLY);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().hasErrno(EBADF));
  EXPECT_TRUE(dir->close());
}

TEST(ConfinedDirTest, OpenRefusesALinkAndAFile) {
  testing::TempDir tmp;
  fs::create_directory(tmp / "real");
  // open refuses a link to a directory and a plain file alike, both with ENOTDIR.
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  { std::ofstream(tmp / "plain") << "x"; }
  EXPECT_TRUE(ConfinedDir::open(tmp / "real"));
  auto link = ConfinedDir::open(tmp / "link");
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().hasErrno(ENOTDIR)) << link.error().message();
  EXPECT_TRUE(ConfinedDir::open(tmp / "plain").error().hasErrno(ENOTDIR));
}

}  // namespace
}  // namespace tesk

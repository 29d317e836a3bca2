// The names a shared storage gives paths (engine/storage_name.h), by both
// hosts' rules on every host: the spellings of one file, the name root,
// and the paths that must stay apart.
#include "engine/storage_name.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/platform.h"

using namespace kalvoio::engine;

namespace {

constexpr PathRules kPosix = PathRules::kPosix;
constexpr PathRules kWindows = PathRules::kWindows;

TEST(StorageName, TableOfPaths) {
  struct Case {
    PathRules rules;
    const char* path;
    const char* cwd;
    const char* root;
    const char* name;
  } cases[] = {
      // No root: the absolute path, its spellings alike.
      {kPosix, "/srv/x/CLAIM.DAT", "/home/u", "", "/srv/x/CLAIM.DAT"},
      {kPosix, "data/CLAIM.DAT", "/home/u", "", "/home/u/data/CLAIM.DAT"},
      {kPosix, "../CLAIM.DAT", "/home/u/", "", "/home/CLAIM.DAT"},
      {kPosix, "//srv//x/./a/../CLAIM.DAT", "/", "", "/srv/x/CLAIM.DAT"},
      {kPosix, "/../../x", "/", "", "/x"},
      {kPosix, "/srv/x/", "/", "", "/srv/x/"},
      {kPosix, "/srv/x/..", "/", "", "/srv/"},
      {kPosix, "/srv/a\\b", "/", "", "/srv/a\\b"},  // a name's character
      {kPosix, "a/./b", "", "", "a/b"},             // no working directory
      // A root: the path from there; compared name by name, exactly.
      {kPosix, "/srv/practice/DATA/CLAIM.DAT", "/", "/srv/practice",
       "DATA/CLAIM.DAT"},
      {kPosix, "/srv/practice/CLAIM.DAT", "/", "//srv/./practice/",
       "CLAIM.DAT"},
      {kPosix, "DATA/CLAIM.DAT", "/srv/practice", "/srv/practice",
       "DATA/CLAIM.DAT"},
      {kPosix, "../X", "/srv/practice/DATA", "/srv/practice", "X"},
      {kPosix, "/srv/x/CLAIM.DAT", "/", "/", "srv/x/CLAIM.DAT"},
      {kPosix, "/srv/practice/x", "/", "/srv/pr", "/srv/practice/x"},
      {kPosix, "/srv/pr/x", "/", "/srv/practice", "/srv/pr/x"},
      {kPosix, "/srv/Practice/X", "/", "/srv/practice", "/srv/Practice/X"},
      {kPosix, "/srv/practice/../other/X", "/", "/srv/practice",
       "/srv/other/X"},
      {kPosix, "/srv/practice", "/", "/srv/practice", "/srv/practice"},
      {kPosix, "/srv/practice/", "/", "/srv/practice", "/srv/practice/"},
      // A root that is not absolute is no root.
      {kPosix, "/srv/practice/X", "/", "srv/practice", "/srv/practice/X"},
      {kPosix, "/srv/practice/X", "/", "P:\\", "/srv/practice/X"},

      // Windows, no root: "/" between names, the drive letter upper-case.
      {kWindows, "Z:\\srv\\x\\CLAIM.DAT", "C:\\", "", "Z:/srv/x/CLAIM.DAT"},
      {kWindows, "z:/srv\\x//CLAIM.DAT", "C:\\", "", "Z:/srv/x/CLAIM.DAT"},
      {kWindows, "/tmp/d/X.DAT", "Z:\\tmp\\w", "", "Z:/tmp/d/X.DAT"},
      {kWindows, "X.DAT", "z:\\tmp\\w\\", "", "Z:/tmp/w/X.DAT"},
      {kWindows, "..\\X.DAT", "Z:\\tmp\\w", "", "Z:/tmp/X.DAT"},
      {kWindows, "z:X.DAT", "Z:\\tmp\\w", "", "Z:/tmp/w/X.DAT"},
      {kWindows, "C:X.DAT", "Z:\\tmp\\w", "", "C:/X.DAT"},
      {kWindows, "C:\\..\\X", "Z:\\", "", "C:/X"},
      {kWindows, "\\\\server\\share\\DATA\\X.DAT", "C:\\", "",
       "//server/share/DATA/X.DAT"},
      {kWindows, "X.DAT", "\\\\server\\share\\DATA", "",
       "//server/share/DATA/X.DAT"},
      {kWindows, "\\\\server\\share\\..\\..\\X", "C:\\", "",
       "//server/share/X"},
      // Windows, a root: its drive, share and names in any case and with
      // either separator.
      {kWindows, "P:\\DATA\\CLAIM.DAT", "C:\\", "P:\\", "DATA/CLAIM.DAT"},
      {kWindows, "p:/data/CLAIM.DAT", "C:\\", "P:\\", "data/CLAIM.DAT"},
      {kWindows, "/tmp/d/DATA/X.DAT", "Z:\\w", "Z:/tmp/d", "DATA/X.DAT"},
      {kWindows, "Z:/tmp/d/DATA/X.DAT", "C:\\", "z:\\TMP\\D\\", "DATA/X.DAT"},
      {kWindows, "DATA\\X.DAT", "p:\\", "P:\\", "DATA/X.DAT"},
      {kWindows, "\\\\FS\\Practice\\DATA\\X.DAT", "C:\\", "\\\\fs\\practice",
       "DATA/X.DAT"},
      {kWindows, "P:\\DATABASE\\X", "C:\\", "P:\\DATA", "P:/DATABASE/X"},
      {kWindows, "Q:\\DATA\\X", "C:\\", "P:\\", "Q:/DATA/X"},
      {kWindows, "\\\\fs\\other\\X", "C:\\", "\\\\fs\\practice",
       "//fs/other/X"},
      {kWindows, "P:\\", "C:\\", "P:\\", "P:/"},
      // Windows roots that are not absolute are no roots.
      {kWindows, "P:\\DATA\\X", "C:\\", "P:", "P:/DATA/X"},
      {kWindows, "P:\\DATA\\X", "P:\\", "\\DATA", "P:/DATA/X"},
      {kWindows, "P:\\DATA\\X", "P:\\", "DATA", "P:/DATA/X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rules == kPosix ? "posix " : "windows ") +
                 c.path + " in " + c.cwd + " root " + c.root);
    EXPECT_EQ(storage_name(c.path, c.cwd, c.root, c.rules), c.name);
  }
}

// The point of the root: a Windows workstation's drive and a Linux one's
// mount name the practice's files alike, and never like a file outside it.
TEST(StorageName, WorkstationsOfBothKindsNameOneFileAlike) {
  const std::string windows =
      storage_name("P:\\DATA\\CLAIM.DAT", "C:\\APP", "p:\\", kWindows);
  const std::string linux = storage_name("/srv/practice/DATA/CLAIM.DAT",
                                         "/home/u", "/srv/practice/", kPosix);
  EXPECT_EQ(windows, linux);
  EXPECT_EQ(windows, "DATA/CLAIM.DAT");
  // The same path without the root is absolute, so it cannot meet a name
  // from below a root on either kind.
  EXPECT_NE(storage_name("/DATA/CLAIM.DAT", "/", "", kPosix), linux);
  EXPECT_EQ(storage_name("/DATA/CLAIM.DAT", "/", "", kPosix)[0], '/');
  EXPECT_NE(storage_name("\\DATA\\CLAIM.DAT", "C:\\", "", kWindows), windows);
}

TEST(StorageName, AbsolutePaths) {
  struct Case {
    PathRules rules;
    const char* path;
    bool absolute;
  } cases[] = {
      {kPosix, "/", true},
      {kPosix, "/srv/x", true},
      {kPosix, "srv/x", false},
      {kPosix, "", false},
      {kPosix, "P:\\", false},
      {kPosix, "\\\\fs\\share", false},
      {kWindows, "P:\\", true},
      {kWindows, "p:/DATA", true},
      {kWindows, "P:", false},
      {kWindows, "P:DATA", false},
      {kWindows, "\\DATA", false},
      {kWindows, "/srv/x", false},
      {kWindows, "DATA", false},
      {kWindows, "", false},
      {kWindows, "\\\\fs\\share", true},
      {kWindows, "//fs/share/DATA", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_absolute_path(c.path, c.rules), c.absolute);
  }
}

// The host's rules are those of its paths, and its working directory is
// absolute by them (the name of a relative path starts there).
TEST(StorageName, TheHostsRulesAndWorkingDirectory) {
  EXPECT_EQ(kHostPathRules == kWindows, platform::is_path_separator('\\'));
  std::string cwd;
  ASSERT_TRUE(platform::current_directory(&cwd));
  EXPECT_TRUE(is_absolute_path(cwd, kHostPathRules)) << cwd;
  EXPECT_EQ(storage_name("X.DAT", cwd, cwd, kHostPathRules), "X.DAT");
}

}  // namespace

/*
 * Tests two helpers used when a folder is removed. MoveAsideName picks the first free name in the
 * sequence "{d}", "{d0}", "{d1}" and so on inside a parent folder. WriteFolderRemovalMarker writes
 * a .del file under temp that holds a folder's path.
 */
#include "store/folder_removal.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/file_util.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

// Any existing entry with the candidate name, folder or file, makes that name taken. Gaps are
// reused, so "{d}" is chosen when only "{d0}" exists.
TEST(MoveAsideName, FirstFreeName) {
  struct Case {
    std::vector<std::string> existing;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "{d}"},
      {{"{d}"}, "{d0}"},
      {{"{d}", "{d0}"}, "{d1}"},
      {{"{d}", "{d0}", "{d1}", "{d2}"}, "{d3}"},
      {{"{d0}"}, "{d}"},
      {{"{d}/file"}, "{d0}"},
  };
  for (const Case& c : cases) {
    test::TempFolder home;
    for (const std::string& name : c.existing) {
      // Entries containing a slash are written as files, which also creates their parent folder.
      if (name.find('/') != std::string::npos)
        home.Write(name, "");
      else
        platform::MakeFolders(home / name);
    }
    EXPECT_EQ(MoveAsideName(home.path(), "d"), home / c.expected);
  }
  test::TempFolder home;
  home.Write("{f}", "a plain file takes the name too");
  EXPECT_EQ(MoveAsideName(home.path(), "f"), home / "{f0}");
}

TEST(FolderRemovalMarker, HoldsThePathUnderADelName) {
  test::TempFolder home;
  std::set<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    const std::string folder = "/srv/data/{d" + std::to_string(i) + "}";
    ASSERT_TRUE(WriteFolderRemovalMarker(home.path(), folder));
    paths.insert(folder);
  }
  const std::vector<std::string> markers = platform::ListFilesWithSuffix(home / "temp", ".del");
  ASSERT_EQ(markers.size(), 3u) << "markers written in one millisecond must not replace each other";
  std::set<std::string> read;
  // Each marker holds exactly one of the written paths, and together they hold all three.
  for (const std::string& marker : markers) read.insert(home.Read("temp/" + marker));
  EXPECT_EQ(read, paths);
  // No .tmp file remains after writing.
  EXPECT_TRUE(platform::ListFilesWithSuffix(home / "temp", ".tmp").empty());
}

// When temp is a plain file, no marker can be written and the call reports failure.
TEST(FolderRemovalMarker, FailsWhenTempCannotBeMade) {
  test::TempFolder home;
  home.Write("temp", "a file where the folder should be");
  EXPECT_FALSE(WriteFolderRemovalMarker(home.path(), "/x"));
}

}  // namespace
}  // namespace fm

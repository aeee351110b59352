/*
 * Tests CDebugTrack. Begin opens a new file in a given folder; Verbose, Info and Error then append
 * timestamped CRLF entries after a header. HasError reports whether Error was called, and Remove
 * deletes the file. If Begin fails, every later call does nothing and Path stays empty.
 */
#include "core/debug_track.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/temp_folder.h"

namespace fm {
namespace {

using test::TempFolder;

TEST(DebugTrackTest, WritesHeaderAndEntriesAndIsRemovedWhenDone) {
  TempFolder home;
  CDebugTrack track;
  ASSERT_TRUE(track.Begin(home.path()));
  // The name is a braced, uppercase version-4 GUID, with 4 as the version digit and 8, 9, A or B
  // as the variant digit, followed by .tmp.txt.
  EXPECT_TRUE(std::regex_match(std::filesystem::path(track.Path()).filename().string(),
                               std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\}\.tmp\.txt)")));
  track.Verbose("\r\nchecking recipients\r\n");
  track.Info("X-Sender: a@x\r\n");
  EXPECT_FALSE(track.HasError());
  track.Error(2, "cannot open", "No such file");
  EXPECT_TRUE(track.HasError());

  std::string text;
  {
    std::ifstream in(track.Path(), std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The pattern fixes the layout. Verbose drops the CRLFs around its text, and Info puts its text
  // on its own lines between [Info] and [/Info]. Error adds an [ErrorCode] line showing the code
  // as eight hex digits and closes with 37 asterisks.
  const std::string pattern =
      "\r\n#Version: FMS Debug Track Logger 1\\.0\\.0\\.6\r\n"
      "#Date: \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}, ThreadId=\\d+\r\n"
      "={76}\r\n"
      "\\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\[Verbose\\] checking recipients\r\n"
      "\\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\[Info\\]\r\nX-Sender: a@x\r\n\\[/Info\\]\r\n"
      "\\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\[Error\\] cannot open\r\n"
      "\\[ErrorCode\\] 0x00000002: No such file\r\n\\*{37}\r\n";
  EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << text;

  const std::string path = track.Path();
  track.Remove();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DebugTrackTest, MissingFolderMakesEveryCallANoOp) {
  CDebugTrack track;
  EXPECT_FALSE(track.Begin("/nonexistent/folder"));
  track.Verbose("nothing");
  track.Remove();
  EXPECT_TRUE(track.Path().empty());
}

}  // namespace
}  // namespace fm

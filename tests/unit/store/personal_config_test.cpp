/*
 * Tests CPersonalConfig, which keeps each setting as a file named after it with a .txt extension
 * inside its folder, together with the name check that Set, Get and PathOf share.
 */
#include "store/personal_config.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_folder.h"

namespace fm {
namespace {

TEST(PersonalConfig, MissingReadsEmptyAndSetReplaces) {
  test::TempFolder home;
  // The folder does not exist yet, so Set has to create every level of it.
  CPersonalConfig config(home / "a/b/config");
  EXPECT_EQ(config.Get("forward"), "");
  // Values are kept byte for byte, line ending included.
  ASSERT_TRUE(config.Set("forward", "x@example.com\r\n"));
  EXPECT_EQ(home.Read("a/b/config/forward.txt"), "x@example.com\r\n");
  EXPECT_EQ(config.Get("forward"), "x@example.com\r\n");
  ASSERT_TRUE(config.Set("forward", ""));
  EXPECT_EQ(config.Get("forward"), "");
  EXPECT_EQ(config.Folder(), home / "a/b/config");
}

TEST(PersonalConfig, RefusesNamesThatAreNotPlainFileNames) {
  test::TempFolder home;
  home.Write("secret.txt", "top secret");
  CPersonalConfig config(home / "config");
  struct Case {
    std::string name;
    bool valid;
  };
  // Up to 64 characters are accepted; an empty name, any "..", a path separator or an embedded NUL
  // is refused.
  const Case cases[] = {
      {"preferences", true},
      {"mbx_redirect", true},
      {"a.b", true},
      {std::string(64, 'n'), true},
      {std::string(65, 'n'), false},
      {"", false},
      {"../x", false},
      {"..", false},
      {"../secret", false},
      {"a..b", false},
      {"sub/name", false},
      {"/etc/passwd", false},
      {"back\\slash", false},
      {std::string("nul\0x", 5), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidSettingName(c.name), c.valid) << c.name;
    if (c.valid) continue;
    EXPECT_FALSE(config.Set(c.name, "overwritten")) << c.name;
    EXPECT_EQ(config.Get(c.name), "") << c.name;
    EXPECT_EQ(config.PathOf(c.name), "") << c.name;
  }
  // The refused "../secret" did not reach the file one level up, and "../x" did not create x.txt
  // there.
  EXPECT_EQ(home.Read("secret.txt"), "top secret");
  EXPECT_FALSE(home.Exists("x.txt"));
}

}  // namespace
}  // namespace fm

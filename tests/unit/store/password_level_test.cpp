/*
 * Checks CheckPasswordLevel against a table giving, for each password, the expected result at
 * levels 0 to 4, and checks that levels outside the known range reject even a strong password.
 */
#include "store/password_level.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fm {
namespace {

struct LevelCase {
  std::string password;
  bool level[5];  // expected result for levels 0..4
};

TEST(PasswordLevelTest, Table) {
  // By these rows: five characters or a space anywhere fail every level, letters without digits or
  // digits without letters pass only level 0, letters with digits reach level 1, upper and lower
  // case with digits in eight characters reach level 2, and one of '!', '|', '~' or '_' on top
  // reaches level 3.
  const std::vector<LevelCase> cases = {
      {"abcd1234", {true, true, false, false, false}},
      {"abcdef", {true, false, false, false, false}},
      {"123456", {true, false, false, false, false}},
      {"abc12", {false, false, false, false, false}},
      {"", {false, false, false, false, false}},
      {"Abc 1234", {false, false, false, false, false}},
      {" Abcd12345!", {false, false, false, false, false}},
      {"Abcd123!x ", {false, false, false, false, false}},
      {"Ab1!xyz", {true, true, false, false, false}},  // 7 characters, every class
      {"Abcd1234", {true, true, true, false, false}},
      {"ABCD1234", {true, true, false, false, false}},
      {"Abcd123!", {true, true, true, true, false}},
      {"Abcd123|", {true, true, true, true, false}},
      {"Abcd123~", {true, true, true, true, false}},
      {"Abcd123_", {true, true, true, true, false}},
      {"Abcd123-", {true, true, true, false, false}},  // '-' is not one of the specials
      {"Abcdefg!", {true, false, false, false, false}},
  };
  for (const auto& c : cases)
    for (int level = 0; level <= 4; ++level)
      EXPECT_EQ(CheckPasswordLevel(c.password, level), c.level[level]) << c.password << " level " << level;
}

TEST(PasswordLevelTest, UnknownLevelsRejectEverything) {
  // Level 4 is among the rejected levels, which is why the table's last column is false
  // throughout.
  for (int level : {-1, 4, 5, 100})
    EXPECT_FALSE(CheckPasswordLevel("Abcd123!Abcd123!", level)) << level;
}

}  // namespace
}  // namespace fm

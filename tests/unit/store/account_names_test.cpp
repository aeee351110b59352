/*
 * Checks the store's name rules on shared inputs: IsValidDomainName, IsValidUserName,
 * AccountFolderName and SplitAddress. AccountFolderName turns a user name into a folder name, and
 * SplitAddress breaks an address into user, domain and the detail after "+". Together they decide
 * which names may reach the file system and which folder each one becomes.
 */
#include "store/account_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fm {
namespace {

// A name with the expected verdict of each rule, so one table shows where the two rules differ.
struct NameCase {
  std::string name;
  bool domain_ok;
  bool user_ok;
};

TEST(AccountNamesTest, DomainAndUserRules) {
  // User names stop at 32 characters and domain names at 64. Both rules refuse "/", NUL, non-ASCII
  // bytes, blank, "@", "+" and backslash. A user name may end in "." or even be "." or "..", but a
  // domain name may not end in ".".
  const std::vector<NameCase> cases = {
      {"example.com", true, true},
      {"a", true, true},
      {"A-b_c.9", true, true},
      {std::string(32, 'u'), true, true},
      {std::string(33, 'u'), true, false},
      {std::string(64, 'd'), true, false},
      {std::string(65, 'd'), false, false},
      {"", false, false},
      {"bob.", false, true},
      {".", false, true},
      {"..", false, true},
      {"/", false, false},
      {"a/b", false, false},
      {"../etc", false, false},
      {std::string("a\0b", 3), false, false},
      {"caf\xc3\xa9", false, false},
      {"a b", false, false},
      {"a@b", false, false},
      {"a+b", false, false},
      {"a\\b", false, false},
      {".hidden", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidDomainName(c.name), c.domain_ok) << "domain \"" << c.name << "\"";
    EXPECT_EQ(IsValidUserName(c.name), c.user_ok) << "user \"" << c.name << "\"";
  }
}

// A name that passes the user rule and then goes through the folder mapping never names
// the folder itself or its parent.
TEST(AccountNamesTest, FolderOfValidUserIsNeverDotOrDotDot) {
  // These names pass the user rule even though they are dots or end in a dot, so each one is
  // mapped and checked.
  for (const std::string name : {".", "..", "...", "a."}) {
    ASSERT_TRUE(IsValidUserName(name));
    const std::string folder = AccountFolderName(name);
    EXPECT_NE(folder, ".");
    EXPECT_NE(folder, "..");
  }
}

// After "com" in any case, a single trailing digit is written as "%" and its hex code, so "com7"
// becomes "com%37". A trailing "." becomes "%2E". Names such as com10, lpt1 and con7 stay as they
// are.
TEST(AccountNamesTest, AccountFolderName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"com7", "com%37"}, {"COM7", "COM%37"}, {"Com0", "Com%30"}, {"cOm9", "cOm%39"},
      {"com10", "com10"}, {"coma", "coma"},   {"com", "com"},     {"bob.", "bob%2E"},
      {"a.b", "a.b"},     {"..", ".%2E"},     {"alice", "alice"}, {"lpt1", "lpt1"},
      {"con7", "con7"},   {"com7.", "com7%2E"},
  };
  for (const auto& [user, folder] : cases) EXPECT_EQ(AccountFolderName(user), folder) << user;
}

struct SplitCase {
  std::string address;
  bool ok;
  std::string user, domain, detail;
};

// The first "+" splits the user from the detail. The detail may hold further "+" and is not held
// to the 32-character user limit. The user and domain must each pass their own rule, so "a@x."
// fails on the domain.
TEST(AccountNamesTest, SplitAddress) {
  const std::vector<SplitCase> cases = {
      {"alice@x.org", true, "alice", "x.org", ""},
      {"alice+news@x.org", true, "alice", "x.org", "news"},
      {"alice+news@x", true, "alice", "x", "news"},
      {"alice+a+b@x", true, "alice", "x", "a+b"},
      {"bob.@x", true, "bob.", "x", ""},
      {"@x", false, "", "", ""},
      {"a@", false, "", "", ""},
      {"alice", false, "", "", ""},
      {"a@b@c", false, "", "", ""},
      {"a@x.", false, "", "", ""},
      {"bob+@x", false, "", "", ""},  // '+' without detail stays in the user part
      {"+news@x", false, "", "", ""},
      {std::string(32, 'u') + "@x", true, std::string(32, 'u'), "x", ""},
      {std::string(33, 'u') + "@x", false, "", "", ""},
      {std::string(32, 'u') + "+" + std::string(40, 'd') + "@x", true, std::string(32, 'u'), "x",
       std::string(40, 'd')},
      {"a@" + std::string(64, 'd'), true, "a", std::string(64, 'd'), ""},
      {"a@" + std::string(65, 'd'), false, "", "", ""},
      {"a b@x", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    // Starting from "stale" shows that each call, failing ones included, overwrites every part it
    // is expected to leave empty.
    AddressParts parts{"stale", "stale", "stale"};
    EXPECT_EQ(SplitAddress(c.address, parts), c.ok) << c.address;
    EXPECT_EQ(parts.user, c.user) << c.address;
    EXPECT_EQ(parts.domain, c.domain) << c.address;
    EXPECT_EQ(parts.detail, c.detail) << c.address;
  }
}

}  // namespace
}  // namespace fm

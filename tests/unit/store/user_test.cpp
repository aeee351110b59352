/*
 * Tests the user accounts of a domain through UserFixture, which adds example.com to a fresh
 * store. It covers adding and validating names, sorting and filtering listings, folder names for
 * reserved and dotted names, and opening by address. It also covers password storage, renaming,
 * removal, department filters, alias member lists, the choice of mailbox folder, last logon time,
 * domain state, damaged records, and cleanup after a failed creation. Most cases use the domain's
 * own CUserCollection, while some build a second collection from the domain folder to see what
 * reached the disk.
 */
#include "store/user.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/file_util.h"
#include "platform/hex.h"
#include "store/domain.h"
#include "store/domain_collection.h"
#include "store/personal_config.h"
#include "store/records.h"
#include "store/user_collection.h"
#include "store_fixture.h"

namespace fm {
namespace {

using test::StoreFixture;

struct UserFixture : StoreFixture {
  // domain stays null if the add fails, so tests assert on it before use.
  UserFixture() : domains(store()) { domain = domains.Add("example.com", 0, 0, 0, 1, 0, "", 0); }
  CUserCollection& users() { return domain->get_Users(); }
  // Every user gets First and Last as names; besides the password, flags are the only value
  // callers vary.
  CUser* AddUser(const std::string& name, const std::string& password = "secret1", uint32_t flags = 0) {
    return users().Add(name, "First", "Last", password, 1, 0, 0, flags);
  }
  CDomainCollection domains;
  CDomain* domain = nullptr;
};

// get_Name indexes follow the sort direction passed to get_Count, so the count is read first.
std::vector<std::string> Names(CUserCollection& users, bool ascending = true) {
  std::vector<std::string> names;
  const int count = users.get_Count(ascending);
  for (int i = 0; i < count; ++i) names.push_back(users.get_Name(i));
  return names;
}

TEST(UserCollection, AddListAndSort) {
  UserFixture fx;
  ASSERT_NE(fx.domain, nullptr);
  // Names are unique regardless of case, and a name with a space or with 33 characters is refused.
  for (const char* name : {"carol", "Bob", "alice", "bob."}) ASSERT_NE(fx.AddUser(name), nullptr) << name;
  EXPECT_EQ(fx.AddUser("ALICE"), nullptr) << "taken in another case";
  EXPECT_EQ(fx.AddUser("bad name"), nullptr);
  EXPECT_EQ(fx.AddUser(std::string(33, 'a')), nullptr);

  // Ascending order goes by byte value, so uppercase "Bob" sorts before "alice".
  EXPECT_EQ(Names(fx.users()), (std::vector<std::string>{"Bob", "alice", "bob.", "carol"}));
  EXPECT_EQ(Names(fx.users(), false), (std::vector<std::string>{"carol", "bob.", "alice", "Bob"}));

  // The filter ignores case, and "BOB" selects "Bob" but not "bob."; an empty filter brings all
  // four back.
  fx.users().put_Filter("BOB");
  EXPECT_EQ(Names(fx.users()), std::vector<std::string>{"Bob"});
  fx.users().put_Filter("");
  EXPECT_EQ(fx.users().get_Count(true), 4);
  CUser* alice = fx.users().get_ItemByName("ALICE");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->get_Name(), "alice");
  EXPECT_EQ(alice->get_FirstName(), "First");
  EXPECT_EQ(alice->get_Domain(), "example.com");
  // Add stores 0x2000 in the flags even though 0 was passed.
  EXPECT_EQ(alice->get_Flags(), 0x2000u);
}

TEST(UserCollection, ReservedAndDottedNamesUseEncodedFolders) {
  UserFixture fx;
  struct Case {
    const char* name;
    const char* folder;
  };
  // A reserved device name, or a name with a trailing dot, gets one character written as %XX hex:
  // 7 is 0x37 and . is 0x2E. "com" and "com12" stay plain.
  const Case cases[] = {{"COM7", "COM%37"}, {"bob.", "bob%2E"}, {"com", "com"}, {"com12", "com12"}};
  for (const Case& c : cases) {
    ASSERT_NE(fx.AddUser(c.name), nullptr) << c.name;
    EXPECT_TRUE(
        fx.home().Exists(StoreFixture::Data(std::string("example.com/user/") + c.folder + "/user.dat")))
        << c.name;
    std::unique_ptr<CUser> user = CUser::Open(fx.store(), std::string(c.name) + "@example.com");
    ASSERT_NE(user, nullptr) << c.name;
    EXPECT_EQ(user->get_Name(), c.name);
  }
  // A collection read from the domain folder decodes the folder names back to account names.
  CUserCollection listing(fx.store(), "example.com", fx.DataPath("example.com"));
  EXPECT_EQ(Names(listing), (std::vector<std::string>{"COM7", "bob.", "com", "com12"}));
  // Neither a braced folder, as left by a removal, nor an unencoded device name yields an account
  // name.
  EXPECT_EQ(AccountNameFromFolder("{bob}"), "");
  EXPECT_EQ(AccountNameFromFolder("com7"), "") << "an unencoded device name is no account folder";
}

TEST(UserOpen, AddressDetailAndDomainRules) {
  UserFixture fx;
  ASSERT_NE(fx.AddUser("alice"), nullptr);
  ASSERT_NE(fx.domains.AddAlias("alias.com", "example.com"), nullptr);
  // Alice's record is copied into the alias domain, yet opening through that domain still fails.
  fx.home().Write(StoreFixture::Data("alias.com/user/alice/user.dat"),
                  fx.home().Read(StoreFixture::Data("example.com/user/alice/user.dat")));

  struct Case {
    const char* address;
    bool opens;
    const char* detail;
  };
  // Name and domain match regardless of case, and everything after the first '+' is the detail, so
  // "a+b" stays whole. An empty detail, a missing domain or a path part makes the open fail.
  const Case cases[] = {
      {"alice@example.com", true, ""},
      {"alice+news@example.com", true, "news"},
      {"ALICE+a+b@EXAMPLE.COM", true, "a+b"},
      {"alice+@example.com", false, ""},
      {"alice@alias.com", false, ""},  // accounts of an alias domain do not exist
      {"alice", false, ""},
      {"bob@example.com", false, ""},
      {"alice@missing.com", false, ""},
      {"../alice@example.com", false, ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CUser> user = CUser::Open(fx.store(), c.address);
    ASSERT_EQ(user != nullptr, c.opens) << c.address;
    if (!user) continue;
    EXPECT_EQ(user->get_Name(), "alice");
    EXPECT_EQ(user->get_Detail(), c.detail);
    EXPECT_EQ(user->get_Domain(), "example.com");
  }
  // The two-argument form takes the domain and the local part, so passing an address as the domain
  // opens nothing.
  std::unique_ptr<CUser> by_parts = CUser::Open(fx.store(), "example.com", "alice+x");
  ASSERT_NE(by_parts, nullptr);
  EXPECT_EQ(by_parts->get_Detail(), "x");
  EXPECT_EQ(CUser::Open(fx.store(), "a@example.com", "alice"), nullptr);
}

TEST(UserPassword, RoundTripThroughTheRecord) {
  UserFixture fx;
  CUser* user = fx.AddUser("alice", "first-password");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->get_Password(), "first-password");
  EXPECT_EQ(user->get_Salt().size(), 32u);
  const std::string salt = user->get_Salt();

  user->put_Password("Changed#2024");
  // get_PasswordHash is the lowercase hex MD5 of the plain password alone. The 32-character salt
  // does not enter it and survives the change.
  EXPECT_EQ(user->get_PasswordHash(), platform::HexLower(platform::Md5("Changed#2024")));
  ASSERT_TRUE(user->Update());

  std::unique_ptr<CUser> again = CUser::Open(fx.store(), "alice@example.com");
  ASSERT_NE(again, nullptr);
  // The plain password comes back after reopening although the record bytes never contain it, so
  // it is stored in a form the store can turn back into text.
  EXPECT_EQ(again->get_Password(), "Changed#2024");
  EXPECT_EQ(again->get_PasswordHash(), platform::HexLower(platform::Md5("Changed#2024")));
  EXPECT_EQ(again->get_Salt(), salt);

  // The record never holds the plain text.
  const std::string bytes = fx.home().Read(StoreFixture::Data("example.com/user/alice/user.dat"));
  EXPECT_EQ(bytes.find("Changed#2024"), std::string::npos);

  // Passwords longer than 32 characters are cut to 32.
  again->put_Password(std::string(40, 'p'));
  EXPECT_EQ(again->get_Password(), std::string(32, 'p'));
}

TEST(UserUpdate, RenameMovesFolderAndListing) {
  UserFixture fx;
  ASSERT_NE(fx.AddUser("alice"), nullptr);
  ASSERT_NE(fx.AddUser("bob"), nullptr);
  ASSERT_EQ(fx.users().get_Count(true), 2);
  CUser* alice = fx.users().get_ItemByName("alice");
  ASSERT_NE(alice, nullptr);
  alice->put_Name("BOB");
  // This fails because bob already exists, and names are compared regardless of case.
  EXPECT_FALSE(alice->Update());
  alice->put_Name("com3");
  alice->put_LastName("Renamed");
  // Renaming to com3 moves the folder to its encoded name com%33, drops the old folder and updates
  // the listing. The other fields and the password carry over.
  ASSERT_TRUE(alice->Update());
  EXPECT_TRUE(fx.home().Exists(StoreFixture::Data("example.com/user/com%33/user.dat")));
  EXPECT_FALSE(fx.home().Exists(StoreFixture::Data("example.com/user/alice")));
  EXPECT_EQ(Names(fx.users()), (std::vector<std::string>{"bob", "com3"}));
  std::unique_ptr<CUser> reopened = CUser::Open(fx.store(), "com3@example.com");
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->get_LastName(), "Renamed");
  EXPECT_EQ(reopened->get_Password(), "secret1");
}

TEST(UserCollection, RemoveMovesAsideWithMarker) {
  UserFixture fx;
  ASSERT_NE(fx.AddUser("bob."), nullptr);
  ASSERT_EQ(fx.users().get_Count(true), 1);
  // Remove matches the name regardless of case and moves the folder to a braced name rather than
  // deleting it.
  ASSERT_TRUE(fx.users().Remove("BOB."));
  EXPECT_TRUE(fx.home().Exists(StoreFixture::Data("example.com/user/{bob%2E}/user.dat")));
  EXPECT_EQ(fx.users().get_Count(true), 0);
  EXPECT_EQ(CUser::Open(fx.store(), "bob.@example.com"), nullptr);
  // A .del marker in prog/temp records the full path of the moved folder, and a second Remove then
  // finds nothing.
  const auto markers = platform::ListFilesWithSuffix(fx.home() / "prog/temp", ".del");
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(fx.home().Read("prog/temp/" + markers[0]), fx.DataPath("example.com/user/{bob%2E}"));
  EXPECT_FALSE(fx.users().Remove("bob."));
}

TEST(UserCollection, DepartmentFilter) {
  UserFixture fx;
  struct Member {
    const char* name;
    const char* preferences;
  };
  // DepartmentOf reads the department key in any case, after '=' or ':', with blanks trimmed. The
  // alias added below has a department of its own.
  const Member members[] = {
      {"ann", "language=en\r\ndepartment=Sales East\r\n"},
      {"ben", "Department: sales west\n"},
      {"cat", "department=Support\n"},
      {"dan", ""},
  };
  for (const Member& m : members) {
    CUser* user = fx.AddUser(m.name);
    ASSERT_NE(user, nullptr);
    ASSERT_TRUE(user->get_Config().Set("preferences", m.preferences));
  }
  CUser* list = fx.users().AddAlias("sales", "ann@example.com\r\n", 1, 0);
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(list->get_Config().Set("preferences", "department=Sales\n"));

  struct Case {
    const char* pattern;
    std::vector<std::string> expected;
  };
  // A trailing '*' matches a prefix and plain text matches the whole value, both regardless of
  // case. Both "*" and "" list everyone, including dan, who has no department, and the alias.
  const Case cases[] = {
      {"sales*", {"ann", "ben"}},
      {"SUPPORT", {"cat"}},
      {"*", {"ann", "ben", "cat", "dan", "sales"}},
      {"", {"ann", "ben", "cat", "dan", "sales"}},
      {"nobody", {}},
  };
  // Built from the folder so that the listing reads the saved preferences.
  CUserCollection users(fx.store(), "example.com", fx.DataPath("example.com"));
  for (const Case& c : cases) {
    users.put_Department(c.pattern);
    EXPECT_EQ(Names(users), c.expected) << c.pattern;
  }
  EXPECT_EQ(DepartmentOf("x: 1\ndepartment = R&D \r\n"), "R&D");
  EXPECT_EQ(DepartmentOf("nothing here"), "");
}

TEST(UserAlias, MembersCountAndNoMailbox) {
  UserFixture fx;
  // Members are given one per CRLF-terminated line, two here.
  CUser* alias = fx.users().AddAlias("team", "a@example.com\r\nb@example.com\r\n", 1, 0);
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(alias->get_IsAlias(), 1);
  // An alias has the password "null", a count of its members and no mailbox folder.
  EXPECT_EQ(alias->get_Password(), "null");
  EXPECT_EQ(alias->get_AliasCount(), 2);
  EXPECT_EQ(alias->MailboxFolder(), "");

  alias->put_AliasText("c@example.com\r\n");
  ASSERT_TRUE(alias->Update());
  // alias.dat holds the member text exactly as it was put.
  EXPECT_EQ(fx.home().Read(StoreFixture::Data("example.com/user/team/alias.dat")), "c@example.com\r\n");

  std::unique_ptr<CUser> reopened = CUser::Open(fx.store(), "team@example.com");
  ASSERT_NE(reopened, nullptr);
  std::string text;
  ASSERT_TRUE(reopened->get_AliasText(text));
  EXPECT_EQ(text, "c@example.com\r\n");

  // With alias.dat either empty or missing, the alias still opens but reports no text and a count
  // of -1.
  for (const char* content : std::initializer_list<const char*>{"", nullptr}) {
    const std::string path = fx.DataPath("example.com/user/team/alias.dat");
    if (content == nullptr)
      std::filesystem::remove(path);
    else
      fx.home().Write(StoreFixture::Data("example.com/user/team/alias.dat"), content);
    std::unique_ptr<CUser> broken = CUser::Open(fx.store(), "team@example.com");
    ASSERT_NE(broken, nullptr);
    EXPECT_FALSE(broken->get_AliasText(text));
    EXPECT_EQ(broken->get_AliasCount(), -1);
  }

  CUser* plain = fx.AddUser("plain");
  ASSERT_NE(plain, nullptr);
  // A plain user has no member text.
  EXPECT_FALSE(plain->get_AliasText(text));
}

TEST(UserMailbox, FolderChoice) {
  UserFixture fx;
  CUser* plain = fx.AddUser("plain");
  ASSERT_NE(plain, nullptr);
  // The default mailbox is mbx inside the user folder.
  EXPECT_EQ(plain->MailboxFolder(), fx.DataPath("example.com/user/plain/mbx"));

  CUser* moved = fx.AddUser("moved", "secret1", kUserMailboxRedirected);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->MailboxFolder(), fx.DataPath("example.com/user/moved/mbx")) << "empty setting: default";
  const std::string elsewhere = fx.home() / "elsewhere/moved";
  // The redirect is trimmed of surrounding blanks, the line end and the trailing slash, and
  // MailboxFolder creates the folder.
  ASSERT_TRUE(moved->get_Config().Set("mbx_redirect", " " + elsewhere + "/\r\n"));
  EXPECT_EQ(moved->MailboxFolder(), elsewhere);
  EXPECT_TRUE(platform::FolderExists(elsewhere));

  const std::string root = fx.home() / "root";
  // A domain root folder, trimmed the same way even with two trailing slashes, puts a new user's
  // mailbox under root/user/<encoded name>/mbx, and that path is also saved as the user's
  // mbx_redirect.
  ASSERT_TRUE(fx.domain->get_Config().Set("rootfolder", "\t" + root + "//\r\n"));
  CUser* rooted = fx.AddUser("COM5");
  ASSERT_NE(rooted, nullptr);
  const std::string expected = root + "/user/COM%35/mbx";
  EXPECT_EQ(rooted->MailboxFolder(), expected);
  EXPECT_TRUE(platform::FolderExists(expected));
  EXPECT_EQ(rooted->get_Config().Get("mbx_redirect"), expected);
  // The redirect flag wins over the domain's root folder.
  EXPECT_EQ(moved->MailboxFolder(), elsewhere);
}

TEST(UserLastLogon, FileTimeOrRecordTime) {
  UserFixture fx;
  CUser* user = fx.AddUser("alice");
  ASSERT_NE(user, nullptr);
  const std::string record = fx.DataPath("example.com/user/alice/user.dat");
  const timeval past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimes(record.c_str(), past), 0);
  // Before any logon update, get_LastLogon reports the modification time of user.dat.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(user->get_LastLogon()), 1000000000);

  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
  // After the update, the time is the current one rather than the record's, while lastlogon.dat
  // holds "0".
  ASSERT_TRUE(user->UpdateLastLogon());
  EXPECT_EQ(fx.home().Read(StoreFixture::Data("example.com/user/alice/config/lastlogon.dat")), "0");
  EXPECT_GE(user->get_LastLogon(), before);
}

TEST(UserDomain, IsDomainActive) {
  UserFixture fx;
  CUser* user = fx.AddUser("alice");
  ASSERT_NE(user, nullptr);
  EXPECT_TRUE(user->IsDomainActive());
  fx.domain->put_IsEnabled(0);
  ASSERT_TRUE(fx.domain->Update());
  // IsDomainActive follows the domain's enabled state as soon as that state is saved.
  EXPECT_FALSE(user->IsDomainActive());
}

TEST(UserOpen, DamagedRecordsFailWithoutCrash) {
  UserFixture fx;
  UserRecord good;
  good.user = "alice";
  // An empty record, one a byte short, an all-zero record at full size and an all-zero record past
  // it are each refused.
  const std::string cases[] = {
      std::string(),
      EncodeUserRecord(good).substr(0, kUserRecordSize - 1),
      std::string(kUserRecordSize, '\0'),
      std::string(kUserRecordSize + 10, '\0'),
  };
  for (const std::string& bytes : cases) {
    fx.home().Write(StoreFixture::Data("example.com/user/alice/user.dat"), bytes);
    EXPECT_EQ(CUser::Open(fx.store(), "alice@example.com"), nullptr) << bytes.size();
  }
  // Long enough with a valid name: the extra bytes are ignored.
  fx.home().Write(StoreFixture::Data("example.com/user/alice/user.dat"), EncodeUserRecord(good) + "extra");
  EXPECT_NE(CUser::Open(fx.store(), "alice@example.com"), nullptr);
}

// Makes every file write beyond `bytes` fail (EFBIG) while it lives.
class FileSizeLimit {
 public:
  // Ignoring SIGXFSZ keeps the process alive when a write crosses the limit; only the soft limit
  // is lowered.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Restores the saved limit and the earlier handler.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(UserCollection, FailedCreationLeavesNothingBehind) {
  UserFixture fx;
  ASSERT_EQ(fx.users().get_Count(true), 0);
  CUser* user = nullptr;
  CUser* alias = nullptr;
  {
    FileSizeLimit limit(100);  // user.dat (188 bytes) cannot be written
    user = fx.AddUser("alice");
  }
  {
    FileSizeLimit limit(kUserRecordSize);  // user.dat fits, the member list does not
    alias = fx.users().AddAlias("team", std::string(400, 'm'), 1, 0);
  }
  // Both adds fail and leave behind no folder and no entry in the listing.
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(alias, nullptr);
  EXPECT_FALSE(fx.home().Exists(StoreFixture::Data("example.com/user/alice")));
  EXPECT_FALSE(fx.home().Exists(StoreFixture::Data("example.com/user/team")));
  EXPECT_EQ(fx.users().get_Count(true), 0);

  // The "user" folder is a file: the account folder cannot be made.
  CDomain* other = fx.domains.Add("other.com", 0, 0, 0, 1, 0, "", 0);
  ASSERT_NE(other, nullptr);
  std::filesystem::remove_all(fx.DataPath("other.com/user"));
  fx.home().Write(StoreFixture::Data("other.com/user"), "file");
  CUserCollection users(fx.store(), "other.com", other->Folder());
  EXPECT_EQ(users.Add("bob", "", "", "secret1", 1, 0, 0, 0), nullptr);
  // The failed add leaves the blocking file as it was.
  EXPECT_EQ(fx.home().Read(StoreFixture::Data("other.com/user")), "file");
}

}  // namespace
}  // namespace fm

/*
 * Runs the admin command-line entry RunAdmin in-process against a temporary home folder. It checks
 * both the printed output and what the store holds afterwards. Admin puts the program name and
 * --home with the fixture's folder in front of the words, passes them as argv, feeds the given
 * text as standard input, and captures standard output, standard error and the exit status. Store
 * opens a new CStore from that folder's configuration, so assertions read what the commands wrote
 * to disk. A parameterised table checks exit status and error text for bad input: 1 for rejected
 * values and 2 for command-line usage errors.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "app/admin_commands.h"
#include "core/config.h"
#include "store/domain.h"
#include "store/store.h"
#include "store/user.h"
#include "support/temp_folder.h"

namespace fm::admin {
namespace {

using test::TempFolder;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class AdminToolTest : public testing::Test {
 protected:
  // words is taken by value so the prefix can be inserted into it. argv points into these strings,
  // which stay alive as locals until RunAdmin returns.
  Outcome Admin(std::vector<std::string> words, const std::string& input = "") {
    words.insert(words.begin(), {"ferrymail-admin", "--home", home.path()});
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    std::istringstream in(input);
    std::ostringstream out, err;
    int status = RunAdmin(static_cast<int>(argv.size()), argv.data(), in, out, err);
    return {status, out.str(), err.str()};
  }

  // Builds a new store from the configuration found under home, each time it is called.
  CStore Store() {
    CConfig config(home.path(), CConfig::LoadMode::kLoadOnly);
    return CStore::FromConfig(config);
  }

  // Owns the home folder. path() gives its location, / joins a relative path onto it, and Read and
  // Write access files beneath it.
  TempFolder home;
};

TEST_F(AdminToolTest, CreatesDomainsAndAccountsTheStoreSees) {
  // --max-mbx-kb 2048 reads back as a MaxMbxSize of 2048, and the catch-all address is stored as
  // the domain's Option.
  EXPECT_EQ(Admin({"domain", "add", "example.org", "--max-mbx-kb", "2048", "--catch-all", "all@example.org"}).status, 0);
  EXPECT_EQ(Admin({"user", "add", "alice@example.org", "--password", "secret12", "--first", "Alice"}).status, 0);
  // --password-stdin takes the password from the input with its newline dropped.
  EXPECT_EQ(Admin({"user", "add", "bob@example.org", "--password-stdin"}, "hunter22\n").status, 0);
  EXPECT_EQ(Admin({"alias", "add", "team@example.org", "alice@example.org", "bob@example.org"}).status, 0);

  CStore store = Store();
  auto domain = CDomain::Open(store, "example.org");
  ASSERT_TRUE(domain);
  EXPECT_EQ(domain->get_MaxMbxSize(), 2048);
  EXPECT_EQ(domain->get_Option(), "all@example.org");
  auto alice = CUser::Open(store, "alice@example.org");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->get_Password(), "secret12");
  EXPECT_EQ(alice->get_FirstName(), "Alice");
  auto bob = CUser::Open(store, "bob@example.org");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->get_Password(), "hunter22");
  auto team = CUser::Open(store, "team@example.org");
  ASSERT_TRUE(team);
  EXPECT_TRUE(team->get_IsAlias());
  EXPECT_EQ(team->get_AliasCount(), 2);

  Outcome listed = Admin({"user", "list", "example.org"});
  // Aliases are listed with a tab and the word alias after the address; plain accounts are listed
  // bare.
  EXPECT_EQ(listed.out, "alice@example.org\nbob@example.org\nteam@example.org\talias\n");
  EXPECT_EQ(Admin({"alias", "members", "team@example.org"}).out, "alice@example.org\nbob@example.org\n");
  EXPECT_EQ(Admin({"domain", "list"}).out, "example.org\n");
  // The key that enciphers passwords is a private file of the installation.
  struct stat st {};
  ASSERT_EQ(::stat((home / "conf/password.key").c_str(), &st), 0);
  // Masked with 0777, the mode must be exactly owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A lone * member is stored as it is. An address in angle brackets is stored without them, and a
// member outside the domain is accepted.
TEST_F(AdminToolTest, AliasMemberForms) {
  ASSERT_EQ(Admin({"domain", "add", "example.org"}).status, 0);
  EXPECT_EQ(Admin({"alias", "add", "everyone@example.org", "*"}).status, 0);
  EXPECT_EQ(Admin({"alias", "add", "pair@example.org", "<alice@example.org>", "bob@elsewhere.example"}).status, 0);
  EXPECT_EQ(Admin({"alias", "members", "everyone@example.org"}).out, "*\n");
  EXPECT_EQ(Admin({"alias", "members", "pair@example.org"}).out, "alice@example.org\nbob@elsewhere.example\n");
}

// passwd replaces the password, and disable sets IsEnabled to 0. show prints "enabled: no" but
// never the password. The removals are seen by a store that was opened before them.
TEST_F(AdminToolTest, PasswordsEnableAndRemove) {
  ASSERT_EQ(Admin({"domain", "add", "d.test"}).status, 0);
  ASSERT_EQ(Admin({"user", "add", "u@d.test", "--password", "first123"}).status, 0);
  EXPECT_EQ(Admin({"user", "passwd", "u@d.test", "second45"}).status, 0);
  EXPECT_EQ(Admin({"user", "disable", "u@d.test"}).status, 0);
  CStore store = Store();
  auto user = CUser::Open(store, "u@d.test");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->get_Password(), "second45");
  EXPECT_EQ(user->get_IsEnabled(), 0);
  Outcome shown = Admin({"user", "show", "u@d.test"});
  EXPECT_NE(shown.out.find("enabled: no"), std::string::npos);
  EXPECT_EQ(shown.out.find("second45"), std::string::npos);  // never shown
  EXPECT_EQ(Admin({"user", "remove", "u@d.test"}).status, 0);
  EXPECT_FALSE(CUser::Open(store, "u@d.test"));
  EXPECT_EQ(Admin({"domain", "remove", "d.test"}).status, 0);
  EXPECT_FALSE(CDomain::Open(store, "d.test"));
}

// name becomes the test's suffix through the name generator. status is the expected exit code, and
// message must appear in standard error.
struct FailureCase {
  const char* name;
  std::vector<std::string> words;
  int status;
  const char* message;
};

class AdminFailureTest : public AdminToolTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(AdminFailureTest, SaysWhatIsWrong) {
  ASSERT_EQ(Admin({"domain", "add", "example.org"}).status, 0);
  ASSERT_EQ(Admin({"user", "add", "taken@example.org", "--password", "secret12"}).status, 0);
  Outcome run = Admin(GetParam().words);
  EXPECT_EQ(run.status, GetParam().status) << run.err;
  EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
}

// Domain names compare without case, so EXAMPLE.org counts as existing, and 65 characters is too
// long. A filter scope needs global, in:, out: or an account. in: needs an existing domain, and
// out: refuses an account address. A setting name containing ../ is refused as "could not be
// written".
INSTANTIATE_TEST_SUITE_P(
    Table, AdminFailureTest,
    testing::Values(
        FailureCase{"BadDomainName", {"domain", "add", "bad/name"}, 1, "not a valid domain name"},
        FailureCase{"LongDomainName", {"domain", "add", std::string(65, 'd')}, 1, "not a valid domain name"},
        FailureCase{"DomainExists", {"domain", "add", "EXAMPLE.org"}, 1, "exists already"},
        FailureCase{"UnknownDomain", {"user", "add", "a@nowhere.test", "--password", "secret12"}, 1, "no domain"},
        FailureCase{"AccountExists", {"user", "add", "taken@example.org", "--password", "secret12"}, 1,
                    "exists already"},
        FailureCase{"WeakPassword", {"user", "add", "new@example.org", "--password", "abcdefgh"}, 1, "too weak"},
        FailureCase{"PasswordWithSpace", {"user", "add", "new@example.org", "--password", "abc 1234"}, 1, "too weak"},
        FailureCase{"NoPassword", {"user", "add", "new@example.org"}, 2, "--password"},
        FailureCase{"BadUserName", {"user", "add", "a..b/c@example.org", "--password", "secret12"}, 1,
                    "not a valid account address"},
        FailureCase{"UnknownAccount", {"user", "show", "nobody@example.org"}, 1, "no account"},
        FailureCase{"UnknownOption", {"domain", "list", "--verbose"}, 2, "unknown option"},
        FailureCase{"BadNumber", {"domain", "add", "x.test", "--max-users", "many"}, 2, "whole number"},
        FailureCase{"UnknownCommand", {"mailbox", "purge"}, 2, "unknown command"},
        FailureCase{"TooManyWords", {"domain", "show", "a.test", "b.test"}, 2, "wrong number"},
        FailureCase{"EscapingSetting", {"setting", "set", "server", "../../etc/x", "v"}, 1, "could not be written"},
        FailureCase{"UnknownConfigKey", {"config", "set", "no/such/key", "1"}, 1, "no setting"},
        FailureCase{"UnknownFilterScope", {"filter", "show", "example.org"}, 1, "is none of global"},
        FailureCase{"FilterScopeWithoutDomain", {"filter", "show", "in:nowhere.test"}, 1, "no domain"},
        FailureCase{"FilterScopeAccountAsDomain", {"filter", "show", "out:taken@example.org"}, 1,
                    "not a valid domain name"},
        FailureCase{"StarAmongOtherMembers", {"alias", "add", "all@example.org", "*", "taken@example.org"}, 1,
                    "must be the only member"},
        FailureCase{"BadMember", {"alias", "add", "all@example.org", "not an address"}, 1, "not a valid address"},
        FailureCase{"MissingRuleFile", {"filter", "check", "/nonexistent/rules.txt"}, 1, "no file"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The -- lets the next word be a value even though it begins with dashes, and the CRLF in it
// survives. The server scope writes config/filters.txt directly. Config keys ignore case.
// storage/datafolder reads as data under home without having been set.
TEST_F(AdminToolTest, SettingsAndConfiguration) {
  ASSERT_EQ(Admin({"domain", "add", "example.org"}).status, 0);
  ASSERT_EQ(Admin({"user", "add", "alice@example.org", "--password", "secret12"}).status, 0);
  EXPECT_EQ(Admin({"setting", "set", "alice@example.org", "signature", "--", "-- \r\nAlice"}).status, 0);
  EXPECT_EQ(Admin({"setting", "get", "alice@example.org", "signature"}).out, "-- \r\nAlice\n");
  EXPECT_EQ(Admin({"setting", "set", "example.org", "rootfolder", "/srv/mail"}).status, 0);
  EXPECT_EQ(Admin({"setting", "get", "example.org", "rootfolder"}).out, "/srv/mail\n");
  EXPECT_EQ(Admin({"setting", "set", "server", "filters", "x"}).status, 0);
  EXPECT_EQ(home.Read("config/filters.txt"), "x");
  EXPECT_EQ(Admin({"config", "set", "SMTPD/MaxConnections", "77"}).status, 0);
  EXPECT_EQ(Admin({"config", "get", "smtpd/maxconnections"}).out, "77\n");
  EXPECT_EQ(Admin({"config", "get", "storage/datafolder"}).out, home / "data" + "\n");
}

TEST_F(AdminToolTest, FilterRules) {
  ASSERT_EQ(Admin({"domain", "add", "example.org"}).status, 0);
  ASSERT_EQ(Admin({"user", "add", "alice@example.org", "--password", "secret12"}).status, 0);
  const std::string rules = "filtername: Spam\ncondition: header \"X-Spam-Flag\" is \"YES\"\nactiontype: refuse\n";
  home.Write("rules.txt", rules);
  home.Write("broken.txt", "filtername: A\nactiontype: delete\n\nfiltername: B\nactiontype: explode\n");
  EXPECT_EQ(Admin({"filter", "check", home / "rules.txt"}).out, "1 rule ok\n");
  const Outcome broken = Admin({"filter", "check", home / "broken.txt"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.err.find("line 5: unknown actiontype \"explode\"\n"), std::string::npos) << broken.err;

  // Each scope maps to its own file: global lives in config, in: and out: live under the domain's
  // config, and an account's file lives under its local part's folder.
  const std::pair<const char*, const char*> scopes[] = {
      {"global", "config/Globalfilters.txt"},
      {"in:example.org", "data/example.org/config/infilters.txt"},
      {"out:example.org", "data/example.org/config/outfilters.txt"},
      {"alice@example.org", "data/example.org/user/alice/config/filters.txt"},
  };
  for (const auto& [scope, file] : scopes) {
    EXPECT_EQ(Admin({"filter", "set", scope, home / "rules.txt"}).out, std::string("1 rule set for ") + scope + "\n");
    EXPECT_EQ(home.Read(file), rules) << scope;
    EXPECT_EQ(Admin({"filter", "show", scope}).out, rules) << scope;
    // A rule file that fails the check is refused, and the file written before stays as it was.
    const Outcome refused = Admin({"filter", "set", scope, home / "broken.txt"});
    EXPECT_EQ(refused.status, 1) << scope;
    EXPECT_EQ(home.Read(file), rules) << scope;  // nothing written
  }
}

// Each entry in the four command tables supplies a group and verb. Those followed by --help must
// exit 0 and print a usage line that starts with the program name and group.
TEST_F(AdminToolTest, HelpForEveryCommand) {
  Outcome overview = Admin({"--help"});
  EXPECT_EQ(overview.status, 0);
  EXPECT_NE(overview.out.find("domain add NAME"), std::string::npos);
  for (const auto* table : {&DomainCommands(), &UserCommands(), &SettingCommands(), &FilterCommands()})
    for (const AdminCommand& command : *table) {
      Outcome help = Admin({command.group, command.verb, "--help"});
      EXPECT_EQ(help.status, 0) << command.group << ' ' << command.verb;
      EXPECT_NE(help.out.find(std::string("usage: ferrymail-admin ") + command.group), std::string::npos);
    }
}

}  // namespace
}  // namespace fm::admin

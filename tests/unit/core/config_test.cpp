/*
 * Tests CConfig against files in a temporary home folder. config.txt has a head that ends at the
 * first "#\r\n\r\n", followed by a body of "key: value" lines, and each list key has its own
 * conf/<key>.txt. Loading reads these files and, unless kLoadOnly is given, rewrites them in the
 * default table's order. Loading also applies reading rules such as catch-all rows, a
 * session-timeout floor and moving old address keys into lists. A set with save true reaches the
 * disk, while a set with save false stays in memory. Integer parsing, the data folder and the
 * choice of certificate are covered as well.
 */
#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>

#include "core/config_defaults.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

using test::TempFolder;

std::string Body(std::initializer_list<std::string> lines) {
  // Builds a minimal head (an empty line, a "#" line and the empty line that ends the head)
  // followed by one CR LF terminated line per entry.
  std::string body = "\r\n#\r\n\r\n";
  for (const auto& line : lines) body += line + "\r\n";
  return body;
}

// Keys in the order config.txt lists them.
std::vector<std::string> KeysOf(const std::string& file) {
  std::vector<std::string> keys;
  // Skips past the first head separator, whose five bytes are "#\r\n\r\n".
  std::string body = file.substr(file.find("#\r\n\r\n") + 5);
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find("\r\n", start);
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(start, end - start);
    // Lines that start with a space or tab are continuations, and empty lines are skipped; a key
    // is the text before the first colon.
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') keys.push_back(line.substr(0, line.find(':')));
    start = end + 2;
  }
  return keys;
}

struct ReadCase {
  const char* name;
  std::string file;
  const char* key;
  const char* expected;
};

class ConfigReadTest : public testing::TestWithParam<ReadCase> {};

// Each case writes the whole config.txt and reads a single key; a key that is not matched reads as
// its default, such as 300 for pop3d/timeout, 3600 for imap4d/timeout and 25 for smtpd/listenport.
TEST_P(ConfigReadTest, ReadsTheFileByHeaderRules) {
  TempFolder home;
  home.Write("conf/config.txt", GetParam().file);
  CConfig config(home.path());
  EXPECT_EQ(config.GetString(GetParam().key), GetParam().expected);
}

// The table shows these rules: an empty line ends the body, continuation lines join with CR LF and
// keep their leading whitespace, values are trimmed at both ends, and a key matches only when a
// colon follows it directly.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigReadTest,
    testing::Values(
        ReadCase{"Plain", Body({"smtpd/listenport: 2525"}), "smtpd/listenport", "2525"},
        ReadCase{"KeyInCapitals", Body({"SMTPD/LISTENPORT: 587"}), "smtpd/listenport", "587"},
        ReadCase{"LookupInOtherCase", Body({"smtpd/listenport: 587"}), "Smtpd/ListenPort", "587"},
        ReadCase{"FirstOccurrenceWins", Body({"pop3d/timeout: 1", "pop3d/timeout: 2"}), "pop3d/timeout", "1"},
        ReadCase{"AfterEmptyLineIsDefault", Body({"pop3d/timeout: 1", "", "imap4d/timeout: 9"}),
                 "imap4d/timeout", "3600"},
        ReadCase{"BeforeEmptyLineIsRead", Body({"pop3d/timeout: 1", "", "imap4d/timeout: 9"}), "pop3d/timeout",
                 "1"},
        ReadCase{"Continuation", Body({"smtpd/welcome:  first", " \tsecond", "\tthird  "}), "smtpd/welcome",
                 "first\r\n \tsecond\r\n\tthird"},
        ReadCase{"ContinuationIsNoKey", Body({"smtpd/welcome: a", " pop3d/timeout: 5"}), "pop3d/timeout", "300"},
        ReadCase{"SpaceBeforeColonIsNoMatch", Body({"pop3d/timeout : 5"}), "pop3d/timeout", "300"},
        ReadCase{"PrefixOfLongerKeyIsNoMatch", Body({"smtpd/ssl/listenport: 1465"}), "smtpd/listenport", "25"},
        ReadCase{"ValueTrimmed", Body({"pop3d/timeout: \t 42 \t"}), "pop3d/timeout", "42"},
        ReadCase{"NoSeparatorMeansDefaults", "smtpd/listenport: 2525\r\n", "smtpd/listenport", "25"},
        ReadCase{"HeadWithoutLineBreakBefore", "#\r\n\r\nsmtpd/listenport: 2525", "smtpd/listenport", "2525"},
        ReadCase{"UnknownKeyReadsEmpty", Body({"no/such/key: 1"}), "no/such/key", ""},
        ReadCase{"ConnectionListGetsCatchAll", Body({}), "_smtpsend_delivery_connection", "\r\n*:10\r\n"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The data folder default names the test's own folder, so it gets its own check.
TEST(ConfigTest, EmptyDataFolderReadsAsProgramFolderData) {
  TempFolder home;
  CConfig config(home.path());
  // An empty storage/datafolder reads as the data subfolder of the home folder.
  EXPECT_EQ(config.GetDataFolder(), home.path() + "/data");
}

TEST(ConfigTest, BinaryValueSurvivesLoad) {
  TempFolder home;
  // The NUL and 0xff bytes must survive both the first load and a reload of the file that the
  // first load rewrote.
  const std::string value("a\0b\xff", 4);
  home.Write("conf/config.txt", "\r\n#\r\n\r\npop3d/welcome: " + value + "\r\n");
  CConfig config(home.path());
  EXPECT_EQ(config.GetString("pop3d/welcome"), value);
  CConfig reloaded(home.path());
  EXPECT_EQ(reloaded.GetString("pop3d/welcome"), value);
}

TEST(ConfigTest, TenMegabyteValueIsKept) {
  TempFolder home;
  // 10u << 20 is 10 MiB; the key after the long line must still be read, so that line does not end
  // the body.
  const std::string big(10u << 20, 'x');
  home.Write("conf/config.txt", Body({"smtpd/welcome: " + big, "pop3d/timeout: 7"}));
  CConfig config(home.path());
  EXPECT_EQ(config.GetString("smtpd/welcome"), big);
  EXPECT_EQ(config.GetInt("pop3d/timeout"), 7);
}

TEST(ConfigTest, LoadRewritesEveryKeyInTableOrderAndKeepsHead) {
  TempFolder home;
  home.Write("conf/config.txt", "  # notes\r\n# more\r\n#\r\n\r\nSMTPD/LISTENPORT: 587\r\nbogus/key: 1\r\n");
  CConfig config(home.path());
  const std::string file = home.Read("conf/config.txt");
  // The head keeps its lines but loses the leading spaces of "  # notes", and the key is written
  // back in lower case.
  EXPECT_TRUE(file.starts_with("# notes\r\n# more\r\n#\r\n\r\nsmtpd/listenport: 587\r\n")) << file.substr(0, 80);
  std::vector<std::string> expected;
  for (const auto& entry : kConfigDefaults) expected.emplace_back(entry.key);
  // Each default key appears once, in kConfigDefaults order; the unknown key is dropped, and the
  // file ends without a final CR LF.
  EXPECT_EQ(KeysOf(file), expected);
  EXPECT_EQ(file.find("bogus"), std::string::npos);
  EXPECT_FALSE(file.ends_with("\r\n"));
}

TEST(ConfigTest, FileWithoutSeparatorIsRewrittenFromDefaults) {
  TempFolder home;
  // Without the separator the whole file counts as no config: values are defaults, and the rewrite
  // starts from the default head and drops the hand-written lines.
  home.Write("conf/config.txt", "smtpd/listenport: 2525\r\nhand written notes\r\n");
  CConfig config(home.path());
  EXPECT_EQ(config.GetInt("smtpd/listenport"), 25);
  const std::string file = home.Read("conf/config.txt");
  EXPECT_TRUE(file.starts_with("\r\n#\r\n\r\nsmtpd/listenport: 25\r\n"));
  EXPECT_EQ(file.find("hand written"), std::string::npos);
}

TEST(ConfigTest, ListKeysLiveInTheirOwnFiles) {
  TempFolder home;
  home.Write("conf/_rbls_trustedfrom.txt", "a@example.org\r\nb@example.org\r\n\r\n");
  CConfig config(home.path());
  // The trailing empty row is trimmed when the list is read.
  EXPECT_EQ(config.GetString("_rbls_trustedfrom"), "a@example.org\r\nb@example.org");
  // The config file names the list key with no value.
  EXPECT_NE(home.Read("conf/config.txt").find("\r\n_rbls_trustedfrom: \r\n"), std::string::npos);
  // A missing list file takes the built-in rows and is created by the first save.
  EXPECT_EQ(home.Read("conf/_rocd_connect_ipaddress.txt"), "127.0.0.1\r\n::1");
  // Saved list files lose their final CR LF, so the built-in rows are written without one.
  EXPECT_EQ(home.Read("conf/_smtpsend_advmaxcountperconn.txt"), "*:18");
  // An existing empty file is an empty list, not the built-in rows.
  TempFolder other;
  other.Write("conf/_rocd_connect_ipaddress.txt", "");
  CConfig emptied(other.path());
  EXPECT_EQ(emptied.GetString("_rocd_connect_ipaddress"), "");
}

TEST(ConfigTest, UnreadableListFileUsesBuiltInRowsAndIsLeftAlone) {
  TempFolder home;
  std::filesystem::create_directories(home / "conf/_rocd_connect_ipaddress.txt");  // a folder: unreadable
  home.Write("conf/_avs_trustedip.txt", "");
  ::truncate((home / "conf/_avs_trustedip.txt").c_str(), static_cast<off_t>(kMaxListFileBytes) + 1);
  CConfig config(home.path());
  EXPECT_EQ(config.GetString("_rocd_connect_ipaddress"), "127.0.0.1\r\n::1");
  EXPECT_EQ(config.GetString("_avs_trustedip"), "");
  // The load rewrites neither path, so the folder stays a folder and the large file keeps its
  // size.
  EXPECT_TRUE(std::filesystem::is_directory(home / "conf/_rocd_connect_ipaddress.txt"));
  EXPECT_EQ(std::filesystem::file_size(home / "conf/_avs_trustedip.txt"), kMaxListFileBytes + 1);
  // Setting the list on purpose writes it.
  config.SetString("_avs_trustedip", "10.0.0.0/8", true);
  EXPECT_EQ(home.Read("conf/_avs_trustedip.txt"), "10.0.0.0/8");
}

struct IntCase {
  const char* value;
  int expected;
};

class ConfigIntTest : public testing::TestWithParam<IntCase> {};

TEST_P(ConfigIntTest, ReadsLeadingDigits) {
  TempFolder home;
  home.Write("conf/config.txt", Body({std::string("pop3d/timeout: ") + GetParam().value}));
  CConfig config(home.path());
  EXPECT_EQ(config.GetInt("pop3d/timeout"), GetParam().expected);
}

// Parsing takes an optional sign and then the leading digits, stops at the first other character
// such as '.', gives 0 when there are no digits and clamps out-of-range values to INT_MAX or
// INT_MIN.
INSTANTIATE_TEST_SUITE_P(Table, ConfigIntTest,
                         testing::Values(IntCase{"42", 42}, IntCase{"12abc", 12}, IntCase{"abc", 0}, IntCase{"", 0},
                                         IntCase{"-5", -5}, IntCase{"+7", 7}, IntCase{"99999999999", INT_MAX},
                                         IntCase{"-99999999999", INT_MIN}, IntCase{"3.9", 3}));

TEST(ConfigTest, SessionTimeoutNeverReadsBelowTen) {
  TempFolder home;
  home.Write("conf/config.txt", Body({"webmail/sessiontimeout: 3", "webmail/maxsessions: 3"}));
  CConfig config(home.path());
  // GetInt lifts the session timeout to 10 while GetString keeps the stored "3"; the other key,
  // holding the same 3, is not lifted.
  EXPECT_EQ(config.GetInt("webmail/sessiontimeout"), 10);
  EXPECT_EQ(config.GetString("webmail/sessiontimeout"), "3");
  EXPECT_EQ(config.GetInt("webmail/maxsessions"), 3);
}

TEST(ConfigTest, CatchAllRowsAreAddedOnlyWhenMissing) {
  TempFolder home;
  home.Write("conf/_smtpsend_delivery_connection.txt", "example.org:5\r\n");
  home.Write("conf/_smtpsend_advmaxcountperconn.txt", "example.org:3\r\n*:7");
  CConfig config(home.path());
  // The "*:10" catch-all is appended because this list has no "*" row; the other list already
  // holds "*:7", so nothing is added to it.
  EXPECT_EQ(config.GetString("_smtpsend_delivery_connection"), "example.org:5\r\n*:10\r\n");
  EXPECT_EQ(config.GetString("_smtpsend_advmaxcountperconn"), "example.org:3\r\n*:7");
  // The reading rule adds nothing to the stored list (which is saved trimmed).
  EXPECT_EQ(home.Read("conf/_smtpsend_delivery_connection.txt"), "example.org:5");
}

TEST(ConfigTest, OldAddressKeysMoveIntoTheirLists) {
  TempFolder home;
  // The old key's comma list is split, trimmed and cleared of empty items before the rows move.
  home.Write("conf/config.txt", Body({"smtpd/relay/ipaddress: 10.0.0.1, 10.0.0.2,,",
                                      "rocd/connectioncontrol/ipaddress: 192.0.2.9"}));
  CConfig config(home.path());
  EXPECT_EQ(config.GetString("_smtpd_relay_ipaddress"), "10.0.0.1\r\n10.0.0.2");
  EXPECT_EQ(config.GetString("smtpd/relay/ipaddress"), "");
  // Rows are added after the list's existing rows.
  EXPECT_EQ(config.GetString("_rocd_connect_ipaddress"), "127.0.0.1\r\n::1\r\n192.0.2.9");
  // The moved rows are written to their list file, which here keeps a final CR LF.
  EXPECT_EQ(home.Read("conf/_smtpd_relay_ipaddress.txt"), "10.0.0.1\r\n10.0.0.2\r\n");
  CConfig reloaded(home.path());
  // The old key reads empty after the move, so the reload leaves the rows as they were instead of
  // adding them a second time.
  EXPECT_EQ(reloaded.GetString("_smtpd_relay_ipaddress"), "10.0.0.1\r\n10.0.0.2");
  EXPECT_EQ(reloaded.GetString("smtpd/relay/ipaddress"), "");
}

TEST(ConfigTest, SetWithSaveIsOnDiskAndUnknownKeysAreRefused) {
  TempFolder home;
  CConfig config(home.path());
  // Keys match without regard to case; Set returns 1 for a known key and 0 for an unknown one,
  // which is neither stored nor written.
  EXPECT_EQ(config.SetInt("SMTPD/MaxConnections", 77, true), 1);
  EXPECT_EQ(config.SetString("_rbls_servers", "zone.example\r\n", true), 1);
  EXPECT_EQ(config.SetString("no/such/key", "1", true), 0);
  EXPECT_EQ(config.GetString("no/such/key"), "");
  EXPECT_EQ(config.GetInt("smtpd/maxconnections"), 77);
  CConfig reloaded(home.path());
  EXPECT_EQ(reloaded.GetInt("smtpd/maxconnections"), 77);
  // The saved list is read back without its trailing CR LF.
  EXPECT_EQ(reloaded.GetString("_rbls_servers"), "zone.example");
  EXPECT_EQ(home.Read("conf/config.txt").find("no/such/key"), std::string::npos);
}

TEST(ConfigTest, LoadOnlyLeavesTheFilesAlone) {
  TempFolder home;
  home.Write("conf/config.txt", "notes\r\n#\r\n\r\npop3d/timeout: 9");
  // kLoadOnly reads the values but neither rewrites config.txt nor creates missing list files.
  CConfig config(home.path(), CConfig::LoadMode::kLoadOnly);
  EXPECT_EQ(config.GetInt("pop3d/timeout"), 9);
  EXPECT_EQ(home.Read("conf/config.txt"), "notes\r\n#\r\n\r\npop3d/timeout: 9");
  EXPECT_FALSE(home.Exists("conf/_rbls_servers.txt"));
}

TEST(ConfigTest, SetWithoutSaveStaysInMemory) {
  TempFolder home;
  CConfig config(home.path());
  config.SetInt("pop3d/timeout", 5, false);
  EXPECT_EQ(config.GetInt("pop3d/timeout"), 5);
  CConfig reloaded(home.path());
  // The unsaved 5 is gone after a fresh load, which reads the default 300.
  EXPECT_EQ(reloaded.GetInt("pop3d/timeout"), 300);
}

TEST(ConfigTest, DataFolderKeepsOnlyUsableAbsoluteFolders) {
  TempFolder home;
  TempFolder elsewhere;
  CConfig config(home.path());
  // The folder does not exist yet; setting it creates it with owner-only 0700 permissions.
  const std::string created = elsewhere / "mail/store";
  config.SetString("storage/datafolder", created, true);
  EXPECT_EQ(config.GetDataFolder(), created);
  EXPECT_TRUE(std::filesystem::is_directory(created));
  struct stat st {};
  ASSERT_EQ(::stat(created.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits so that only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  config.SetString("storage/datafolder", home / "data", true);  // the default is stored as empty
  EXPECT_NE(home.Read("conf/config.txt").find("\r\nstorage/datafolder: \r\n"), std::string::npos);
  // A relative path is not kept, and the data folder falls back to home/data; a path that runs
  // through a regular file falls back the same way.
  config.SetString("storage/datafolder", "relative/folder", true);
  EXPECT_EQ(config.GetDataFolder(), home / "data");
  home.Write("a-file", "");
  config.SetString("storage/datafolder", home / "a-file/below", true);
  EXPECT_EQ(config.GetDataFolder(), home / "data");
}

TEST(ConfigTest, UnwritableConfFolderLeavesDefaultsAndDoesNotThrow) {
  TempFolder home;
  // A regular file named conf stands where the folder and its files would go.
  home.Write("conf", "a file where the folder should be");
  CConfig config(home.path());
  EXPECT_EQ(config.GetInt("smtpd/listenport"), 25);
  // The test expects Set to return 1 and update the in-memory value even though the save cannot be
  // written.
  EXPECT_EQ(config.SetInt("smtpd/listenport", 2525, true), 1);
  EXPECT_EQ(config.GetInt("smtpd/listenport"), 2525);
}

struct CertificateCase {
  const char* name;
  const char* rows;
  const char* address;
  int port;
  const char* path;
  const char* password;
};

class CertificateTest : public testing::TestWithParam<CertificateCase> {};

TEST_P(CertificateTest, PicksTheFirstMatchingRow) {
  TempFolder home;
  home.Write("conf/config.txt", Body({"ssl/certpath: /etc/ferrymail/default.pfx", "ssl/certpassword: dflt"}));
  home.Write("conf/_ssl_additional.txt", GetParam().rows);
  CConfig config(home.path());
  // Each row reads "address port/" followed by the certificate path and, after the path's last
  // slash, the password; ssl/certpath and ssl/certpassword apply when no row gives a certificate.
  auto certificate = config.GetCertificate(GetParam().address, GetParam().port);
  EXPECT_EQ(certificate.path, GetParam().path);
  EXPECT_EQ(certificate.password, GetParam().password);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CertificateTest,
    testing::Values(
        CertificateCase{"Match", "192.168.1.5 465//etc/ssl/a.pfx/secret\r\n", "192.168.1.5", 465, "/etc/ssl/a.pfx",
                        "secret"},
        CertificateCase{"OtherPort", "192.168.1.5 465//etc/ssl/a.pfx/secret\r\n", "192.168.1.5", 993,
                        "/etc/ferrymail/default.pfx", "dflt"},
        CertificateCase{"EmptyRestLeavesDefaults", "192.168.1.5 465/\r\n192.168.1.5 465//etc/ssl/b.pfx/x\r\n",
                        "192.168.1.5", 465, "/etc/ferrymail/default.pfx", "dflt"},
        CertificateCase{"MatchWithoutAnySlashStops", "192.168.1.5 465/only\r\n192.168.1.5 465//b.pfx/x",
                        "192.168.1.5", 465, "/etc/ferrymail/default.pfx", "dflt"},
        CertificateCase{"FirstMatchWins", "  ::1 995//a.pfx/one  \r\n::1 995//b.pfx/two", "::1", 995, "/a.pfx",
                        "one"},
        CertificateCase{"EmptyPassword", "10.0.0.1 25//etc/c.pfx/", "10.0.0.1", 25, "/etc/c.pfx", ""},
        CertificateCase{"AddressPrefixIsNoMatch", "10.0.0.11 25//etc/c.pfx/p", "10.0.0.1", 25,
                        "/etc/ferrymail/default.pfx", "dflt"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace fm

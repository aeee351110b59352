/*
 * Tests for CMessageEventValues, which answers {$dbvar_...} lookups for one message event and
 * applies the {$dbfilter_...} and {$dbaction_savefolder...} tokens in a statement. Each test
 * writes the message to a file in its own temporary folder, because size, body text, hash and
 * saved copies come from that file. The header is passed separately through MessageEventInfo. The
 * event kind decides which delivery values exist, so the same info is checked under several kinds.
 */
#include "integrations/db_message_event.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/crypto.h"
#include "platform/hex.h"

namespace fm {
namespace {

// X-Custom holds a quote and a backslash so values are shown to come back raw; the subject is a
// Q-encoded word that must be decoded.
constexpr std::string_view kHeader =
    "X-Originating-Sender: alice@example.test\r\n"
    "X-Originating-IP: 192.0.2.9\r\n"
    "X-FMS-Auth-User: alice@example.test\r\n"
    "Message-ID: <m1@example.test>\r\n"
    "X-Custom: o'brien\\x\r\n"
    "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe_aus_dem_sch=C3=B6nen_S=C3=BCden?=\r\n\r\n";

class MessageEventValues : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id and test name, so concurrent runs and separate tests
    // never share files.
    folder_ = std::filesystem::temp_directory_path() /
              ("fm_dbmsg_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    // dbvar_filename reports this name, and the first saved copy keeps it.
    path_ = (folder_ / "020260101000000000001.out").string();
    message_ = std::string(kHeader) + "Hello body\r\n";
    std::ofstream(path_, std::ios::binary) << message_;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  MessageEventInfo Info(std::string_view recipient) const {
    // The fields are path, header, recipient, delivery description (with surrounding whitespace to
    // trim), time taken, remote host and bound address.
    return MessageEventInfo{path_, kHeader, recipient, "  550 no such user\r\n", 3, "mx.other.test", "192.0.2.1"};
  }
  std::string Value(CMessageEventValues& values, std::string_view name, std::string_view argument = {}) {
    auto value = values.Lookup(name, argument);
    return value ? value->text : "<none>";
  }

  std::filesystem::path folder_;
  std::string path_;
  std::string message_;
};

TEST_F(MessageEventValues, FilterTokensByKindInOrder) {
  // Each statement goes through PassesFilters for one recipient, with alice from the header as
  // sender. Tokens of one kind pass if any pattern matches, while tokens of different kinds must
  // all pass. An empty pattern matches nothing and patterns are trimmed. senderrcpt matches either
  // address, and subject patterns see the decoded subject.
  struct Case {
    const char* statement;
    const char* recipient;
    bool runs;
  } cases[] = {
      {"INSERT INTO t VALUES(1)", "bob@other.test", true},
      {"INSERT {$dbfilter_rcpt:*@example.test} INTO t", "bob@example.test", true},
      {"INSERT {$dbfilter_rcpt:*@example.test} INTO t", "bob@other.test", false},
      {"INSERT {$dbfilter_rcpt:*@example.test}{$dbfilter_rcpt:*@other.test} INTO t", "bob@other.test", true},
      {"INSERT {$dbfilter_rcpt: 0*@other.test } INTO t", "bob@other.test", false},
      {"INSERT {$dbfilter_rcpt:} INTO t", "bob@other.test", false},
      {"INSERT {$dbfilter_sender:alice@*} INTO t", "bob@other.test", true},
      {"INSERT {$dbfilter_sender:carol@*} INTO t", "bob@other.test", false},
      {"INSERT {$dbfilter_senderrcpt:bob@*} INTO t", "bob@other.test", true},
      {"INSERT {$dbfilter_senderrcpt:alice@*} INTO t", "bob@other.test", true},
      {"INSERT {$dbfilter_subject:Grüße*} INTO t", "bob@other.test", true},
      {"INSERT {$dbfilter_subject:*pills*} INTO t", "bob@other.test", false},
      {"INSERT {$dbfilter_rcpt:bob@*}{$dbfilter_subject:*pills*} INTO t", "bob@other.test", false},
  };
  for (const Case& c : cases) {
    const MessageEventInfo info = Info(c.recipient);
    CMessageEventValues values(MessageEventKind::kStored, info);
    std::string statement = c.statement;
    // PassesFilters edits the statement in place.
    EXPECT_EQ(values.PassesFilters(statement), c.runs) << c.statement;
    if (c.runs) {
      // A statement that will run has every filter token removed.
      EXPECT_EQ(statement.find("dbfilter"), std::string::npos) << statement;
    }
  }
}

TEST_F(MessageEventValues, ValuesCutAndKeptToTheirEvents) {
  const MessageEventInfo info = Info("bob@example.test");
  CMessageEventValues stored(MessageEventKind::kStored, info);
  EXPECT_EQ(Value(stored, "dbvar_subject"), "Grüße aus dem schönen Süden");
  // An argument of 5 cuts the decoded subject to five characters, not bytes.
  EXPECT_EQ(Value(stored, "dbvar_subject", "5"), "Grüße");
  // The size is that of the whole file, header and body.
  EXPECT_EQ(Value(stored, "dbvar_size"), std::to_string(message_.size()));
  EXPECT_EQ(Value(stored, "dbvar_filename"), "020260101000000000001.out");
  EXPECT_EQ(Value(stored, "dbvar_rcpt"), "bob@example.test");
  EXPECT_EQ(Value(stored, "dbvar_sender"), "alice@example.test");
  EXPECT_EQ(Value(stored, "dbvar_ipaddress"), "192.0.2.9");
  EXPECT_EQ(Value(stored, "dbvar_messageid"), "<m1@example.test>");
  EXPECT_EQ(Value(stored, "dbvar_header", "X-Custom"), "o'brien\\x");
  // For dbvar_headers the argument counts bytes: here the first 20 of the header.
  EXPECT_EQ(Value(stored, "dbvar_headers", "20"), std::string(kHeader.substr(0, 20)));
  EXPECT_EQ(Value(stored, "dbvar_bodytext"), "Hello body\r\n");
  // With no Content-Type the body counts as plain text.
  EXPECT_EQ(Value(stored, "dbvar_bodyformat"), "text/plain");
  EXPECT_EQ(Value(stored, "dbvar_messagehash"), platform::HexLower(platform::Sha1(message_)));
  // A stored message was not relayed, so it has neither delivery description nor host.
  EXPECT_EQ(Value(stored, "dbvar_desc"), "<none>");
  EXPECT_EQ(Value(stored, "dbvar_host"), "<none>");
  CMessageEventValues relayed(MessageEventKind::kRelayed, info);
  // Leading spaces and the trailing CRLF are trimmed from the description.
  EXPECT_EQ(Value(relayed, "dbvar_desc"), "550 no such user");
  EXPECT_EQ(Value(relayed, "dbvar_host"), "mx.other.test");
  EXPECT_EQ(Value(relayed, "dbvar_bindip"), "192.0.2.1");
  EXPECT_EQ(Value(relayed, "dbvar_timespan"), "3");
  // A failed relay names the server and time it took as a relayed one does.
  CMessageEventValues refused(MessageEventKind::kRelayError, info);
  EXPECT_EQ(Value(refused, "dbvar_desc"), "550 no such user");
  EXPECT_EQ(Value(refused, "dbvar_host"), "mx.other.test");
  EXPECT_EQ(Value(refused, "dbvar_bindip"), "192.0.2.1");
  EXPECT_EQ(Value(refused, "dbvar_timespan"), "3");
  // A local error keeps the description but has no host or time taken.
  CMessageEventValues failed(MessageEventKind::kLocalError, info);
  EXPECT_EQ(Value(failed, "dbvar_desc"), "550 no such user");
  EXPECT_EQ(Value(failed, "dbvar_timespan"), "<none>");
  EXPECT_EQ(Value(failed, "dbvar_host"), "<none>");
}

TEST_F(MessageEventValues, SaveActionCopiesIntoADatedFolderWithoutOverwriting) {
  const MessageEventInfo info = Info("bob@example.test");
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The saved folder uses the local date, so the expected path is built the same way at run time.
  localtime_r(&now, &local);
  char dated[32];
  std::snprintf(dated, sizeof dated, "%04d/%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  std::vector<std::string> copies;
  for (int round = 0; round < 2; ++round) {
    CMessageEventValues values(MessageEventKind::kStored, info);
    // The token's path has #YYYY, #MM and #DD replaced by that date and is trimmed; two rounds
    // save the same file.
    std::string statement = "INSERT INTO t VALUES('{$dbvar_fullpath}', '{$dbvar_messagehash}'){$dbaction_savefolder: " +
                            (folder_ / "saved").string() + "/#YYYY/#MM-#DD/ }";
    values.SaveAction(statement);
    // SaveAction removes its own token and leaves the value tokens for the later fill.
    EXPECT_EQ(statement, "INSERT INTO t VALUES('{$dbvar_fullpath}', '{$dbvar_messagehash}')");
    // After saving, dbvar_fullpath names the copy, and the hash is still that of the message.
    copies.push_back(Value(values, "dbvar_fullpath"));
    EXPECT_EQ(Value(values, "dbvar_messagehash"), platform::HexLower(platform::Sha1(message_)));
  }
  EXPECT_EQ(copies[0], (folder_ / "saved" / dated / "020260101000000000001.out").string());
  EXPECT_NE(copies[1], copies[0]);
  // The second round finds the name taken and gets another one ending in ".eml" instead of
  // overwriting.
  EXPECT_TRUE(copies[1].ends_with(".eml"));
  for (const std::string& copy : copies) {
    std::ifstream in(copy, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), message_) << copy;
  }
}

}  // namespace
}  // namespace fm

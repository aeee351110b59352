/*
 * Checks the web session table: its fixed 184-byte record, the cap on live sessions, idle expiry,
 * reloading from the session file and each session's upload folder. The fixture builds a home
 * folder with two accounts. It also supplies a store_of function that maps a record to its
 * file-store folder, and a clock that tests move by changing now_. Each Make builds a new CSession
 * over the same session file, so a second Make shows what survives a restart.
 */
#include "admin/web_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "core/config.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

using test::TempFolder;

// A program folder whose "accounts" are the folders under home/accounts/<domain>/<user>;
// the clock moves by hand.
class WebSessionTest : public testing::Test {
 protected:
  WebSessionTest() {
    std::filesystem::create_directories(home_ / "conf");
    AddAccount("example.test", "alice");
    AddAccount("example.test", "bob");
  }

  void AddAccount(const std::string& domain, const std::string& user) {
    std::filesystem::create_directories(home_ / ("accounts/" + domain + "/" + user));
  }

  // The configuration is created on first use and then kept, so settings made before Make are the
  // ones the session table reads.
  CConfig& Config() {
    if (!config_) config_ = std::make_unique<CConfig>(home_.path(), CConfig::LoadMode::kLoadOnly);
    return *config_;
  }

  std::unique_ptr<CSession> Make() {
    // An empty result means the record has no file store. Without a domain, only system has one,
    // under temp/st/sf. Otherwise the account folder must exist, and its sf subfolder is used.
    auto store_of = [this](const SessionRecord& r) -> std::string {
      if (r.domain.empty()) return r.user == "system" ? home_ / "temp/st/sf" : "";
      const std::string folder = home_ / ("accounts/" + r.domain + "/" + r.user);
      return std::filesystem::exists(folder) ? folder + "/sf" : "";
    };
    return std::make_unique<CSession>(Config(), Path(), store_of, [this] { return now_; });
  }

  std::string Path() const { return home_ / (std::string("temp/") + kSessionFileName); }

  static SessionRecord Record(const std::string& id, const std::string& user = "alice",
                              const std::string& domain = "example.test", const std::string& ip = "192.0.2.10") {
    return SessionRecord{id, user, domain, ip, 0};
  }

  TempFolder home_;
  std::unique_ptr<CConfig> config_;
  std::int64_t now_ = 1'700'000'000;
};

TEST_F(WebSessionTest, RecordIs184BytesAndRoundTrips) {
  // Layout traced by the checks below: the id at 0 (33 bytes), the user at 33, the domain at 66,
  // the IP at 131, the last access at 168 as 8 little-endian bytes, then 8 zero bytes up to 184.
  SessionRecord in{"0123456789abcdef0123456789abcdef", "alice", "example.test", "192.0.2.10", 0x0102030405060708};
  const std::string bytes = EncodeSessionRecord(in);
  ASSERT_EQ(bytes.size(), kSessionRecordSize);
  EXPECT_EQ(bytes.substr(33, 6), std::string("alice\0", 6));
  EXPECT_EQ(bytes.substr(66, 12), "example.test");
  EXPECT_EQ(bytes.substr(131, 10), "192.0.2.10");
  EXPECT_EQ(static_cast<unsigned char>(bytes[168]), 0x08u) << "time is little-endian";
  EXPECT_EQ(bytes.substr(176), std::string(8, '\0'));
  SessionRecord out;
  ASSERT_TRUE(DecodeSessionRecord(bytes, out));
  EXPECT_EQ(out.id, in.id);
  EXPECT_EQ(out.ip, in.ip);
  EXPECT_EQ(out.last_access, in.last_access);

  std::string damaged = bytes;
  std::fill(damaged.begin(), damaged.begin() + 33, 'x');  // no NUL in the id field
  EXPECT_FALSE(DecodeSessionRecord(damaged, out));
  EXPECT_FALSE(DecodeSessionRecord(bytes.substr(1), out));
}

TEST_F(WebSessionTest, AtLeast500SessionsWhateverTheSetting) {
  // The setting asks for 100, yet 500 sessions fit. The next create is refused even though its id
  // is new.
  Config().SetInt("webmail/maxsessions", 100, false);
  auto sessions = Make();
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(sessions->Create(Record(std::to_string(i)))) << i;
  EXPECT_FALSE(sessions->Create(Record("one-more")));
  EXPECT_FALSE(sessions->Create(Record("500")));
  EXPECT_EQ(sessions->Count(), 500u);
}

TEST_F(WebSessionTest, SecondCreateWithTheSameIdLeavesTheFirstAlone) {
  auto sessions = Make();
  ASSERT_TRUE(sessions->Create(Record("abc")));
  EXPECT_FALSE(sessions->Create(Record("abc", "bob")));
  SessionRecord out;
  ASSERT_TRUE(sessions->Get("abc", out));
  EXPECT_EQ(out.user, "alice");
  EXPECT_FALSE(sessions->Get("ABC", out)) << "identifiers are case-sensitive";
}

TEST_F(WebSessionTest, IdleLimitsHaveTheirMinimums) {
  Config().SetInt("webmail/sessiontimeout", 5, false);
  auto sessions = Make();
  ASSERT_TRUE(sessions->Create(Record("a1")));
  ASSERT_TRUE(sessions->Create(Record("b1", "bob")));
  // The timeout of 5 is below the minimum, so after 540 s both sessions still live. At 1141 s, 601
  // s later, both are gone, whether or not the lookups at 540 s renewed them.
  now_ += 9 * 60;
  SessionRecord out;
  EXPECT_TRUE(sessions->Get("a1", out)) << "600 s minimum";
  EXPECT_EQ(sessions->FindByOwner("EXAMPLE.test", "Bob", "192.0.2.10"), "b1") << "10 minutes minimum, any case";
  now_ += 10 * 60 + 1;
  EXPECT_FALSE(sessions->Get("a1", out));
  EXPECT_EQ(sessions->Count(), 1u) << "an expired session is removed when looked at";
  EXPECT_EQ(sessions->FindByOwner("example.test", "bob", "192.0.2.10"), "");
  EXPECT_EQ(sessions->Count(), 0u);
}

TEST_F(WebSessionTest, RestartKeepsSessionsOfExistingAccountsOnly) {
  {
    auto sessions = Make();
    ASSERT_TRUE(sessions->Create(Record("keep")));
    ASSERT_TRUE(sessions->Create(Record("gone", "bob")));
    ASSERT_TRUE(sessions->Create(Record("admin", "system", "")));
    ASSERT_TRUE(sessions->Create(Record("nobody", "carol", "")));  // no file store
  }
  // All four records are written, 4 × 184 = 736 bytes, including the one whose owner has no file
  // store. Such records disappear only when the file is read back.
  EXPECT_EQ(std::filesystem::file_size(Path()), 4 * kSessionRecordSize);
  std::filesystem::remove_all(home_ / "accounts/example.test/bob");
  auto sessions = Make();
  SessionRecord out;
  EXPECT_TRUE(sessions->Get("keep", out));
  EXPECT_TRUE(sessions->Get("admin", out));
  EXPECT_FALSE(sessions->Get("gone", out));
  EXPECT_FALSE(sessions->Get("nobody", out));
  // List gives one line per session as ip:id#user@domain, or just the user when the domain is
  // empty. Here the lines come in creation order.
  EXPECT_EQ(sessions->List(), "192.0.2.10:keep#alice@example.test\r\n192.0.2.10:admin#system\r\n");
}

TEST_F(WebSessionTest, UploadsLiveInThePerSessionFolderAndGoWithIt) {
  auto sessions = Make();
  ASSERT_TRUE(sessions->Create(Record("up1")));
  // Files gives the upload folder of one session. The last argument of Write appends, and names
  // that climb out of the folder are refused.
  auto files = sessions->Files("up1");
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->Write("a.txt", "hello ", false));
  EXPECT_TRUE(files->Write("a.txt", "world", true));
  EXPECT_FALSE(files->Write("../escape", "x", false));
  EXPECT_FALSE(files->Write("..", "x", false));
  std::string content;
  ASSERT_TRUE(files->Read("a.txt", content, 100));
  EXPECT_EQ(content, "hello world");
  ASSERT_EQ(files->List().size(), 1u);
  EXPECT_EQ(files->List()[0].size, 11u);
  const std::string folder = files->Folder();
  // The folder is the account's file store with the session id appended.
  EXPECT_EQ(folder, home_ / "accounts/example.test/alice/sf/up1");
  EXPECT_TRUE(sessions->Remove("up1"));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_FALSE(std::filesystem::exists(Path())) << "an empty table deletes the file at the next save";
}

TEST_F(WebSessionTest, InvalidIdentifiersAreRefused) {
  auto sessions = Make();
  // The 33-character id is one past the 32 characters that fit, with a NUL, in the record's
  // 33-byte id field.
  for (const char* id : {"", "a/b", "..", "x y", "0123456789abcdef0123456789abcdef0"})
    EXPECT_FALSE(sessions->Create(Record(id))) << id;
}

}  // namespace
}  // namespace fm

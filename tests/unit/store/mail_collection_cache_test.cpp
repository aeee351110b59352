/*
 * Tests for CMailCollectionCache, which hands out counted MailCollectionRef handles so that one
 * folder path, in any letter case, maps to one shared collection. Released collections stay cached
 * until Refresh drops them, depending on whether they were ever loaded and how long they sat idle.
 * Above kMaxCollections a release removes the collection at once. The fixture builds a load-only
 * config and a CMailStore over a store fixture, and each test makes its own cache with a command
 * callback and refresh interval. Further tests check the autoclean command sent for a newly made
 * collection, background PreCount loading, the refresh thread, and prompt destruction.
 */
#include "store/mail_collection_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "store/mail.h"
#include "store/mail_collection.h"
#include "store/mail_store.h"
#include "store_fixture.h"

namespace fm {
namespace {

using std::chrono::seconds;

// Long enough that the refresh thread never runs during a test that calls
// Refresh itself.
constexpr std::chrono::milliseconds kNoRefresh = std::chrono::hours(1);

// Polls `done` for up to 10 s; the background work under test takes
// milliseconds.
template <class Done>
bool Eventually(Done done) {
  // 1000 polls of 10 ms give the 10 s bound; the extra check after the loop catches a condition
  // that became true during the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A stored message of at least 128 bytes, as a delivery leaves it.
std::string StoredMessage(int n) {
  std::string message =
      "Date: Sun, 6 Dec 2026 23:00:00 +0000\r\n"
      "From: Ann <ann@example.com>\r\n"
      "Subject: message " +
      std::to_string(n) +
      "\r\n"
      "\r\n"
      "A body long enough that the file is clearly a real "
      "message and not a stub.\r\n";
  // BuildStoredMessage with flags 0 makes the file a delivery would leave; the long body keeps it
  // at 128 bytes or more, so listing keeps it rather than deleting it as a stub.
  return BuildStoredMessage(message, 0);
}

// Member order matters: fixture_ is declared first, so it is built before config_ and mail_store_,
// whose initializers read its store.
class MailCollectionCacheTest : public ::testing::Test {
 protected:
  MailCollectionCacheTest()
      : config_(fixture_.store().ProgramFolder(), CConfig::LoadMode::kLoadOnly),
        mail_store_(fixture_.store(), config_, nullptr) {}

  // A mailbox folder of the test account, created on disk.
  std::string Folder(const std::string& name) {
    // Writing an empty .keep file makes the folder exist on disk; the returned value is the
    // absolute data path the cache is given.
    fixture_.home().Write(test::StoreFixture::Data("example.com/ann/mbx/" + name + "/.keep"), "");
    return fixture_.DataPath("example.com/ann/mbx/" + name);
  }
  void WriteFile(const std::string& folder, const std::string& name, const std::string& content) {
    fixture_.home().Write(test::StoreFixture::Data("example.com/ann/mbx/" + folder + "/" + name), content);
  }

  test::StoreFixture fixture_;
  CConfig config_;
  CMailStore mail_store_;
};

// Each row probes one side of a boundary in the idle-limit table. For example, 150 messages allow
// 30 s both ways, while 151 jumps to 120 s relaxed but only 20 s crowded. An empty folder gets 0 s
// when crowded.
TEST(MailCollectionCacheIdleLimitTest, FollowsTheTable) {
  struct Row {
    std::size_t messages;
    seconds relaxed;
    seconds crowded;
  };
  const Row rows[] = {
      {0, seconds(30), seconds(0)},        {1, seconds(30), seconds(30)},
      {150, seconds(30), seconds(30)},     {151, seconds(120), seconds(20)},
      {499, seconds(120), seconds(20)},    {500, seconds(240), seconds(30)},
      {1000, seconds(240), seconds(30)},   {1001, seconds(300), seconds(45)},
      {2000, seconds(300), seconds(45)},   {2001, seconds(360), seconds(60)},
      {100000, seconds(360), seconds(60)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CMailCollectionCache::IdleLimit(row.messages, false), row.relaxed)
        << row.messages << " messages";
    EXPECT_EQ(CMailCollectionCache::IdleLimit(row.messages, true), row.crowded)
        << row.messages << " messages, crowded";
  }
}

// Get with a differently cased path returns the very same object, and Path() keeps the spelling
// from the first Get; the cached count grows only for a different folder.
TEST_F(MailCollectionCacheTest, AFolderInAnyCaseIsOneCollection) {
  CMailCollectionCache cache(mail_store_, {}, kNoRefresh);
  const std::string inbox = Folder("INBOX");
  MailCollectionRef first = cache.Get(inbox);
  MailCollectionRef second = cache.Get(fixture_.DataPath("EXAMPLE.com/Ann/mbx/inbox"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first->Path(), inbox);
  EXPECT_EQ(cache.CachedCount(), 1u);

  MailCollectionRef other = cache.Get(Folder("Sent Items"));
  EXPECT_NE(other.get(), first.get());
  EXPECT_EQ(cache.CachedCount(), 2u);
}

// A held reference pins the collection, so Refresh keeps it and Get returns the same pointer;
// after `again` is reset, `held` still pins it.
TEST_F(MailCollectionCacheTest, AReferenceKeepsACollectionThroughARefresh) {
  CMailCollectionCache cache(mail_store_, {}, kNoRefresh);
  const std::string inbox = Folder("INBOX");
  MailCollectionRef held = cache.Get(inbox);
  CMailCollection* collection = held.get();

  cache.Refresh();
  EXPECT_EQ(cache.CachedCount(), 1u);
  MailCollectionRef again = cache.Get(inbox);
  EXPECT_EQ(again.get(), collection);

  again.Reset();
  cache.Refresh();
  EXPECT_EQ(cache.CachedCount(), 1u) << "one reference is still out";
}

// A collection that was never loaded is dropped by the first Refresh once nothing references it,
// and system/mailscached then reads 0.
TEST_F(MailCollectionCacheTest, ARefreshDropsAnUnreferencedCollectionNeverLoaded) {
  CMailCollectionCache cache(mail_store_, {}, kNoRefresh);
  cache.Get(Folder("INBOX")).Reset();
  EXPECT_EQ(cache.CachedCount(), 1u) << "released collections stay until a refresh";
  cache.Refresh();
  EXPECT_EQ(cache.CachedCount(), 0u);
  EXPECT_EQ(config_.GetInt("system/mailscached"), 0);
}

// get_Count loads the folder, so the released collection counts as loaded and recently used;
// Refresh keeps it and system/mailscached reads 1.
TEST_F(MailCollectionCacheTest, ARefreshKeepsARecentlyUsedLoadedCollection) {
  CMailCollectionCache cache(mail_store_, {}, kNoRefresh);
  const std::string inbox = Folder("INBOX");
  WriteFile("INBOX", "02026120701372200000.1.eml", StoredMessage(1));
  {
    MailCollectionRef ref = cache.Get(inbox);
    EXPECT_EQ(ref->get_Count(""), 1);
  }
  cache.Refresh();
  EXPECT_EQ(cache.CachedCount(), 1u) << "well within the 30 s a small folder may stay idle";
  EXPECT_EQ(config_.GetInt("system/mailscached"), 1);
}

// A move leaves the source empty and carries the single count, so the collection survives two
// refreshes and goes only after the last holder resets; a release counted twice would drop it
// early.
TEST_F(MailCollectionCacheTest, MovedReferencesReleaseOnce) {
  CMailCollectionCache cache(mail_store_, {}, kNoRefresh);
  MailCollectionRef moved;
  {
    MailCollectionRef ref = cache.Get(Folder("INBOX"));
    moved = std::move(ref);
    EXPECT_FALSE(ref);
  }
  cache.Refresh();
  EXPECT_EQ(cache.CachedCount(), 1u);
  MailCollectionRef taken(std::move(moved));
  cache.Refresh();
  EXPECT_EQ(cache.CachedCount(), 1u);
  taken.Reset();
  cache.Refresh();
  EXPECT_EQ(cache.CachedCount(), 0u);
}

// kMaxCollections + 1 collections are held. Releasing one while above the limit removes it at
// once, without a Refresh, bringing the count down to the limit; a release at the limit keeps the
// collection.
TEST_F(MailCollectionCacheTest, BeyondTheLimitAReleasedCollectionGoesAtOnce) {
  CMailCollectionCache cache(mail_store_, {}, kNoRefresh);
  const std::string base = fixture_.DataPath("example.com/ann/mbx/folder");
  std::vector<MailCollectionRef> refs;
  for (std::size_t i = 0; i <= CMailCollectionCache::kMaxCollections; ++i)
    refs.push_back(cache.Get(base + std::to_string(i)));
  ASSERT_EQ(cache.CachedCount(), CMailCollectionCache::kMaxCollections + 1);

  refs[0].Reset();
  EXPECT_EQ(cache.CachedCount(), CMailCollectionCache::kMaxCollections);
  refs[1].Reset();
  EXPECT_EQ(cache.CachedCount(), CMailCollectionCache::kMaxCollections) << "at the limit a release keeps it";
}

class AutocleanTest : public MailCollectionCacheTest {
 protected:
  // Every command string the cache passes to its callback, in order.
  std::vector<std::string> commands_;
};

// With storage/autocleanmbx on and autoclean.txt giving day 7, making the Junk collection sends
// one clearfolder command naming the folder path and a dayoffset of 7.
TEST_F(AutocleanTest, TheCommandCarriesTheFolderAndTheDayOffset) {
  config_.SetInt("storage/autocleanmbx", 1, false);
  const std::string junk = Folder("Junk");
  WriteFile("Junk", "autoclean.txt", "enable: 1\r\nday: 7\r\n");
  CMailCollectionCache cache(
      mail_store_, [this](const std::string& command) { commands_.push_back(command); }, kNoRefresh);
  MailCollectionRef first = cache.Get(junk);
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_EQ(commands_[0], "command:clearfolder\r\nfolder: " + junk + "\r\ndayoffset: 7\r\n");

  // The second Get finds the cached collection, so no command is sent.
  MailCollectionRef second = cache.Get(junk);
  EXPECT_EQ(commands_.size(), 1u) << "only a newly made collection runs it";
}

// The key is matched regardless of case, and "=" works as a separator; the Junk file has no enable
// line yet still yields a command. A file with only enable produces no dayoffset line.
TEST_F(AutocleanTest, AnEqualsSignSeparatesTooAndTheDayIsOptional) {
  config_.SetInt("storage/autocleanmbx", 1, false);
  const std::string junk = Folder("Junk");
  const std::string trash = Folder("Deleted Items");
  WriteFile("Junk", "autoclean.txt", "Day=30\n");
  WriteFile("Deleted Items", "autoclean.txt", "enable: 1\r\n");
  CMailCollectionCache cache(
      mail_store_, [this](const std::string& command) { commands_.push_back(command); }, kNoRefresh);
  MailCollectionRef a = cache.Get(junk);
  MailCollectionRef b = cache.Get(trash);
  ASSERT_EQ(commands_.size(), 2u);
  EXPECT_EQ(commands_[0], "command:clearfolder\r\nfolder: " + junk + "\r\ndayoffset: 30\r\n");
  EXPECT_EQ(commands_[1], "command:clearfolder\r\nfolder: " + trash + "\r\n");
}

// The setting is off by default, so the Junk file is ignored; once it is on, Inbox still sends
// nothing because it has no autoclean.txt.
TEST_F(AutocleanTest, NothingRunsWithoutTheFileOrTheSetting) {
  const std::string junk = Folder("Junk");
  const std::string inbox = Folder("INBOX");
  WriteFile("Junk", "autoclean.txt", "day: 7\r\n");
  CMailCollectionCache cache(
      mail_store_, [this](const std::string& command) { commands_.push_back(command); }, kNoRefresh);
  MailCollectionRef a = cache.Get(junk);
  EXPECT_TRUE(commands_.empty()) << "storage/autocleanmbx is 0 by default";

  config_.SetInt("storage/autocleanmbx", 1, false);
  MailCollectionRef b = cache.Get(inbox);
  EXPECT_TRUE(commands_.empty()) << "the folder has no autoclean.txt";
}

// PreCount queues the folder for loading in the background with a given view.
TEST_F(MailCollectionCacheTest, PreCountLoadsTheFolderInTheBackground) {
  CMailCollectionCache cache(mail_store_, {}, kNoRefresh);
  const std::string inbox = Folder("INBOX");
  for (int uid = 1; uid <= 3; ++uid)
    WriteFile("INBOX", "020261207013722000" + std::to_string(10 + uid) + "." + std::to_string(uid) + ".eml",
              StoredMessage(uid));
  // Loading deletes a file too short to be a message, which shows the folder
  // was listed without the test touching the collection.
  WriteFile("INBOX", "02026120701372200020.9.eml", "stub");
  const std::string stub = test::StoreFixture::Data("example.com/ann/mbx/INBOX/02026120701372200020.9.eml");

  cache.PreCount(inbox, "sort=imap4;order=ascent");
  // The stub disappearing proves the folder was listed before the test touched the collection; the
  // later Get then finds that one cached collection, already holding three messages.
  EXPECT_TRUE(Eventually([&] { return !fixture_.home().Exists(stub); })) << "the folder was never listed";
  MailCollectionRef ref = cache.Get(inbox);
  EXPECT_EQ(ref->get_Count("sort=imap4;order=ascent"), 3);
  EXPECT_EQ(cache.CachedCount(), 1u);
}

TEST_F(MailCollectionCacheTest, DestroyingTheCacheWithCountsQueuedReleasesThem) {
  auto cache = std::make_unique<CMailCollectionCache>(mail_store_, std::function<void(const std::string&)>{},
                                                      kNoRefresh);
  // Forty folders are queued for background counting right before destruction.
  for (int i = 0; i < 40; ++i) cache->PreCount(Folder("folder" + std::to_string(i)), "");
  const auto start = std::chrono::steady_clock::now();
  // reset must release the queued counts and stop the worker well inside 5 s, instead of working
  // through the whole queue or hanging.
  cache.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
}

// With a 20 ms interval, the thread refreshes on its own: Drafts, released and never loaded, is
// dropped, while the held and loaded Inbox stays as the same object.
TEST_F(MailCollectionCacheTest, TheRefreshThreadRunsEveryInterval) {
  CMailCollectionCache cache(mail_store_, {}, std::chrono::milliseconds(20));
  const std::string inbox = Folder("INBOX");
  MailCollectionRef held = cache.Get(inbox);
  held->get_Count("");
  cache.Get(Folder("Drafts")).Reset();
  EXPECT_TRUE(
      Eventually([&] { return cache.CachedCount() == 1 && config_.GetInt("system/mailscached") == 1; }));
  EXPECT_EQ(cache.Get(inbox).get(), held.get());
}

// The interval is an hour, so the destructor has to wake the refresh thread rather than wait out
// the interval.
TEST_F(MailCollectionCacheTest, DestructionDoesNotWaitForTheNextRefresh) {
  const auto start = std::chrono::steady_clock::now();
  {
    CMailCollectionCache cache(mail_store_, {}, kNoRefresh);
    cache.Get(Folder("INBOX")).Reset();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
}

// The store owns a cache reached through Cache(); the remaining checks pin the temp folder under
// the program folder and the store's default switches.
TEST_F(MailCollectionCacheTest, TheMailStoreOwnsACache) {
  MailCollectionRef ref = mail_store_.Cache().Get(Folder("INBOX"));
  EXPECT_TRUE(ref);
  EXPECT_EQ(mail_store_.Cache().CachedCount(), 1u);
  EXPECT_EQ(mail_store_.TempFolder(), fixture_.store().ProgramFolder() + "/temp");
  EXPECT_TRUE(mail_store_.IndexEnabled());
  EXPECT_FALSE(mail_store_.TraceAuthUser());
}

}  // namespace
}  // namespace fm

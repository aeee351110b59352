/*
 * Tests CHeaderCache, a per-folder file that stores parsed MIME trees keyed by message file name
 * and size. Put appends records, Find and FindMany look them up and check them, and Retain
 * rewrites the file with only the named messages. A new CHeaderCache on the same folder reads what
 * an earlier one wrote, so the tests reopen the cache to prove the data reached the file. Damage
 * to the file must cause misses rather than wrong trees, and later Puts must still be readable.
 */
#include "store/header_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <string_view>
#include <optional>

#include "mime/mime_tree.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

// A two-part message whose tree has distinct offsets, line counts and header fields for the
// comparisons below.
const std::string kMessage =
    "From: Ann <ann@example.com>\r\nSubject: Hello\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\nContent-Type: text/plain\r\n\r\none\r\ntwo\r\n--b\r\nContent-Type: image/png; "
    "name=a.png\r\n\r\nxx\r\n"
    "--b--\r\n";

class HeaderCacheTest : public ::testing::Test {
 protected:
  std::string File() const { return folder_ / kHeaderCacheFile; }
  std::string Bytes() const { return folder_.Read(kHeaderCacheFile); }

  test::TempFolder folder_;
  // Parsed once per test and stored under several names.
  MimePart tree_ = ParseMimeTree(kMessage);
};

// Compares every stored field of two trees, checking the children recursively.
bool SameTree(const MimePart& a, const MimePart& b) {
  if (a.header_offset != b.header_offset || a.header_length != b.header_length ||
      a.body_offset != b.body_offset || a.body_length != b.body_length || a.lines != b.lines ||
      a.type != b.type || a.subtype != b.subtype || a.fields != b.fields ||
      a.children.size() != b.children.size())
    return false;
  for (std::size_t i = 0; i < a.children.size(); ++i)
    if (!SameTree(a.children[i], b.children[i])) return false;
  return true;
}

TEST_F(HeaderCacheTest, TreesComeBackAfterAReopenOnlyForTheirNameAndSize) {
  {
    CHeaderCache cache(folder_.path());
    cache.Put("0a.1", kMessage.size(), tree_);  // written before the file was ever read
    cache.Put("0b.2", 100, tree_);
  }
  CHeaderCache cache(folder_.path());
  MimePart found;
  ASSERT_TRUE(cache.Find("0a.1", kMessage.size(), found));
  EXPECT_TRUE(SameTree(found, tree_));
  EXPECT_EQ(found.children.at(1).fields, "Content-Type: image/png; name=a.png\r\n\r\n");
  EXPECT_FALSE(cache.Find("0a.1", kMessage.size() + 1, found)) << "another file of that name";
  EXPECT_FALSE(cache.Find("0b.2", 100, found)) << "a tree reaching past its file";
  EXPECT_FALSE(cache.Find("0c.3", kMessage.size(), found));
}

// Whatever happened to the file, lookups miss instead of answering wrongly, and records
// added afterwards are found again.
TEST_F(HeaderCacheTest, DamagedFilesAreRebuilt) {
  {
    CHeaderCache cache(folder_.path());
    cache.Put("0a.1", kMessage.size(), tree_);
    cache.Put("0b.2", kMessage.size(), tree_);
  }
  // The bytes of a good two-record file, from which each damaged variant is made.
  const std::string good = Bytes();
  std::string newer = good;
  newer[4] = 2;  // a later format version
  std::string flipped = good;
  // Flips one bit near the end of the file, inside the last record.
  flipped[good.size() - 3] ^= 0x20;
  // Damage loses the record it hits and everything after it, while earlier records stay readable.
  // A newer format version makes the whole file unreadable, and garbage after valid records is
  // ignored.
  const struct {
    const char* name;
    std::string bytes;
    bool first_found, second_found;
  } cases[] = {
      {"empty", "", false, false},
      {"zero-filled", std::string(good.size(), '\0'), false, false},
      {"header only, cut", good.substr(0, 10), false, false},
      {"last record cut", good.substr(0, good.size() - 5), true, false},
      {"last record flipped", flipped, true, false},
      {"newer format", newer, false, false},
      {"garbage after records", good + std::string(40, '\x7f'), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    folder_.Write(kHeaderCacheFile, c.bytes);
    CHeaderCache cache(folder_.path());
    MimePart found;
    EXPECT_EQ(cache.Find("0a.1", kMessage.size(), found), c.first_found);
    EXPECT_EQ(cache.Find("0b.2", kMessage.size(), found), c.second_found);
    // The record is written whatever state the file was in, and a fresh reader below must find it.
    cache.Put("0b.2", kMessage.size(), tree_);
    CHeaderCache again(folder_.path());
    EXPECT_TRUE(again.Find("0b.2", kMessage.size(), found)) << "appended after the damage was cut off";
    EXPECT_TRUE(SameTree(found, tree_));
  }
}

TEST_F(HeaderCacheTest, RecordsOfGoneMessagesAreDroppedAndTheFileCompacted) {
  CHeaderCache cache(folder_.path());
  for (int i = 0; i < 600; ++i) cache.Put("0m." + std::to_string(i), kMessage.size(), tree_);
  const std::size_t full = Bytes().size();
  // Duplicate names and names with no record are accepted in the keep list.
  cache.Retain({"0m.7", "0m.599", "0m.7", "0x.1"});
  // Keeping 2 of 600 records must shrink the file to under a hundredth of its size, not just mark
  // records as dropped.
  EXPECT_LT(Bytes().size(), full / 100);
  MimePart found;
  EXPECT_TRUE(cache.Find("0m.7", kMessage.size(), found));
  // The same cache forgets dropped records at once, and a reopened cache never sees them either.
  EXPECT_FALSE(cache.Find("0m.8", kMessage.size(), found));
  CHeaderCache reopened(folder_.path());
  EXPECT_TRUE(reopened.Find("0m.599", kMessage.size(), found));
  EXPECT_FALSE(reopened.Find("0m.598", kMessage.size(), found));
}

// Both records use the same name and size, and the later Put wins after reopening.
TEST_F(HeaderCacheTest, ALaterRecordReplacesAnEarlierOne) {
  CHeaderCache cache(folder_.path());
  cache.Put("0a.1", 500, tree_);
  MimePart other = ParseMimeTree("Subject: x\r\n\r\nbody\r\n");
  cache.Put("0a.1", 500, other);
  CHeaderCache reopened(folder_.path());
  MimePart found;
  ASSERT_TRUE(reopened.Find("0a.1", 500, found));
  EXPECT_TRUE(SameTree(found, other));
}

}  // namespace
// FindMany answers as Find would, several records per read: a name asked twice, one the
// cache lacks, one of another size; and a record changed in place behind the reader's back
// (same file size) is caught by its hash, while the others are still found.
TEST_F(HeaderCacheTest, FindManyReadsNeighboursTogetherAndStillChecksThem) {
  {
    CHeaderCache cache(folder_.path());
    for (int i = 0; i < 300; ++i) cache.Put("0m." + std::to_string(i), kMessage.size(), tree_);
  }
  CHeaderCache cache(folder_.path());
  // 0m.5 is asked twice, 0x.1 was never stored, and 0m.7 is asked with a size one byte larger.
  const std::vector<std::string> names = {"0m.5", "0m.299", "0m.5", "0x.1", "0m.7", "0m.8"};
  const std::vector<std::string_view> views(names.begin(), names.end());
  std::vector<std::uint64_t> sizes(names.size(), kMessage.size());
  sizes[4] = kMessage.size() + 1;
  std::vector<std::optional<MimePart>> out;
  // FindMany fills out with one optional per name, in the order the names were asked.
  cache.FindMany(views, sizes, out);
  ASSERT_EQ(out.size(), names.size());
  for (std::size_t i : {0u, 1u, 2u, 5u}) {
    ASSERT_TRUE(out[i]) << names[i];
    EXPECT_TRUE(SameTree(*out[i], tree_));
  }
  EXPECT_FALSE(out[3]) << "not cached";
  EXPECT_FALSE(out[4]) << "another file of that name";

  // One byte of the record of 0m.8 changes in place, as another program might do it.
  std::string bytes = Bytes();
  const std::size_t at = bytes.find("0m.8") + 30;
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  folder_.Write(kHeaderCacheFile, bytes);
  // The same cache object reads again, and the file size is unchanged, so only the record's own
  // check can catch the change.
  cache.FindMany(views, sizes, out);
  EXPECT_FALSE(out[5]) << "a changed record";
  EXPECT_TRUE(out[0] && out[1]);
}

}  // namespace fm

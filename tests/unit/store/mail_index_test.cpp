/*
 * Tests the folder index file, a flat array of fixed 248-byte MailIndexEntry records that are
 * written and read as raw bytes. Entry fills a whole record and Bytes takes its memory image. With
 * these, the tests check field offsets and round trips through WriteIndexFile, AppendIndexEntry
 * and ReadIndexFile. They also check that DecodeIndex rejects damaged bytes and cuts overlong
 * text, and that SetIndexText truncates text to kIndexTextMax bytes on UTF-8 boundaries.
 */
#include "store/mail_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace fm {
namespace {

// The uid feeds into date, size and uid so that each record differs. The size is above 2^32 so
// that a value needing more than 32 bits passes through SetSize and Size; for uid 7 that is 2^32 +
// 4103.
MailIndexEntry Entry(const std::string& name, std::uint32_t uid) {
  MailIndexEntry entry;
  SetIndexText(entry.name, name);
  SetIndexText(entry.subject, "quarterly report");
  SetIndexText(entry.from, "alice");
  SetIndexText(entry.to, "bob");
  entry.date = 1700000000 + uid;
  entry.SetSize((std::uint64_t{1} << 32) + 4096 + uid);
  entry.flags = kFlagSeen | kFlagAnswered;
  entry.uid = uid;
  entry.parsed = 1;
  return entry;
}

// Copies the records' memory as it lies, so the result is always entries.size() * 248 bytes and
// can be compared byte for byte.
std::string Bytes(const std::vector<MailIndexEntry>& entries) {
  return std::string(reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(MailIndexEntry));
}

TEST(MailIndexTest, EntryFieldsSitAtTheirOffsets) {
  MailIndexEntry entry = Entry("020240102030405123.7", 7);
  std::string bytes = Bytes({entry});
  ASSERT_EQ(bytes.size(), 248u);
  // Each text field takes 51 bytes, 50 of text and one NUL, so name, subject, from and to start at
  // offsets 0, 51, 102 and 153.
  EXPECT_EQ(bytes.substr(0, 21), std::string("020240102030405123.7") + '\0');
  EXPECT_EQ(bytes.substr(51, 17), std::string("quarterly report") + '\0');
  EXPECT_EQ(bytes.substr(102, 6), std::string("alice") + '\0');
  EXPECT_EQ(bytes.substr(153, 4), std::string("bob") + '\0');
  // Pins the bytes of the 64-bit size at offset 216 and of the uid at offset 228.
  EXPECT_EQ(bytes.substr(216, 8), std::string("\x07\x10\x00\x00\x01\x00\x00\x00", 8));
  EXPECT_EQ(bytes.substr(228, 4), std::string("\x07\x00\x00\x00", 4));
  EXPECT_EQ(entry.Size(), (std::uint64_t{1} << 32) + 4103);
}

TEST(MailIndexTest, WrittenIndexReadsBackAndReplacesTheOldOne) {
  test::TempFolder folder;
  std::vector<MailIndexEntry> entries;
  for (std::uint32_t uid = 1; uid <= 3; ++uid)
    entries.push_back(Entry("02024010203040512" + std::to_string(uid), uid));
  // The second WriteIndexFile replaces the first file whole. The append then adds entry 2, so
  // reading back must give exactly entries 0, 1 and 2.
  ASSERT_TRUE(WriteIndexFile(folder.path(), {entries[0]}));
  ASSERT_TRUE(WriteIndexFile(folder.path(), {entries[0], entries[1]}));
  ASSERT_TRUE(AppendIndexEntry(folder.path(), entries[2]));

  std::vector<MailIndexEntry> read;
  ASSERT_TRUE(ReadIndexFile(folder.path(), read));
  EXPECT_EQ(Bytes(read), Bytes(entries));

  // Once the file is deleted, reading fails and appending refuses rather than starting a new file.
  DeleteIndexFile(folder.path());
  EXPECT_FALSE(folder.Exists(kIndexFile));
  EXPECT_FALSE(ReadIndexFile(folder.path(), read));
  EXPECT_FALSE(AppendIndexEntry(folder.path(), entries[0]));  // appends never create it
  EXPECT_FALSE(folder.Exists(kIndexFile));
}

TEST(MailIndexTest, UnusableIndexIsRejected) {
  // With two records, offset 248 is where the second record's name begins, and most of the damage
  // cases aim there.
  const std::string good = Bytes({Entry("0202401020304051231.1", 1), Entry("0202401020304051232.2", 2)});
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  const Case cases[] = {
      {"empty", [](std::string& b) { b.clear(); }},
      {"one byte short", [](std::string& b) { b.pop_back(); }},
      {"one byte long", [](std::string& b) { b.push_back('\0'); }},
      {"entry below 128 bytes",
       [](std::string& b) { b.replace(248 + 216, 8, std::string("\x7F\0\0\0\0\0\0\0", 8)); }},
      {"name not starting with 0", [](std::string& b) { b[248] = '1'; }},
      {"empty name", [](std::string& b) { b[248] = '\0'; }},
      {"name with slash", [](std::string& b) { b[248 + 3] = '/'; }},
      {"name not terminated", [](std::string& b) { b.replace(0, 51, std::string(51, '0')); }},
  };
  std::vector<MailIndexEntry> out;
  ASSERT_TRUE(DecodeIndex(good, out));
  ASSERT_EQ(out.size(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    c.damage(bytes);
    // The output starts with one marker entry. DecodeIndex must leave it untouched on failure, so
    // a decode either replaces the output completely or changes nothing.
    std::vector<MailIndexEntry> decoded = {Entry("0keep", 9)};
    EXPECT_FALSE(DecodeIndex(bytes, decoded));
    ASSERT_EQ(decoded.size(), 1u);  // a rejected index leaves the output alone
    EXPECT_EQ(decoded[0].Name(), "0keep");
  }
}

TEST(MailIndexTest, UnterminatedTextsAreCutAndSortStateCleared) {
  MailIndexEntry entry = Entry("02024.5", 5);
  entry.sort_key = 3;
  entry.position = 99;
  std::string bytes = Bytes({entry});
  // Bytes 51 to 203 cover subject, from and to. Overwriting them with 'x' removes all three
  // terminators, and decoding must cut each field to 50 characters.
  bytes.replace(51, 153, std::string(153, 'x'));  // subject, from and to without a NUL
  std::vector<MailIndexEntry> out;
  ASSERT_TRUE(DecodeIndex(bytes, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::string(out[0].subject), std::string(50, 'x'));
  EXPECT_EQ(std::string(out[0].from), std::string(50, 'x'));
  EXPECT_EQ(std::string(out[0].to), std::string(50, 'x'));
  // sort_key and position are set before encoding but come back as 0, while uid is kept: decoding
  // clears the sort state and keeps stored data.
  EXPECT_EQ(out[0].sort_key, 0u);
  EXPECT_EQ(out[0].position, 0u);
  EXPECT_EQ(out[0].uid, 5u);
}

TEST(MailIndexTest, SetIndexTextCutsOnCharacterBoundaries) {
  const std::string two = "\xC3\xA9";           // é
  const std::string three = "\xE2\x82\xAC";     // €
  const std::string four = "\xF0\x9F\x93\xA7";  // 📧
  struct Case {
    std::string text;
    std::string stored;
  };
  // At most 50 bytes are kept, and a UTF-8 sequence is never split. For example, 49 'a' plus the
  // 2-byte é would need 51 bytes, so é is dropped, while 48 'a' plus é fills exactly 50 and only
  // the trailing 'b' is cut. An embedded NUL ends the text.
  const Case cases[] = {
      {"short", "short"},
      {std::string(50, 'a'), std::string(50, 'a')},
      {std::string(51, 'a'), std::string(50, 'a')},
      {std::string(49, 'a') + two, std::string(49, 'a')},
      {std::string(48, 'a') + two + "b", std::string(48, 'a') + two},
      {std::string(48, 'a') + three, std::string(48, 'a')},
      {std::string(47, 'a') + four, std::string(47, 'a')},
      {std::string(46, 'a') + four + "b", std::string(46, 'a') + four},
      {std::string("ab\0cd", 5), "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MailIndexEntry entry;
    // Filling the field with 'z' first shows that SetIndexText writes its own terminator after the
    // kept text and always at index kIndexTextMax.
    std::memset(entry.subject, 'z', sizeof entry.subject);
    SetIndexText(entry.subject, c.text);
    EXPECT_EQ(std::string(entry.subject), c.stored);
    EXPECT_EQ(entry.subject[kIndexTextMax], '\0');
  }
}

}  // namespace
}  // namespace fm

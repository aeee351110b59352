/*
 * Checks the fixed-size binary layouts of domain records (160 bytes) and user records (188 bytes)
 * against hand-written golden bytes, with integers stored little-endian. Decoding turns an old
 * mailbox size given in bytes into kilobytes and sets a unit flag, and encoding sets that flag as
 * well, so a saved record is never divided twice. Text fields are cut to their width minus one.
 * Input shorter than a record fails without touching the output, and bytes past the record are
 * ignored.
 */
#include "store/records.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace fm {
namespace {

// A zero-filled fixture with bytes placed at the given offsets, for writing the expected
// layouts out by hand.
struct Patch {
  std::size_t offset;
  std::string bytes;
};

// Later patches overwrite earlier ones; the length stays size as long as each patch ends inside
// it.
std::string Fixture(std::size_t size, const std::vector<Patch>& patches) {
  std::string out(size, '\0');
  for (const auto& patch : patches) out.replace(patch.offset, patch.bytes.size(), patch.bytes);
  return out;
}

// Builds a string of exactly n bytes so embedded zero bytes are kept, where converting the literal
// alone would stop at the first one.
std::string B(const char* text, std::size_t n) { return std::string(text, n); }

DomainRecord SampleDomain() {
  DomainRecord record;
  record.domain = "example.com";
  record.isenabled = 1;
  record.maxusers = 500;
  record.maxmessagesize = 0x01020304;
  record.maxmbxsize = 10240;
  record.isalias = 0;
  record.option = "catchall@example.com";
  // 0x40 is the domain size-unit flag, so this record's 10240 is already in kilobytes.
  record.flags = 0x40 | 0x80;
  return record;
}

UserRecord SampleUser() {
  UserRecord record;
  record.user = "alice";
  record.firstname = "Alice";
  record.lastname = "Liddell";
  for (std::size_t i = 0; i < record.password.size(); ++i) record.password[i] = static_cast<uint8_t>(0xA0 + i);
  record.salt = "0123456789abcdef0123456789abcdef";
  record.isenabled = 1;
  record.isalias = 0;
  record.maxmessagesize = 2048;
  record.maxmbxsize = 102400;
  // 0x2000 is the user size-unit flag, the same bit that migration adds to 0x1 below.
  record.flags = 0x2000 | 0x4 | 0x1;
  return record;
}

std::string SampleDomainBytes() {
  // Domain layout: name at 0 and option at 88, each holding up to 64 characters; isenabled,
  // maxusers, maxmessagesize, maxmbxsize and isalias at 68 to 84; flags at 156. 0x01020304 shows
  // the byte order as 04 03 02 01.
  return Fixture(160, {
                          {0, "example.com"},
                          {68, B("\x01\x00\x00\x00", 4)},
                          {72, B("\xF4\x01\x00\x00", 4)},
                          {76, B("\x04\x03\x02\x01", 4)},
                          {80, B("\x00\x28\x00\x00", 4)},
                          {84, B("\x00\x00\x00\x00", 4)},
                          {88, "catchall@example.com"},
                          {156, B("\xC0\x00\x00\x00", 4)},
                      });
}

std::string SampleUserBytes() {
  std::string password;
  for (int i = 0; i < 32; ++i) password += static_cast<char>(0xA0 + i);
  // User layout: user at 0, firstname at 33, the 32 cipher bytes at 66, lastname at 99, salt at
  // 132, then isenabled, isalias, maxmessagesize, maxmbxsize and flags from 168 in steps of four;
  // 102400 is 0x19000, written 00 90 01 00.
  return Fixture(188, {
                          {0, "alice"},
                          {33, "Alice"},
                          {66, password},
                          {99, "Liddell"},
                          {132, "0123456789abcdef0123456789abcdef"},
                          {168, B("\x01\x00\x00\x00", 4)},
                          {172, B("\x00\x00\x00\x00", 4)},
                          {176, B("\x00\x08\x00\x00", 4)},
                          {180, B("\x00\x90\x01\x00", 4)},
                          {184, B("\x05\x20\x00\x00", 4)},
                      });
}

TEST(RecordsTest, DomainGoldenLayout) {
  EXPECT_EQ(EncodeDomainRecord(SampleDomain()), SampleDomainBytes());
  DomainRecord decoded;
  ASSERT_TRUE(DecodeDomainRecord(SampleDomainBytes(), decoded));
  EXPECT_EQ(decoded, SampleDomain());
}

TEST(RecordsTest, UserGoldenLayout) {
  const std::string bytes = EncodeUserRecord(SampleUser());
  EXPECT_EQ(bytes, SampleUserBytes());
  EXPECT_EQ(bytes[98], '\0');  // the byte after the 32 cipher bytes
  UserRecord decoded;
  ASSERT_TRUE(DecodeUserRecord(SampleUserBytes(), decoded));
  EXPECT_EQ(decoded, SampleUser());
}

TEST(RecordsTest, DomainMigratesByteSizes) {
  DomainRecord decoded;
  // 0x00A00000 is 10485760 bytes with no unit flag set, so it reads as 10485760 / 1024 = 10240
  // kilobytes.
  const std::string old = Fixture(160, {{0, "old.org"}, {80, B("\x00\x00\xA0\x00", 4)}});  // 10485760
  ASSERT_TRUE(DecodeDomainRecord(old, decoded));
  EXPECT_EQ(decoded.maxmbxsize, 10240);
  EXPECT_EQ(decoded.flags, 0x40u);
  const std::string saved = EncodeDomainRecord(decoded);
  EXPECT_EQ(saved.substr(80, 4), B("\x00\x28\x00\x00", 4));
  EXPECT_EQ(saved.substr(156, 4), B("\x40\x00\x00\x00", 4));
  DomainRecord again;
  ASSERT_TRUE(DecodeDomainRecord(saved, again));
  EXPECT_EQ(again, decoded);  // no second division
}

TEST(RecordsTest, UserMigratesByteSizes) {
  UserRecord decoded;
  const std::string old =
      Fixture(188, {{0, "bob"}, {180, B("\x00\x00\xA0\x00", 4)}, {184, B("\x01\x00\x00\x00", 4)}});
  ASSERT_TRUE(DecodeUserRecord(old, decoded));
  EXPECT_EQ(decoded.maxmbxsize, 10240);
  // The old flag 0x1 is kept and 0x2000 is added.
  EXPECT_EQ(decoded.flags, 0x2001u);
  const std::string saved = EncodeUserRecord(decoded);
  EXPECT_EQ(saved.substr(180, 4), B("\x00\x28\x00\x00", 4));
  EXPECT_EQ(saved.substr(184, 4), B("\x01\x20\x00\x00", 4));
  UserRecord again;
  ASSERT_TRUE(DecodeUserRecord(saved, again));
  EXPECT_EQ(again, decoded);
}

TEST(RecordsTest, WritersForceUnitFlagAndClampDomainLimits) {
  DomainRecord domain;
  domain.domain = "d";
  domain.flags = 0x1;
  // Negative domain limits are written as zero, and flag 0x1 gains the unit flag to become 0x41.
  domain.maxusers = -5;
  domain.maxmessagesize = -1;
  domain.maxmbxsize = INT32_MIN;
  const std::string bytes = EncodeDomainRecord(domain);
  ASSERT_EQ(bytes.size(), kDomainRecordSize);
  EXPECT_EQ(bytes.substr(72, 12), std::string(12, '\0'));
  EXPECT_EQ(bytes.substr(156, 4), B("\x41\x00\x00\x00", 4));

  UserRecord user;
  user.flags = 0;
  const std::string user_bytes = EncodeUserRecord(user);
  ASSERT_EQ(user_bytes.size(), kUserRecordSize);
  // A user record with no flags is still saved with its unit flag.
  EXPECT_EQ(user_bytes.substr(184, 4), B("\x00\x20\x00\x00", 4));
}

TEST(RecordsTest, LongTextIsCutToWidthMinusOne) {
  DomainRecord domain;
  domain.domain = std::string(100, 'd');
  domain.option = std::string(100, 'o');
  DomainRecord domain_back;
  ASSERT_TRUE(DecodeDomainRecord(EncodeDomainRecord(domain), domain_back));
  // 100 characters come back as 64 in both domain text fields; the user fields keep 32, and the
  // salt keeps 35.
  EXPECT_EQ(domain_back.domain, std::string(64, 'd'));
  EXPECT_EQ(domain_back.option, std::string(64, 'o'));

  UserRecord user;
  user.user = std::string(50, 'u');
  user.firstname = std::string(50, 'f');
  user.lastname = std::string(50, 'l');
  user.salt = std::string(50, 's');
  UserRecord user_back;
  ASSERT_TRUE(DecodeUserRecord(EncodeUserRecord(user), user_back));
  EXPECT_EQ(user_back.user, std::string(32, 'u'));
  EXPECT_EQ(user_back.firstname, std::string(32, 'f'));
  EXPECT_EQ(user_back.lastname, std::string(32, 'l'));
  EXPECT_EQ(user_back.salt, std::string(35, 's'));
}

// Text filling a whole field without a terminator (written by something else) is read up
// to its width minus one, never into the next field.
TEST(RecordsTest, UnterminatedFieldsStopAtTheirWidth) {
  DomainRecord domain;
  ASSERT_TRUE(DecodeDomainRecord(std::string(160, 'x'), domain));
  EXPECT_EQ(domain.domain, std::string(64, 'x'));
  EXPECT_EQ(domain.option, std::string(64, 'x'));

  UserRecord user;
  ASSERT_TRUE(DecodeUserRecord(std::string(188, 'y'), user));
  EXPECT_EQ(user.user, std::string(32, 'y'));
  EXPECT_EQ(user.firstname, std::string(32, 'y'));
  EXPECT_EQ(user.lastname, std::string(32, 'y'));
  EXPECT_EQ(user.salt, std::string(35, 'y'));
  // The password is raw bytes, so it is read whatever they hold.
  EXPECT_EQ(user.password[0], 'y');
}

TEST(RecordsTest, ShortInputFailsAndLeavesOutputAlone) {
  for (std::size_t size : {0u, 1u, 159u}) {
    DomainRecord domain = SampleDomain();
    EXPECT_FALSE(DecodeDomainRecord(std::string(size, '\0'), domain)) << size;
    // A failed decode must leave the sample exactly as it was.
    EXPECT_EQ(domain, SampleDomain());
  }
  // 160 bytes, a whole domain record, is still too short for a user record.
  for (std::size_t size : {0u, 160u, 187u}) {
    UserRecord user = SampleUser();
    EXPECT_FALSE(DecodeUserRecord(std::string(size, '\0'), user)) << size;
    EXPECT_EQ(user, SampleUser());
  }
}

TEST(RecordsTest, LongerInputReadsOnlyTheRecord) {
  DomainRecord domain;
  ASSERT_TRUE(DecodeDomainRecord(SampleDomainBytes() + std::string(500, '\xFF'), domain));
  EXPECT_EQ(domain, SampleDomain());
  UserRecord user;
  ASSERT_TRUE(DecodeUserRecord(SampleUserBytes() + "trailing", user));
  EXPECT_EQ(user, SampleUser());
}

TEST(RecordsTest, ZeroFilledRecords) {
  DomainRecord domain;
  ASSERT_TRUE(DecodeDomainRecord(std::string(160, '\0'), domain));
  EXPECT_EQ(domain.domain, "");
  EXPECT_EQ(domain.isenabled, 0);
  // An all-zero record has no unit flag, so its zero sizes are migrated and the flag is set on
  // reading.
  EXPECT_EQ(domain.flags, kDomainSizeUnitFlag);
  UserRecord user;
  ASSERT_TRUE(DecodeUserRecord(std::string(188, '\0'), user));
  EXPECT_EQ(user.user, "");
  EXPECT_EQ(user.flags, kUserSizeUnitFlag);
  EXPECT_EQ(user.password, (std::array<uint8_t, 32>{}));
}

// Random bytes of every length around the record sizes: no crash, short ones fail, and
// what decodes comes back unchanged through one more write and read once normalised.
TEST(RecordsTest, RandomInputs) {
  // A fixed seed keeps the inputs the same on each run; sizes 0 to 259 cover both record sizes
  // from both sides.
  std::mt19937 rng(1234);
  for (int round = 0; round < 2000; ++round) {
    const std::size_t size = rng() % 260;
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng() & 0xFF);

    DomainRecord domain;
    const bool domain_ok = DecodeDomainRecord(bytes, domain);
    EXPECT_EQ(domain_ok, size >= kDomainRecordSize);
    if (domain_ok) {
      DomainRecord once, twice;
      // The domain writer clamps negative limits that random bytes can decode to, so the first
      // rewrite may change the record; only the second must be stable.
      ASSERT_TRUE(DecodeDomainRecord(EncodeDomainRecord(domain), once));
      ASSERT_TRUE(DecodeDomainRecord(EncodeDomainRecord(once), twice));
      EXPECT_EQ(once, twice);
    }
    UserRecord user;
    const bool user_ok = DecodeUserRecord(bytes, user);
    EXPECT_EQ(user_ok, size >= kUserRecordSize);
    if (user_ok) {
      UserRecord once;
      ASSERT_TRUE(DecodeUserRecord(EncodeUserRecord(user), once));
      // User records must survive a single rewrite unchanged.
      EXPECT_EQ(once, user);
    }
  }
}

TEST(RecordsTest, NegativeLegacySizesMigrateWithoutOverflow) {
  DomainRecord domain;
  // 0x80000000 is INT32_MIN; migration divides it to -2097152 without overflowing.
  ASSERT_TRUE(DecodeDomainRecord(Fixture(160, {{80, B("\x00\x00\x00\x80", 4)}}), domain));
  EXPECT_EQ(domain.maxmbxsize, INT32_MIN / 1024);
  UserRecord user;
  ASSERT_TRUE(DecodeUserRecord(Fixture(188, {{180, B("\x00\x00\x00\x80", 4)}}), user));
  EXPECT_EQ(user.maxmbxsize, INT32_MIN >> 10);
}

}  // namespace
}  // namespace fm

/*
 * Tests CDomainCollection and CDomain against a store in a temporary home. Adding a domain writes
 * a fixed-size domain.dat record inside a folder named after it, and listing scans the data
 * folder. Lookups accept a name or an address, and Update or Remove rename or move aside the
 * folder. The collection builds its listing when get_Count is called and keeps the CDomain objects
 * it hands out, so the tests check that the same pointer comes back and stays usable. Removal
 * renames the folder to the first free "{name}" form and leaves a .del marker under prog/temp.
 */
#include "store/domain_collection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_util.h"
#include "store/domain.h"
#include "store/folder_removal.h"
#include "store/personal_config.h"
#include "store/records.h"
#include "store_fixture.h"

namespace fm {
namespace {

using test::StoreFixture;

// get_Count sorts the listing and returns its size, so it must run before get_Name reads entries
// by index.
std::vector<std::string> Names(CDomainCollection& domains, bool ascending) {
  std::vector<std::string> names;
  const int count = domains.get_Count(ascending);
  for (int i = 0; i < count; ++i) names.push_back(domains.get_Name(i));
  return names;
}

// Adds a domain with fixed limits; only the name matters to the tests that use this helper.
CDomain* AddPlain(CDomainCollection& domains, const std::string& name) {
  return domains.Add(name, 10, 0, 1024, 1, 0, "", 0);
}

TEST(DomainCollection, AddWritesRecordAndFolder) {
  StoreFixture fx;
  CDomainCollection domains(fx.store());
  CDomain* d = domains.Add("example.com", 50, -5, 2048, 1, 0, "catch@example.com", 0x80);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->get_Name(), "example.com");
  EXPECT_EQ(d->get_MaxUsers(), 50);
  // The message size of -5 that was passed is stored as 0.
  EXPECT_EQ(d->get_MaxMessageSize(), 0);
  EXPECT_EQ(d->get_MaxMbxSize(), 2048);
  EXPECT_EQ(d->get_Option(), "catch@example.com");
  // 0x80 was passed and Add also sets 0x40, the same bit that Open sets after converting an old
  // record.
  EXPECT_EQ(d->get_Flags(), 0xC0u);

  const std::string bytes = fx.home().Read(StoreFixture::Data("example.com/domain.dat"));
  ASSERT_EQ(bytes.size(), kDomainRecordSize);
  DomainRecord record;
  // The file on disk is exactly one record, and it decodes back to the values given to Add.
  ASSERT_TRUE(DecodeDomainRecord(bytes, record));
  EXPECT_EQ(record.domain, "example.com");
  EXPECT_EQ(record.maxusers, 50);
  // Only the owner may read, write or enter the new domain folder.
  EXPECT_EQ(std::filesystem::status(fx.DataPath("example.com")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

TEST(DomainCollection, AddRefusesExistingAndInvalidNames) {
  StoreFixture fx;
  CDomainCollection domains(fx.store());
  ASSERT_NE(AddPlain(domains, "example.com"), nullptr);
  // Names are compared without regard to case, so "EXAMPLE.com" counts as taken; the other names
  // fail the domain rule.
  for (const char* name : {"example.com", "EXAMPLE.com", "", "bad/name", "trailing.", "..", "a b"})
    EXPECT_EQ(AddPlain(domains, name), nullptr) << name;
  EXPECT_EQ(Names(domains, true), std::vector<std::string>{"example.com"});
}

TEST(DomainCollection, ListingSortsByByteValueBothWays) {
  StoreFixture fx;
  {
    CDomainCollection setup(fx.store());
    for (const char* name : {"b.org", "A.net", "c.com", "a.net2"}) ASSERT_NE(AddPlain(setup, name), nullptr);
  }
  // Folders that are not domains are not listed.
  fx.home().Write(StoreFixture::Data("{gone}/domain.dat"), "x");
  fx.home().Write(StoreFixture::Data("loose-file"), "x");

  CDomainCollection domains(fx.store());
  // Sorting is by byte value, so "A.net" comes before "a.net2", and descending order is the exact
  // reverse.
  EXPECT_EQ(Names(domains, true), (std::vector<std::string>{"A.net", "a.net2", "b.org", "c.com"}));
  EXPECT_EQ(Names(domains, false), (std::vector<std::string>{"c.com", "b.org", "a.net2", "A.net"}));
  // get_Item indexes the most recent listing, here the descending one, and returns null outside
  // its range.
  EXPECT_EQ(domains.get_Item(4), nullptr);
  EXPECT_EQ(domains.get_Item(-1), nullptr);
  ASSERT_NE(domains.get_Item(0), nullptr);
  EXPECT_EQ(domains.get_Item(0)->get_Name(), "c.com");
}

TEST(DomainCollection, FilterListsOneNameAndChangeDropsListing) {
  StoreFixture fx;
  CDomainCollection domains(fx.store());
  for (const char* name : {"one.com", "two.com"}) ASSERT_NE(AddPlain(domains, name), nullptr);
  CDomain* kept = domains.get_ItemByName("one.com");
  ASSERT_NE(kept, nullptr);

  struct Case {
    const char* filter;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"two.com", {"two.com"}},     {"TWO.COM", {"two.com"}}, {"none.com", {}}, {"../x", {}},
      {"", {"one.com", "two.com"}},
  };
  for (const Case& c : cases) {
    domains.put_Filter(c.filter);
    EXPECT_EQ(Names(domains, true), c.expected) << c.filter;
  }
  // Objects handed out before the listing was dropped are still usable.
  EXPECT_EQ(kept->get_Name(), "one.com");
}

TEST(DomainCollection, ItemByNameTakesNameOrAddress) {
  StoreFixture fx;
  {
    CDomainCollection setup(fx.store());
    ASSERT_NE(AddPlain(setup, "Example.com"), nullptr);
  }
  const char* lookups[] = {"Example.com", "example.COM", "bob@example.com", "a@b@example.com"};
  // Each lookup runs once with no listing and once after get_Count has built one.
  for (bool listed : {false, true}) {
    CDomainCollection domains(fx.store());
    if (listed) domains.get_Count(true);
    for (const char* lookup : lookups) {
      if (std::string(lookup) == "a@b@example.com") {
        // The part after the first "@" is "b@example.com", which is no domain name.
        EXPECT_EQ(domains.get_ItemByName(lookup), nullptr);
        continue;
      }
      CDomain* d = domains.get_ItemByName(lookup);
      ASSERT_NE(d, nullptr) << lookup;
      EXPECT_EQ(d->get_Name(), "Example.com");
      EXPECT_EQ(domains.get_ItemByName(lookup), d) << "the same object is returned again";
    }
    EXPECT_EQ(domains.get_ItemByName("missing.com"), nullptr);
  }
}

// An object handed out by name before any listing is reused as the listed entry rather than
// duplicated.
TEST(DomainCollection, ItemByNameBeforeListingBecomesTheListedObject) {
  StoreFixture fx;
  {
    CDomainCollection setup(fx.store());
    ASSERT_NE(AddPlain(setup, "x.com"), nullptr);
  }
  CDomainCollection domains(fx.store());
  CDomain* early = domains.get_ItemByName("x.com");
  ASSERT_NE(early, nullptr);
  ASSERT_EQ(domains.get_Count(true), 1);
  EXPECT_EQ(domains.get_Item(0), early);
}

TEST(DomainCollection, UpdateRenamesFolderAndListing) {
  StoreFixture fx;
  CDomainCollection domains(fx.store());
  ASSERT_NE(AddPlain(domains, "old.com"), nullptr);
  ASSERT_NE(AddPlain(domains, "other.com"), nullptr);
  ASSERT_EQ(domains.get_Count(true), 2);
  CDomain* d = domains.get_ItemByName("old.com");
  ASSERT_NE(d, nullptr);

  d->put_Name("other.com");
  EXPECT_FALSE(d->Update()) << "the name is taken";
  d->put_Name("bad/name");
  EXPECT_FALSE(d->Update());
  // Failed updates leave the folder under its old name.
  EXPECT_TRUE(fx.home().Exists(StoreFixture::Data("old.com/domain.dat")));

  d->put_Name("new.com");
  // A user limit of -3 is saved as 0, as the reopened domain shows.
  d->put_MaxUsers(-3);
  d->put_IsEnabled(0);
  ASSERT_TRUE(d->Update());
  // A successful rename moves the folder and changes Folder(), and the listing shows the new name.
  EXPECT_FALSE(fx.home().Exists(StoreFixture::Data("old.com")));
  EXPECT_EQ(d->Folder(), fx.DataPath("new.com"));
  EXPECT_EQ(Names(domains, true), (std::vector<std::string>{"new.com", "other.com"}));

  // Reopening from disk proves the new values were written to the file.
  std::unique_ptr<CDomain> reopened = CDomain::Open(fx.store(), "new.com");
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->get_Name(), "new.com");
  EXPECT_EQ(reopened->get_MaxUsers(), 0);
  EXPECT_EQ(reopened->get_IsEnabled(), 0);
}

TEST(DomainCollection, UpdateWritesOldUnitRecordBackWithFlag) {
  StoreFixture fx;
  DomainRecord old;
  old.domain = "legacy.com";
  old.maxmbxsize = 10485760;
  std::string bytes = EncodeDomainRecord(old);
  bytes[156] = 0;  // flags 0: the size is in bytes
  fx.home().Write(StoreFixture::Data("legacy.com/domain.dat"), bytes);

  std::unique_ptr<CDomain> d = CDomain::Open(fx.store(), "legacy.com");
  ASSERT_NE(d, nullptr);
  // Open turns 10485760 bytes into 10240 and sets 0x40, and Update then writes both values back.
  EXPECT_EQ(d->get_MaxMbxSize(), 10240);
  EXPECT_EQ(d->get_Flags(), 0x40u);
  ASSERT_TRUE(d->Update());
  DomainRecord back;
  ASSERT_TRUE(DecodeDomainRecord(fx.home().Read(StoreFixture::Data("legacy.com/domain.dat")), back));
  EXPECT_EQ(back.maxmbxsize, 10240);
  EXPECT_EQ(back.flags, 0x40u);
}

TEST(DomainCollection, RemoveMovesAsideToFirstFreeNameAndWritesMarker) {
  StoreFixture fx;
  CDomainCollection domains(fx.store());
  ASSERT_NE(AddPlain(domains, "d"), nullptr);
  // "{d}" and "{d0}" are taken, so removal must pick "{d1}".
  fx.home().Write(StoreFixture::Data("{d}/x"), "");
  fx.home().Write(StoreFixture::Data("{d0}/x"), "");
  ASSERT_EQ(domains.get_Count(true), 1);

  // Remove matches the name regardless of case.
  ASSERT_TRUE(domains.Remove("D"));
  EXPECT_FALSE(fx.home().Exists(StoreFixture::Data("d")));
  EXPECT_TRUE(fx.home().Exists(StoreFixture::Data("{d1}/domain.dat")));
  EXPECT_EQ(domains.get_Count(true), 0);
  EXPECT_EQ(domains.get_ItemByName("d"), nullptr);

  const auto markers = platform::ListFilesWithSuffix(fx.home() / "prog/temp", ".del");
  ASSERT_EQ(markers.size(), 1u);
  // The marker's content is the path of the moved-aside folder.
  EXPECT_EQ(fx.home().Read("prog/temp/" + markers[0]), fx.DataPath("{d1}"));
  // No .tmp file is left over after the marker is written.
  EXPECT_TRUE(platform::ListFilesWithSuffix(fx.home() / "prog/temp", ".tmp").empty());

  EXPECT_FALSE(domains.Remove("d")) << "already gone";
  EXPECT_FALSE(domains.Remove("../prog"));
}

TEST(DomainCollection, AliasDomainNeedsTheRealDomain) {
  StoreFixture fx;
  CDomainCollection domains(fx.store());
  // Without the real domain the alias is refused and no folder is created.
  EXPECT_EQ(domains.AddAlias("alias.com", "real.com"), nullptr);
  EXPECT_FALSE(fx.home().Exists(StoreFixture::Data("alias.com")));

  ASSERT_NE(AddPlain(domains, "real.com"), nullptr);
  CDomain* alias = domains.AddAlias("alias.com", "real.com");
  ASSERT_NE(alias, nullptr);
  EXPECT_EQ(alias->get_IsAlias(), 1);
  EXPECT_EQ(alias->get_Option(), "real.com");
  // The alias keeps its target in Option and gets the same 0x40 bit as a new plain domain.
  EXPECT_EQ(alias->get_Flags(), 0x40u);
}

TEST(DomainCollection, FailedCreationLeavesNothingBehind) {
  StoreFixture fx;
  // The data folder is a file: nothing can be created below it.
  std::filesystem::remove_all(fx.DataPath(""));
  // prog/data is now a plain file, so no domain folder can be created below it.
  fx.home().Write("prog/data", "not a folder");
  CDomainCollection domains(fx.store());
  EXPECT_EQ(AddPlain(domains, "x.com"), nullptr);
  // The failed Add leaves that file unchanged.
  EXPECT_EQ(fx.home().Read("prog/data"), "not a folder");
}

TEST(DomainOpen, DamagedRecordsFailWithoutCrash) {
  StoreFixture fx;
  const std::string cases[] = {
      std::string(),                             // empty file
      std::string(100, 'x'),                     // short
      std::string(kDomainRecordSize - 1, '\0'),  // one byte short
      std::string(kDomainRecordSize, '\0'),      // zero-filled: no name
      std::string(kDomainRecordSize, '\xff'),    // garbage name
  };
  for (const std::string& bytes : cases) {
    fx.home().Write(StoreFixture::Data("broken.com/domain.dat"), bytes);
    // Each damaged record, whether too short, zero-filled or holding a bad name, makes Open return
    // null.
    EXPECT_EQ(CDomain::Open(fx.store(), "broken.com"), nullptr) << bytes.size();
  }
  // Open also fails when the folder is missing, when the folder lacks domain.dat, and for a
  // 65-character name, one over the domain limit.
  EXPECT_EQ(CDomain::Open(fx.store(), "nofolder.com"), nullptr);
  fx.home().Write(StoreFixture::Data("norecord.com/x"), "");
  EXPECT_EQ(CDomain::Open(fx.store(), "norecord.com"), nullptr);
  EXPECT_EQ(CDomain::Open(fx.store(), std::string(65, 'a')), nullptr);
}

TEST(DomainOpen, AddressUsesPartAfterLastAt) {
  StoreFixture fx;
  CDomainCollection domains(fx.store());
  ASSERT_NE(AddPlain(domains, "example.com"), nullptr);
  // Given an address, Open uses the part after the last "@", while get_ItemByName uses the part
  // after the first.
  std::unique_ptr<CDomain> d = CDomain::Open(fx.store(), "a@b@example.com");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->get_Name(), "example.com");
}

TEST(DomainOpen, ConfigIsTheDomainSettingsFolder) {
  StoreFixture fx;
  CDomainCollection domains(fx.store());
  CDomain* d = AddPlain(domains, "example.com");
  ASSERT_NE(d, nullptr);
  // Each config key is stored as a file named after the key plus ".txt" in the domain's config
  // folder.
  ASSERT_TRUE(d->get_Config().Set("rootfolder", "/srv/mail"));
  EXPECT_EQ(fx.home().Read(StoreFixture::Data("example.com/config/rootfolder.txt")), "/srv/mail");
}

}  // namespace
}  // namespace fm

/*
 * Tests the cache of blocklist answers, keyed by client address. Store adds an entry stamped with
 * its time. Lookup takes the first entry for an address and removes it if it has outlived its
 * lifetime.
 */
#include "antispam/rbl_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace fm {
namespace {

TEST(RblCache, FirstEntryDecidesAndExpiredEntriesGo) {
  CRblCache cache;
  cache.Store("192.0.2.1", "", false, 100);
  cache.Store("192.0.2.1", "bl.test", true, 200);
  // The older clean entry comes first.
  ASSERT_TRUE(cache.Lookup("192.0.2.1", 700).has_value());
  EXPECT_FALSE(cache.Lookup("192.0.2.1", 700)->listed);
  // At 701 s it is too old: it is removed and this lookup misses, although a listing
  // follows it.
  EXPECT_FALSE(cache.Lookup("192.0.2.1", 701).has_value());
  EXPECT_EQ(cache.Size(), 1u);
  auto hit = cache.Lookup("192.0.2.1", 701);
  ASSERT_TRUE(hit.has_value());
  EXPECT_TRUE(hit->listed);
  EXPECT_EQ(hit->server, "bl.test");
  EXPECT_FALSE(cache.Lookup("192.0.2.2", 701).has_value());
}

TEST(RblCache, AddressesCompareWithoutCase) {
  CRblCache cache;
  cache.Store("FE80::1", "", false, 0);
  EXPECT_TRUE(cache.Lookup("fe80::1", 1).has_value());
}

TEST(RblCache, HoldsAtMostOneMoreThanTheLimit) {
  CRblCache cache;
  // Entries 0 to 3 are pushed out, oldest first, which leaves kMaxEntries + 1.
  for (std::size_t i = 0; i < CRblCache::kMaxEntries + 5; ++i) cache.Store(std::to_string(i), "", false, 0);
  EXPECT_EQ(cache.Size(), CRblCache::kMaxEntries + 1);
  EXPECT_FALSE(cache.Lookup("0", 1).has_value());
  EXPECT_TRUE(cache.Lookup("4", 1).has_value());
}

TEST(RblCache, LongTextsAreCut) {
  CRblCache cache;
  const std::string ip(60, '1');
  cache.Store(ip, std::string(200, 's'), true, 0);
  auto hit = cache.Lookup(ip, 1);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->server.size(), CRblCache::kMaxServerLength);
}

}  // namespace
}  // namespace fm

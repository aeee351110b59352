/*
 * Checks the built-in default rows that BuiltinListDefault returns for each list key. Every list
 * must consist of CR LF terminated rows, with no empty or repeated rows and no whitespace outside
 * comment rows, and must match the row count in the table. Some lists are compared byte for byte,
 * while others are checked by the shape of their rows, with IsCidr validating address ranges. Key
 * lookup is shown to ignore letter case, to need an exact length match and to work on a
 * string_view that has no NUL after it.
 */
#include "core/config_builtin_lists.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fm {
namespace {

// Splits built-in text into rows, failing the test if any row lacks its CR LF or is empty.
std::vector<std::string> Rows(const std::string& text) {
  std::vector<std::string> rows;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    if (end == std::string_view::npos) {
      // A final piece without CR LF is reported and then dropped, so the returned row count comes
      // out one short.
      ADD_FAILURE() << "row without CR LF at the end: \"" << rest << "\"";
      break;
    }
    const std::string_view row = rest.substr(0, end);
    EXPECT_FALSE(row.empty()) << "empty row";
    EXPECT_EQ(row.find_first_of("\r\n"), std::string_view::npos) << "stray CR or LF in \"" << row << "\"";
    rows.emplace_back(row);
    // Skips the row together with its two-byte CR LF.
    rest.remove_prefix(end + 2);
  }
  return rows;
}

size_t CountCrLf(const std::string& text) {
  size_t count = 0;
  // Each search resumes two bytes past the last match, so "\r\n\r\n" counts as two.
  for (size_t pos = text.find("\r\n"); pos != std::string::npos; pos = text.find("\r\n", pos + 2)) ++count;
  return count;
}

struct ListCase {
  const char* key;
  size_t rows;
};

class BuiltinListRowsTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(BuiltinListRowsTest, HasTheRightNumberOfWellFormedRows) {
  const auto& param = GetParam();
  const std::string text = BuiltinListDefault(param.key);
  EXPECT_EQ(CountCrLf(text), param.rows);
  // This is asserted first because substr(size - 2) on a string shorter than two bytes would throw
  // out_of_range.
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  const auto rows = Rows(text);
  EXPECT_EQ(rows.size(), param.rows);
  // Every list is a set: a repeated row would only be noise in the operator's file.
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()).size(), rows.size());
  for (const auto& row : rows) {
    // Only comment rows may hold spaces; elsewhere a space would become part of the value.
    if (row.rfind("//", 0) == 0) continue;
    EXPECT_EQ(row.find_first_of(" \t"), std::string::npos) << "whitespace inside \"" << row << "\"";
  }
}

// These are the row counts per key; a change to a built-in list must update its count here and in
// any test that asserts the same size.
INSTANTIATE_TEST_SUITE_P(AllLists, BuiltinListRowsTest,
                         ::testing::Values(ListCase{"_avs_lowrules", 4}, ListCase{"_avs_highrules", 7},
                                           ListCase{"_avs_trusteddomain", 215}, ListCase{"_avs_dkim_domain", 12},
                                           ListCase{"_rbls_servers", 4}, ListCase{"_surbl_servers", 2},
                                           ListCase{"_rbls_trustedip", 56},
                                           ListCase{"_rocd_connect_ipaddress", 2},
                                           ListCase{"_smtpsend_advmaxcountperconn", 1}));

TEST(BuiltinListDefault, FixedListsHaveExactContents) {
  EXPECT_EQ(BuiltinListDefault("_avs_lowrules"),
            "{$fn_httplink}:5\r\n"
            "{$fn_attnullbody:*.jpg,*.gif,*.pdf,*.png}:5\r\n"
            "{$fn_badcrlf}:5\r\n"
            "{$fn_badheader}:5\r\n");
  EXPECT_EQ(BuiltinListDefault("_avs_highrules"),
            "{$fn_httplink}:5\r\n"
            "{$fn_attnullbody:*.jpg,*.gif,*.pdf,*.png}:5\r\n"
            "{$fn_badcrlf}:5\r\n"
            "{$fn_nomime}:5\r\n"
            "{$fn_bcc}:5\r\n"
            "{$fn_emaillink}:5\r\n"
            "{$fn_badheader}:5\r\n");
  EXPECT_EQ(BuiltinListDefault("_rocd_connect_ipaddress"), "127.0.0.1\r\n::1\r\n");
  EXPECT_EQ(BuiltinListDefault("_smtpsend_advmaxcountperconn"), "*:18\r\n");
}

TEST(BuiltinListDefault, TrustedDomainsStartWithThePlaceholderThenLowerCaseDomains) {
  const auto rows = Rows(BuiltinListDefault("_avs_trusteddomain"));
  ASSERT_EQ(rows.size(), 215u);
  // The first row is a placeholder token; only the rows after it are checked as domain names.
  EXPECT_EQ(rows.front(), "{$sender_domain}");
  std::set<std::string> seen;
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto& row = rows[i];
    EXPECT_TRUE(seen.insert(row).second) << "duplicate " << row;
    EXPECT_NE(row.find('.'), std::string::npos) << row;
    // Each domain row must hold a dot and only lower-case letters, digits, dots and hyphens.
    for (char c : row)
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-') << row;
  }
  EXPECT_TRUE(seen.count("gmail.com"));
  EXPECT_TRUE(seen.count("outlook.com"));
  EXPECT_TRUE(seen.count("yahoo.com"));
}

TEST(BuiltinListDefault, DnsZoneListsHoldPlainDomainNames) {
  // These three lists follow the same lower-case name rule as the trusted domains but have no
  // placeholder row.
  for (const char* key : {"_avs_dkim_domain", "_rbls_servers", "_surbl_servers"}) {
    for (const auto& row : Rows(BuiltinListDefault(key))) {
      EXPECT_NE(row.find('.'), std::string::npos) << key << ": " << row;
      for (char c : row)
        EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-') << key << ": " << row;
    }
  }
}

// True when `row` is "address/prefix" with a valid address, a prefix within range and no
// bits set past the prefix (a set bit there is almost always a typo in the address).
bool IsCidr(const std::string& row) {
  const auto slash = row.find('/');
  if (slash == std::string::npos) return false;
  const std::string address = row.substr(0, slash);
  const std::string_view prefix_text = std::string_view(row).substr(slash + 1);
  int prefix = -1;
  const auto [end, ec] = std::from_chars(prefix_text.data(), prefix_text.data() + prefix_text.size(), prefix);
  // from_chars must consume the whole prefix text, so "8x" is refused; an empty prefix is refused
  // by the explicit check.
  if (ec != std::errc() || end != prefix_text.data() + prefix_text.size() || prefix_text.empty()) return false;

  // The buffer is zero-filled and sized for IPv6, so an IPv4 address fills only the first four
  // bytes, which are the only ones the bit loop reads when bits is 32.
  unsigned char bytes[16] = {};
  int bits = 0;
  if (inet_pton(AF_INET, address.c_str(), bytes) == 1)
    bits = 32;
  else if (inet_pton(AF_INET6, address.c_str(), bytes) == 1)
    bits = 128;
  else
    return false;
  // A zero prefix is refused, as is one wider than the address.
  if (prefix < 1 || prefix > bits) return false;
  for (int bit = prefix; bit < bits; ++bit)
    if (bytes[bit / 8] & (0x80 >> (bit % 8))) return false;
  return true;
}

TEST(BuiltinListDefault, TrustedIpsAreLocalRangesThenCommentedProviderRanges) {
  const auto rows = Rows(BuiltinListDefault("_rbls_trustedip"));
  ASSERT_EQ(rows.size(), 56u);
  // The first five rows are local ranges in wildcard form, which is why IsCidr is not applied to
  // them.
  const std::vector<std::string> local = {"127.0.*", "192.168.*", "10.1.*", "172.16.*", "::1"};
  for (size_t i = 0; i < local.size(); ++i) EXPECT_EQ(rows[i], local[i]);

  // Rows 5 and 16 are comment rows; the loop below skips 16 and checks rows 6 through 55 as
  // ranges.
  EXPECT_EQ(rows[5].rfind("//", 0), 0u) << rows[5];
  EXPECT_EQ(rows[16].rfind("//", 0), 0u) << rows[16];
  for (size_t i = 6; i < rows.size(); ++i) {
    if (i == 16) continue;
    EXPECT_TRUE(IsCidr(rows[i])) << "row " << i << ": " << rows[i];
  }
}

TEST(BuiltinListDefault, IsCidrRejectsMalformedRows) {
  EXPECT_TRUE(IsCidr("10.0.0.0/8"));
  EXPECT_TRUE(IsCidr("2a01:111:f400::/48"));
  EXPECT_FALSE(IsCidr("10.0.0.0"));
  EXPECT_FALSE(IsCidr("10.0.0.0/33"));
  EXPECT_FALSE(IsCidr("10.0.0.0/"));
  EXPECT_FALSE(IsCidr("10.0.0.1/24"));
  EXPECT_FALSE(IsCidr("10.0.0/24"));
  EXPECT_FALSE(IsCidr("2a01::/129"));
}

TEST(BuiltinListDefault, KeysIgnoreLetterCase) {
  const std::string expected = BuiltinListDefault("_rbls_servers");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(BuiltinListDefault("_RBLS_SERVERS"), expected);
  EXPECT_EQ(BuiltinListDefault("_Rbls_Servers"), expected);
  EXPECT_EQ(BuiltinListDefault("_AVS_TrustedDomain"), BuiltinListDefault("_avs_trusteddomain"));
}

TEST(BuiltinListDefault, OtherKeysHaveNoRows) {
  // Only exact keys match: a shorter key, a longer one, one without the leading underscore, one
  // padded with a space, one whose 14-byte length counts a trailing NUL, or a key with no built-in
  // list all give an empty string.
  EXPECT_EQ(BuiltinListDefault(""), "");
  EXPECT_EQ(BuiltinListDefault("_rbls_server"), "");
  EXPECT_EQ(BuiltinListDefault("_rbls_serversx"), "");
  EXPECT_EQ(BuiltinListDefault("rbls_servers"), "");
  EXPECT_EQ(BuiltinListDefault("_avs_lowrules "), "");
  EXPECT_EQ(BuiltinListDefault(std::string_view("_rbls_servers\0", 14)), "");
  EXPECT_EQ(BuiltinListDefault("_smtp_relay"), "");
}

TEST(BuiltinListDefault, KeyNeedNotBeNulTerminated) {
  const std::string buffer = "_surbl_serversTRAILING";
  // The view covers only its first 14 bytes, so the lookup must respect the view's length rather
  // than read on to a NUL.
  EXPECT_EQ(BuiltinListDefault(std::string_view(buffer).substr(0, 14)), "multi.surbl.org\r\nmulti.uribl.com\r\n");
}

}  // namespace
}  // namespace fm

/*
 * Tests the filter-list parser and the mapping from hosted mask bits to event numbers.
 * ParseFilterList turns list text into one FilterLine per agent line, keeping the line's number in
 * the file and, for an unusable line, an error reason rather than dropping it. A line is a name, a
 * library path in angle brackets, and optionally "1;mask;parameter" for a hosted agent. The tables
 * state the expected fields for each kind of line.
 */
#include "integrations/filter_list.h"

#include <gtest/gtest.h>

namespace fm {
namespace {

// Expected parse of one line; error holds a piece of the reason text, so the check is a substring
// search.
struct LineCase {
  const char* line;
  const char* name;
  const char* library;
  bool hosted;
  std::uint32_t mask;
  const char* parameter;
  const char* error;  // a part of the reason, "" for a usable line
};

// The mask may be hex or decimal, so 34 equals 0x22. A mask that does not parse becomes 0, which
// is refused. In "n > /a.so <" the "<" comes after the ">", so no path is found and everything
// before the "<" becomes the name.
const LineCase kLines[] = {
    {"sample <lib/sample.so>", "sample", "lib/sample.so", false, 0, "", ""},
    {"  \tsample<  /opt/a.so >\r", "sample", "/opt/a.so", false, 0, "", ""},
    // Anything after ">" that does not start "1;" is a native agent.
    {"n </a.so> 2;0x22;x", "n", "/a.so", false, 0, "", ""},
    {"n </a.so> whatever", "n", "/a.so", false, 0, "", ""},
    {"h </a.so>1;0x22;some text  ", "h", "/a.so", true, 0x22, "some text", ""},
    {"h </a.so> 1;34; p ", "h", "/a.so", true, 34, "p", ""},
    {"h </a.so> 1;0x0;p", "h", "/a.so", true, 0, "p", "mask 0"},
    {"h </a.so> 1;junk;p", "h", "/a.so", true, 0, "p", "mask 0"},
    {"h </a.so> 1;0x21;", "h", "/a.so", true, 0x21, "", "without parameter text"},
    {"h </a.so> 1;0x21", "h", "/a.so", true, 0, "", "without \";\""},
    {"no library path", "no library path", "", false, 0, "", "no <library path>"},
    {"n <unclosed", "n", "", false, 0, "", "no <library path>"},
    {"n > /a.so <", "n > /a.so", "", false, 0, "", "no <library path>"},
    {"n <  >", "n", "", false, 0, "", "empty library path"},
};

TEST(FilterListTest, LineRules) {
  for (const LineCase& c : kLines) {
    SCOPED_TRACE(c.line);
    // Each table entry is one line of text, so exactly one entry with number 1 is expected.
    const auto lines = ParseFilterList(c.line);
    ASSERT_EQ(lines.size(), 1u);
    const FilterLine& line = lines[0];
    EXPECT_EQ(line.number, 1);
    EXPECT_EQ(line.name, c.name);
    EXPECT_EQ(line.library, c.library);
    EXPECT_EQ(line.hosted, c.hosted);
    EXPECT_EQ(line.hosted_mask, c.mask);
    EXPECT_EQ(line.parameter, c.parameter);
    if (*c.error == '\0')
      EXPECT_EQ(line.error, "");
    else
      EXPECT_NE(line.error.find(c.error), std::string::npos) << line.error;
  }
}

TEST(FilterListTest, CommentsAndEmptyLinesAreSkippedAndLinesKeepTheirNumbers) {
  // Comment, empty and blank lines are dropped but still counted: " a" is the fourth line and "c",
  // which has no final line break, is the sixth.
  const auto lines = ParseFilterList("; comment\r\n\r\n   \n a </a.so>\n;b </b.so>\nc </c.so>");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].name, "a");
  EXPECT_EQ(lines[0].number, 4);
  EXPECT_EQ(lines[1].name, "c");
  EXPECT_EQ(lines[1].number, 6);
  EXPECT_TRUE(ParseFilterList("").empty());
}

TEST(FilterListTest, OverlongTextsAreRefusedNotCut) {
  // A path of kMaxFilterText+1 characters is refused; a parameter of exactly kMaxFilterText is
  // accepted and one more is refused, so the limit includes kMaxFilterText.
  const std::string long_path = "/" + std::string(kMaxFilterText, 'x');
  EXPECT_NE(ParseFilterList("n <" + long_path + ">")[0].error, "");
  EXPECT_NE(ParseFilterList("n </a.so> 1;0x2;" + std::string(kMaxFilterText + 1, 'p'))[0].error, "");
  EXPECT_EQ(ParseFilterList("n </a.so> 1;0x2;" + std::string(kMaxFilterText, 'p'))[0].error, "");
}

TEST(FilterListTest, HostedMaskBitsGiveEvents) {
  struct Case {
    std::uint32_t bits;
    std::uint32_t events;
  };
  // Bit 0x1 gives no event because it asks for the init call; the other bits each give one event,
  // so 0x22 gives 8+16=24 and 0x3f gives 31.
  const Case kCases[] = {{0x1, 0},  {0x2, 8},   {0x4, 1},   {0x8, 2},
                         {0x10, 4}, {0x20, 16}, {0x22, 24}, {0x3f, 31}};
  for (const Case& c : kCases) EXPECT_EQ(HostedEventMask(c.bits), c.events) << c.bits;
}

}  // namespace
}  // namespace fm

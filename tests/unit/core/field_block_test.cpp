/*
 * Tests header-block lookup. FindFieldValue returns one field's value or nullopt, while
 * IndexFields builds a FieldMap of all fields. A single table drives both, so any change to one
 * parser must be matched in the other.
 */
#include "core/field_block.h"

#include <gtest/gtest.h>

namespace fm {
namespace {

// expected is nullopt when the field is absent, and an empty string when it is present with no
// value.
struct FieldCase {
  const char* name;
  const char* block;
  const char* field;
  std::optional<std::string> expected;
};

class FieldBlockTest : public testing::TestWithParam<FieldCase> {};

// FindFieldValue and IndexFields must agree on every case.
TEST_P(FieldBlockTest, FindAndIndexAgree) {
  const auto& c = GetParam();
  EXPECT_EQ(FindFieldValue(c.block, c.field), c.expected);
  const FieldMap fields = IndexFields(c.block);
  auto found = fields.find(std::string_view(c.field));
  std::optional<std::string> indexed;
  // A name missing from the map stays nullopt, matching FindFieldValue's result for an absent
  // field.
  if (found != fields.end()) indexed = found->second;
  EXPECT_EQ(indexed, c.expected);
}

// The table fixes the rules. Names match without regard to case, and only up to the colon. The
// first occurrence wins. A CRLF empty line ends the block, while bare LFs do not. Lines without a
// colon are skipped. Lines starting with a space or tab continue the previous value, keeping their
// CRLFs. Values are trimmed of surrounding blanks.
INSTANTIATE_TEST_SUITE_P(
    Table, FieldBlockTest,
    testing::Values(FieldCase{"First", "A: 1\r\nB: 2", "a", "1"}, FieldCase{"Last", "A: 1\r\nB: 2", "B", "2"},
                    FieldCase{"Missing", "A: 1\r\n", "C", std::nullopt},
                    FieldCase{"EmptyBlock", "", "A", std::nullopt},
                    FieldCase{"EmptyValue", "A:\r\nB: 2", "A", ""},
                    FieldCase{"StopsAtEmptyLine", "A: 1\r\n\r\nB: 2", "B", std::nullopt},
                    FieldCase{"LeadingEmptyLine", "\r\nA: 1", "A", std::nullopt},
                    FieldCase{"BareLfIsNoEmptyLine", "A: 1\n\nB: 2", "B", "2"},
                    FieldCase{"Continued", "A: 1\r\n 2\r\n\t3\r\nB: x", "A", "1\r\n 2\r\n\t3"},
                    FieldCase{"ContinuationNotAField", "A: 1\r\n B: 2", "B", std::nullopt},
                    FieldCase{"FirstWins", "A: 1\r\na: 2", "A", "1"},
                    FieldCase{"LineWithoutColonSkipped", "junk\r\nA: 1", "A", "1"},
                    FieldCase{"NoTrailingLineBreak", "A:  spaced  ", "A", "spaced"},
                    FieldCase{"ColonInValue", "A: b: c", "A", "b: c"},
                    FieldCase{"NameMustEndAtColon", "AB: 1", "A", std::nullopt}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace fm

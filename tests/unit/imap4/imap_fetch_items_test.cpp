/*
 * Checks FETCH item parsing. The argument text is split with SplitImapArguments, and
 * ParseFetchItems either turns it into FetchItems or refuses it. Labels prints each item's
 * normalized label, with /peek for peeking items. Further tests check which items FetchSetsSeen
 * reports as setting Seen, and how FilterHeaderFields keeps or drops header fields.
 */
#include "imap4/imap_fetch_items.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap4/imap_arguments.h"

namespace fm {
namespace {

// The labels of the items of a FETCH argument text, or "invalid".
std::string Labels(const std::string& text, bool by_uid = false) {
  // With by_uid set, a UID item is added in front, unless the request already names UID.
  const auto items = ParseFetchItems(SplitImapArguments(text), by_uid);
  if (!items) return "invalid";
  std::string labels;
  for (const FetchItem& item : *items) {
    if (!labels.empty()) labels += " ";
    labels += item.label;
    if (item.peek) labels += "/peek";
  }
  return labels;
}

TEST(ImapFetchItemsTest, ItemsMacrosAndSections) {
  struct Case {
    const char* text;
    const char* labels;
  };
  // Macros expand to their items, item names and field names are upper-cased, and a partial keeps
  // only its start in the label. A section path must be nonzero numbers joined by single dots, and
  // MIME needs a part number before it. A partial needs both a start and a length, and a field
  // list must name at least one field.
  const Case cases[] = {
      {"FLAGS", "FLAGS"},
      {"(uid flags)", "UID FLAGS"},
      {"ALL", "FLAGS INTERNALDATE RFC822.SIZE ENVELOPE"},
      {"FAST", "FLAGS INTERNALDATE RFC822.SIZE"},
      {"(FULL)", "FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODY"},
      {"(BODYSTRUCTURE BODY RFC822 RFC822.HEADER RFC822.TEXT)",
       "BODYSTRUCTURE BODY RFC822 RFC822.HEADER RFC822.TEXT"},
      {"BODY[]", "BODY[]"},
      {"body.peek[text]<0.100>", "BODY[TEXT]<0>/peek"},
      {"(BODY.PEEK[HEADER.FIELDS (from \"To\" Subject)])", "BODY[HEADER.FIELDS (FROM TO SUBJECT)]/peek"},
      {"BODY[HEADER.FIELDS.NOT (X-Mime-Parser)]", "BODY[HEADER.FIELDS.NOT (X-MIME-PARSER)]"},
      {"BODY[1.2.MIME]", "BODY[1.2.MIME]"},
      {"BODY[2.HEADER]", "BODY[2.HEADER]"},
      {"BODY[1.2.3.4.5.6.7.8.9]<5.0>", "BODY[1.2.3.4.5.6.7.8.9]<5>"},
      // Refused: unknown items, bad sections and partials.
      {"BOGUS", "invalid"},
      {"", "invalid"},
      {"()", "invalid"},
      {"(FLAGS", "invalid"},
      {"BODY[MIME]", "invalid"},
      {"BODY[0]", "invalid"},
      {"BODY[1.]", "invalid"},
      {"BODY[1..2]", "invalid"},
      {"BODY[HEADER.FIELDS ()]", "invalid"},
      {"BODY[HEADER.FIELDS]", "invalid"},
      {"BODY[TEXT]<1>", "invalid"},
      {"BODY[TEXT]<a.b>", "invalid"},
      {"BODY[TEXT", "invalid"},
      {"BODY[99999999999]", "invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(Labels(c.text), c.labels) << c.text;
  EXPECT_EQ(Labels("FLAGS", true), "UID FLAGS");
  EXPECT_EQ(Labels("(FLAGS UID)", true), "FLAGS UID");
}

TEST(ImapFetchItemsTest, WhichItemsMarkSeen) {
  const auto items = ParseFetchItems(
      SplitImapArguments("(BODY[] BODY.PEEK[] RFC822 RFC822.TEXT RFC822.HEADER FLAGS)"), false);
  ASSERT_TRUE(items);
  std::vector<bool> seen;
  for (const FetchItem& item : *items) seen.push_back(FetchSetsSeen(item));
  // BODY[], RFC822 and RFC822.TEXT set Seen. BODY.PEEK[], RFC822.HEADER and FLAGS do not.
  EXPECT_EQ(seen, (std::vector<bool>{true, false, true, true, false, false}));
}

TEST(ImapFetchItemsTest, HeaderFieldsKeepWholeFoldedLines) {
  const std::string header =
      "X-Mime-Parser: 0:10 ;\r\nFrom: a@b\r\nSubject: one\r\n two\r\nTo: c@d\r\nsubject: again\r\n\r\n";
  // Field names match without regard to case, and a field keeps its folded continuation lines. The
  // NOT form drops the listed fields instead. Each result ends with a CR LF blank line, even when
  // the header used bare LF.
  EXPECT_EQ(FilterHeaderFields(header, {"SUBJECT"}, false), "Subject: one\r\n two\r\nsubject: again\r\n\r\n");
  EXPECT_EQ(FilterHeaderFields(header, {"X-MIME-PARSER", "SUBJECT"}, true), "From: a@b\r\nTo: c@d\r\n\r\n");
  EXPECT_EQ(FilterHeaderFields(header, {"CC"}, false), "\r\n");
  EXPECT_EQ(FilterHeaderFields("From: a\nTo: b\n\nbody", {"TO"}, false), "To: b\n\r\n");
}

}  // namespace
}  // namespace fm

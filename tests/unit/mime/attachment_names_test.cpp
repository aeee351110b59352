/*
 * Tests the content-type to extension table and the naming of attachments. ExtensionForContentType
 * returns the extension of the first table row whose type matches, or ".dat" when none does.
 * AttachmentName takes a part's header and a counter and returns a name from Content-Disposition
 * or Content-Type, decoded, or else a generated "ATT" name whose extension comes from the part's
 * type.
 */
#include "mime/attachment_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace fm {
namespace {

// Each row is ".extension type" with exactly one blank; the type must contain "/", and no
// extension may appear twice.
TEST(ExtensionTableTest, RowsAreWellFormedAndDistinct) {
  EXPECT_EQ(kExtensionTable.size(), 106u);
  std::set<std::string_view> extensions;
  for (std::string_view row : kExtensionTable) {
    std::size_t blank = row.find(' ');
    ASSERT_NE(blank, std::string_view::npos) << row;
    EXPECT_EQ(row.find(' ', blank + 1), std::string_view::npos) << row;
    EXPECT_EQ(row[0], '.') << row;
    EXPECT_NE(row.find('/', blank), std::string_view::npos) << row;
    EXPECT_TRUE(extensions.insert(row.substr(0, blank)).second) << "duplicate " << row;
  }
  EXPECT_EQ(kExtensionTable.front(), ".zip application/zip");
  EXPECT_EQ(kExtensionTable.back(), ".abs audio/x-mpeg");
}

// Several rows share a type, so the lookup must return the extension of the earliest row with that
// type; the inner loop finds that row by a linear scan from the top.
TEST(ExtensionTableTest, EveryTypeFindsItsFirstRow) {
  for (std::size_t i = 0; i < kExtensionTable.size(); ++i) {
    std::string_view row = kExtensionTable[i];
    std::size_t blank = row.find(' ');
    std::string extension = ExtensionForContentType(row.substr(blank + 1));
    std::size_t first = 0;
    while (kExtensionTable[first].substr(kExtensionTable[first].find(' ') + 1) != row.substr(blank + 1)) ++first;
    EXPECT_EQ(extension, kExtensionTable[first].substr(0, kExtensionTable[first].find(' '))) << row;
  }
}

struct ExtensionCase {
  const char* label;
  std::string content_type;
  std::string extension;
};

TEST(ExtensionTableTest, Lookups) {
  // The match is case-insensitive, ignores blanks and anything from ";" on, and must cover the
  // whole type: "image/pn" is no match and gets ".dat".
  const std::vector<ExtensionCase> cases = {
      {"first row", "application/zip", ".zip"},
      {"any case", "IMAGE/PNG", ".png"},
      {"parameters ignored", "text/html; charset=utf-8", ".htm"},
      {"blanks ignored", "  application/pdf  ;name=x", ".pdf"},
      {"first match of a shared type", "audio/basic", ".ulw"},
      {"shared type, earlier row wins", "audio/x-mpeg", ".mpega"},
      {"message", "message/rfc822", ".eml"},
      {"plain text", "text/plain", ".txt"},
      {"unknown", "application/x-unknown", ".dat"},
      {"empty", "", ".dat"},
      {"prefix of a type is no match", "image/pn", ".dat"},
  };
  for (const ExtensionCase& row : cases)
    EXPECT_EQ(ExtensionForContentType(row.content_type), row.extension) << row.label;
}

struct NameCase {
  const char* label;
  std::string header;
  int counter;
  std::string name;
};

TEST(AttachmentNameTest, Table) {
  // A disposition filename wins over a Content-Type name, and an empty filename falls through to
  // it. Folded lines are joined, and encoded words and RFC 2231 values are decoded. A nameless
  // part gets "ATT" plus the counter padded to five digits: counter 3 with image/png gives
  // "ATT00003.png". A longer counter is not cut, a part without Content-Type counts as text, and
  // only the header is searched.
  const std::vector<NameCase> cases = {
      {"disposition filename first",
       "Content-Type: application/pdf; name=\"r.pdf\"\r\nContent-Disposition: attachment; filename=\"report.pdf\"\r\n",
       1, "report.pdf"},
      {"content-type name", "Content-Type: application/pdf; name=\"r.pdf\"\r\n", 1, "r.pdf"},
      {"empty filename falls back to name",
       "Content-Disposition: attachment; filename=\"\"\r\nContent-Type: text/plain; name=n.txt\r\n", 1, "n.txt"},
      {"folded disposition", "Content-Disposition: attachment;\r\n\tfilename=\"folded.txt\"\r\n", 1, "folded.txt"},
      {"encoded word decoded", "Content-Disposition: attachment; filename=\"=?utf-8?B?w6kudHh0?=\"\r\n", 1,
       "\xC3\xA9.txt"},
      {"RFC 2231 name", "Content-Disposition: attachment; filename*=utf-8''%C3%A9.txt\r\n", 1, "\xC3\xA9.txt"},
      {"nameless image", "Content-Type: image/png\r\n", 3, "ATT00003.png"},
      {"nameless with parameters", "Content-Type: TEXT/HTML; charset=utf-8\r\n", 12, "ATT00012.htm"},
      {"no content type is text", "Content-Transfer-Encoding: base64\r\n", 1, "ATT00001.txt"},
      {"unknown type", "Content-Type: application/x-whatever\r\n", 7, "ATT00007.dat"},
      {"large counter", "Content-Type: application/zip\r\n", 123456, "ATT123456.zip"},
      {"body is not searched", "Content-Type: image/gif\r\n\r\nContent-Disposition: inline; filename=x\r\n", 2,
       "ATT00002.gif"},
  };
  for (const NameCase& row : cases) EXPECT_EQ(AttachmentName(row.header, row.counter), row.name) << row.label;
}

}  // namespace
}  // namespace fm

/*
 * Tests ParseMimeStructure, which turns a raw message into a flat list of leaf byte ranges
 * (offset, length) and an alternative flag. A message that is not multipart becomes one leaf
 * covering all of it, header included. A multipart message is replaced by the ranges of its parts,
 * flattened through any nesting, and the flag is set when a multipart/alternative appears at any
 * level. The tests also cover the caps on depth and part count, and ShiftMimeStructure, which
 * moves ranges after the header changes size. Finally they cover the X-Mime-Parser header line
 * that MimeParserLine writes and ParseMimeParserValue reads back.
 */
#include "mime/mime_structure.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace fm {
namespace {

// Slices out the bytes a leaf covers so that ranges can be compared as text.
std::string Range(std::string_view message, const MimeLeaf& leaf) {
  return std::string(message.substr(leaf.offset, leaf.length));
}

// Shared fixture with a preamble and an epilogue, neither of which belongs to any leaf.
const std::string kAlternative =
    "From: a@example.com\r\n"
    "Content-Type: multipart/alternative; boundary=\"b1\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--b1\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "hello\r\n"
    "--b1\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<p>hello</p>\r\n"
    "--b1--\r\n"
    "epilogue\r\n";

TEST(MimeStructureTest, PlainMessageIsOneLeaf) {
  std::string message = "Subject: x\r\n\r\n";
  // Pads the message to exactly 1000 bytes, so the single leaf must run from offset 0 to length
  // 1000.
  message.append(1000 - message.size(), 'a');
  MimeStructure structure = ParseMimeStructure(message);
  ASSERT_EQ(structure.leaves.size(), 1u);
  EXPECT_EQ(structure.leaves[0].offset, 0u);
  EXPECT_EQ(structure.leaves[0].length, 1000u);
  EXPECT_FALSE(structure.alternative);
}

// Each leaf starts after its boundary line and includes the part's own header lines and the line
// break before the next boundary line.
TEST(MimeStructureTest, AlternativeHasTwoLeavesUpToTheNextBoundaryLine) {
  MimeStructure structure = ParseMimeStructure(kAlternative);
  ASSERT_EQ(structure.leaves.size(), 2u);
  EXPECT_TRUE(structure.alternative);
  EXPECT_EQ(Range(kAlternative, structure.leaves[0]), "Content-Type: text/plain\r\n\r\nhello\r\n");
  EXPECT_EQ(Range(kAlternative, structure.leaves[1]), "Content-Type: text/html\r\n\r\n<p>hello</p>\r\n");
}

// Leaves come from both levels in document order: the two inner alternative parts, then the PDF.
// "Multipart/Mixed" is matched ignoring case, an unquoted boundary works, and a part without
// header lines yields a leaf that begins with its blank line.
TEST(MimeStructureTest, NestedMultipartIsReplacedByItsLeaves) {
  std::string message =
      "Content-Type: Multipart/Mixed; boundary=outer\r\n"
      "\r\n"
      "--outer\r\n"
      "Content-Type: multipart/alternative; boundary=inner\r\n"
      "\r\n"
      "--inner\r\n"
      "\r\n"
      "text\r\n"
      "--inner\r\n"
      "Content-Type: text/html\r\n"
      "\r\n"
      "<b>x</b>\r\n"
      "--inner--\r\n"
      "\r\n"
      "--outer\r\n"
      "Content-Type: application/pdf; name=a.pdf\r\n"
      "\r\n"
      "PDF\r\n"
      "--outer--\r\n";
  MimeStructure structure = ParseMimeStructure(message);
  ASSERT_EQ(structure.leaves.size(), 3u);
  EXPECT_TRUE(structure.alternative);
  EXPECT_EQ(Range(message, structure.leaves[0]), "\r\ntext\r\n");
  EXPECT_EQ(Range(message, structure.leaves[1]), "Content-Type: text/html\r\n\r\n<b>x</b>\r\n");
  EXPECT_EQ(Range(message, structure.leaves[2]), "Content-Type: application/pdf; name=a.pdf\r\n\r\nPDF\r\n");
}

TEST(MimeStructureTest, MixedWithoutAlternativeIsNotAlternative) {
  std::string message =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--b--\r\n";
  MimeStructure structure = ParseMimeStructure(message);
  EXPECT_EQ(structure.leaves.size(), 2u);
  EXPECT_FALSE(structure.alternative);
}

// With no closing boundary line, the last leaf runs to the last byte of the message.
TEST(MimeStructureTest, BoundaryThatNeverClosesEndsAtTheEndOfTheMessage) {
  std::string message = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n--b\r\n\r\ntwo";
  MimeStructure structure = ParseMimeStructure(message);
  ASSERT_EQ(structure.leaves.size(), 2u);
  EXPECT_EQ(Range(message, structure.leaves[1]), "\r\ntwo");
  EXPECT_EQ(structure.leaves[1].offset + structure.leaves[1].length, message.size());
}

// A multipart body with no boundary line falls back to one leaf covering the whole message.
TEST(MimeStructureTest, MultipartWithoutBoundaryLineIsOneLeaf) {
  std::string message = "Content-Type: multipart/mixed; boundary=b\r\n\r\nno parts here\r\n";
  MimeStructure structure = ParseMimeStructure(message);
  ASSERT_EQ(structure.leaves.size(), 1u);
  EXPECT_EQ(structure.leaves[0].length, message.size());
}

// "--abcd" and "--abc--x" are not boundary lines, because the boundary must be followed directly
// by the line end or by "--" and the line end, so both stay inside the only part.
TEST(MimeStructureTest, BoundaryPrefixInsideAPartIsNotABoundary) {
  std::string message =
      "Content-Type: multipart/mixed; boundary=abc\r\n\r\n--abc\r\n\r\n--abcd\r\n--abc--x\r\n--abc--\r\n";
  MimeStructure structure = ParseMimeStructure(message);
  ASSERT_EQ(structure.leaves.size(), 1u);
  EXPECT_EQ(Range(message, structure.leaves[0]), "\r\n--abcd\r\n--abc--x\r\n");
}

// 500 multiparts, each nested as the only part of the one above it. Descent stops at the depth
// limit, and the multipart found there is kept whole, so its leaf starts past offset 0 and runs to
// the end. The whole parse must also finish within two seconds.
TEST(MimeStructureTest, DeepNestingIsBoundedAndFast) {
  std::string message;
  for (int i = 0; i < 500; ++i)
    message += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\r\n\r\n--b" +
               std::to_string(i) + "\r\n";
  message += "\r\nbottom\r\n";
  auto started = std::chrono::steady_clock::now();
  MimeStructure structure = ParseMimeStructure(message);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(structure.leaves.size(), 1u);
  // The multipart at the depth limit is kept whole.
  EXPECT_EQ(structure.leaves[0].offset + structure.leaves[0].length, message.size());
  EXPECT_GT(structure.leaves[0].offset, 0u);
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

TEST(MimeStructureTest, PartCountIsBounded) {
  std::string message = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  // kMaxMimeParts + 50 parts must yield exactly kMaxMimeParts leaves, with the surplus dropped.
  for (std::size_t i = 0; i < kMaxMimeParts + 50; ++i) message += "--b\r\n\r\nx\r\n";
  message += "--b--\r\n";
  MimeStructure structure = ParseMimeStructure(message);
  EXPECT_EQ(structure.leaves.size(), kMaxMimeParts);
}

// A closing line alone delimits no parts, so the message stays one leaf.
TEST(MimeStructureTest, MultipartWithOnlyACloseLineIsOneLeaf) {
  std::string message = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b--\r\n";
  MimeStructure structure = ParseMimeStructure(message);
  ASSERT_EQ(structure.leaves.size(), 1u);
  EXPECT_EQ(structure.leaves[0].length, message.size());
}

// Without the blank line that ends the header, no body is found and nothing is split.
TEST(MimeStructureTest, MissingHeaderEndIsOneLeaf) {
  std::string message = "Content-Type: multipart/mixed; boundary=b\r\n--b\r\n";
  MimeStructure structure = ParseMimeStructure(message);
  ASSERT_EQ(structure.leaves.size(), 1u);
  EXPECT_EQ(structure.leaves[0].length, message.size());
}

TEST(MimeStructureTest, EmptyMessageIsOneEmptyLeaf) {
  MimeStructure structure = ParseMimeStructure("");
  ASSERT_EQ(structure.leaves.size(), 1u);
  EXPECT_EQ(structure.leaves[0].length, 0u);
}

// With LF-only line ends, the header end and the boundary lines are still found, and each leaf
// ends with the "\n" before the next boundary line.
TEST(MimeStructureTest, BareLineFeedsAreAccepted) {
  std::string message =
      "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\none\n--b\n\ntwo\n--b--\n";
  MimeStructure structure = ParseMimeStructure(message);
  ASSERT_EQ(structure.leaves.size(), 2u);
  EXPECT_EQ(Range(message, structure.leaves[0]), "Content-Type: text/plain\n\none\n");
  EXPECT_EQ(Range(message, structure.leaves[1]), "\ntwo\n");
}

TEST(MimeStructureTest, NulBytesAreHarmless) {
  static constexpr char kText[] = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\n\0\0x\r\n--b\r\n\0\r\n--b--\r\n";
  // Building the string from an explicit length keeps the embedded NULs, while sizeof - 1 drops
  // only the array's terminator.
  std::string message(kText, sizeof kText - 1);
  MimeStructure structure = ParseMimeStructure(message);
  ASSERT_EQ(structure.leaves.size(), 2u);
  EXPECT_EQ(Range(message, structure.leaves[0]), std::string("\r\n\0\0x\r\n", 7));
}

// "X-Added: yes\r\n" is 14 bytes, so shifting by +14 keeps each leaf on its part in the edited
// message, and shifting by -14 restores the original offsets.
TEST(MimeStructureTest, ShiftAfterHeaderEditKeepsRangesOnTheirParts) {
  MimeStructure structure = ParseMimeStructure(kAlternative);
  std::string edited = "X-Added: yes\r\n" + kAlternative;
  ShiftMimeStructure(structure, 14);
  EXPECT_EQ(Range(edited, structure.leaves[0]), "Content-Type: text/plain\r\n\r\nhello\r\n");
  ShiftMimeStructure(structure, -14);
  EXPECT_EQ(Range(kAlternative, structure.leaves[1]), "Content-Type: text/html\r\n\r\n<p>hello</p>\r\n");
}

// A single leaf at offset 0 covers the header as well, so the shift changes its length rather than
// its offset. A shift larger than the length clamps it at zero instead of wrapping.
TEST(MimeStructureTest, ShiftOfASingleLeafChangesItsLength) {
  MimeStructure structure{{{0, 100}}, false};
  ShiftMimeStructure(structure, 20);
  EXPECT_EQ(structure.leaves[0].offset, 0u);
  EXPECT_EQ(structure.leaves[0].length, 120u);
  ShiftMimeStructure(structure, -500);
  EXPECT_EQ(structure.leaves[0].length, 0u);
}

TEST(MimeParserLineTest, PlainMessageLine) {
  MimeStructure structure{{{0, 1000}}, false};
  // The layout is: the prefix, then one "offset:length " per leaf, then the alternative flag as 0
  // or 1, then the flags as five decimal digits, and finally CRLF.
  EXPECT_EQ(MimeParserLine(structure, 0), "X-Mime-Parser: 0:1000 ;alternative=\"0\";flags=\"00000\";\r\n");
}

TEST(MimeParserLineTest, SeenAndFlaggedWriteNine) {
  MimeStructure structure{{{0, 10}, {20, 5}}, true};
  // 0x01 | 0x08 = 9, written in decimal as "00009".
  EXPECT_EQ(MimeParserLine(structure, 0x01 | 0x08),
            "X-Mime-Parser: 0:10 20:5 ;alternative=\"1\";flags=\"00009\";\r\n");
}

TEST(MimeParserLineTest, FlagsAreClampedToFiveDigits) {
  MimeStructure structure{{{0, 1}}, false};
  // A negative value is written as 00000, and any value above 99999 as 99999.
  EXPECT_NE(MimeParserLine(structure, -1).find("flags=\"00000\""), std::string::npos);
  EXPECT_NE(MimeParserLine(structure, 1000000).find("flags=\"99999\""), std::string::npos);
}

TEST(MimeParserLineTest, ReadsBackWhatItWrote) {
  MimeStructure written = ParseMimeStructure(kAlternative);
  // 0x29 is 41 and is written as "00041".
  std::string line = MimeParserLine(written, 0x29);
  // Drops the 15-character "X-Mime-Parser: " prefix, and the 17 removes that prefix plus the
  // trailing CRLF.
  std::string_view value = std::string_view(line).substr(15, line.size() - 17);
  MimeStructure read;
  int flags = -1;
  ASSERT_TRUE(ParseMimeParserValue(value, read, flags));
  EXPECT_EQ(flags, 0x29);
  EXPECT_TRUE(read.alternative);
  ASSERT_EQ(read.leaves.size(), written.leaves.size());
  for (std::size_t i = 0; i < read.leaves.size(); ++i) {
    EXPECT_EQ(read.leaves[i].offset, written.leaves[i].offset);
    EXPECT_EQ(read.leaves[i].length, written.leaves[i].length);
  }
}

TEST(MimeParserLineTest, DamagedValuesAreRejected) {
  // Values that must be rejected include one with no leaf or with a leaf lacking its trailing
  // blank or its colon, an alternative flag other than 0 or 1, and flags that are not exactly five
  // digits. So must a missing final semicolon, trailing text, a negative offset, and a length too
  // large to read.
  for (std::string_view damaged : {
           "",
           ";alternative=\"0\";flags=\"00000\";",
           "0:10;alternative=\"0\";flags=\"00000\";",
           "0:10 ;alternative=\"2\";flags=\"00000\";",
           "0:10 ;alternative=\"0\";flags=\"0000\";",
           "0:10 ;alternative=\"0\";flags=\"0000x\";",
           "0:10 ;alternative=\"0\";flags=\"000000\";",
           "0:10 ;alternative=\"0\";flags=\"00000\"",
           "0:10 ;alternative=\"0\";flags=\"00000\";x",
           "-1:10 ;alternative=\"0\";flags=\"00000\";",
           "0:1234567890123456 ;alternative=\"0\";flags=\"00000\";",
           "0:10 5 ;alternative=\"0\";flags=\"00000\";",
       }) {
    // Outputs are seeded beforehand to show that a rejected value leaves both the structure and
    // the flags untouched.
    MimeStructure out{{{7, 7}}, false};
    int flags = 42;
    EXPECT_FALSE(ParseMimeParserValue(damaged, out, flags)) << damaged;
    EXPECT_EQ(flags, 42);
    EXPECT_EQ(out.leaves.size(), 1u);
  }
}

}  // namespace
}  // namespace fm

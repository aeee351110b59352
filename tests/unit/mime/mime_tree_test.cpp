/*
 * Tests ParseMimeTree, which builds a MimePart tree holding each part's header and body ranges and
 * its parsed type and subtype, and FindMimePart, which resolves a dotted part number to a node or
 * null. Multipart children follow the boundary lines, and a message/rfc822 part gets the
 * encapsulated message as its single child. Part numbers step through that child, so the parts of
 * a forwarded multipart sit directly under the forwarded part's number. Broken input still yields
 * a tree whose root body reaches the end of the message, and depth and part counts stay within the
 * limits from mime_structure.h.
 */
#include "mime/mime_tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "mime/mime_structure.h"

namespace fm {
namespace {

using namespace std::string_literals;

// multipart/mixed: a text part, a multipart/alternative, and a forwarded message whose own
// body is a multipart/mixed holding a multipart/alternative and a PDF.
const std::string kNested =
    "X-Mime-Parser: 0:1 ;alternative=\"1\";flags=\"00000\";\r\n"
    "From: Alice <alice@example.com>\r\n"
    "Subject: Nested\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "This is a preamble.\r\n"
    "--outer\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "First part.\r\n"
    "Second line.\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=alt\r\n"
    "\r\n"
    "--alt\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "\r\n"
    "Plain version.\r\n"
    "--alt\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<p>HTML version.</p>\r\n"
    "--alt--\r\n"
    "\r\n"
    "--outer\r\n"
    "Content-Type: message/rfc822\r\n"
    "Content-Description: forwarded\r\n"
    "\r\n"
    "From: Carol <carol@example.net>\r\n"
    "Subject: Inner\r\n"
    "Content-Type: multipart/mixed; boundary=\"inner\"\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: multipart/alternative; boundary=\"inner-alt\"\r\n"
    "\r\n"
    "--inner-alt\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "Inner plain.\r\n"
    "--inner-alt\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<b>Inner</b>\r\n"
    "--inner-alt--\r\n"
    "--inner\r\n"
    "Content-Type: application/pdf\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "JVBERi0xLjQK\r\n"
    "--inner--\r\n"
    "\r\n"
    "--outer--\r\n"
    "Epilogue.\r\n";

std::string_view Header(std::string_view message, const MimePart& part) {
  return message.substr(part.header_offset, part.header_length);
}

std::string_view Body(std::string_view message, const MimePart& part) {
  return message.substr(part.body_offset, part.body_length);
}

// Maps null to "none" so that missing parts compare as ordinary text.
std::string TypeOf(const MimePart* part) {
  return part == nullptr ? "none" : part->type + "/" + part->subtype;
}

// Drops every CR, which yields the LF-only version of a message or an expected body.
std::string WithBareLf(std::string text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

struct NumberCase {
  const char* number;
  const char* type;
  const char* body;  // the payload Python's email package gives for the part; "" to skip
};

// Numbers start at 1 at each level, and "3.1" names the first part of the multipart inside the
// forwarded message. Empty numbers, zero, leading zeros, non-digits, empty components, a trailing
// blank and a value too large to read all resolve to null.
TEST(ParseMimeTreeTest, NestedPartsAndTheirPayloads) {
  const std::vector<NumberCase> cases = {
      {"1", "text/plain", "First part.\r\nSecond line."},
      {"2", "multipart/alternative", ""},
      {"2.1", "text/plain", "Plain version."},
      {"2.2", "text/html", "<p>HTML version.</p>"},
      {"3", "message/rfc822", ""},
      {"3.1", "multipart/alternative", ""},
      {"3.1.1", "text/plain", "Inner plain."},
      {"3.1.2", "text/html", "<b>Inner</b>"},
      {"3.2", "application/pdf", "JVBERi0xLjQK"},
      {"9", "none", ""},
      {"2.3", "none", ""},
      {"1.1", "none", ""},
      {"3.3", "none", ""},
      {"3.1.2.1", "none", ""},
      {"1.2.3.4.5.6.7.8.9", "none", ""},
      {"", "none", ""},
      {"0", "none", ""},
      {"a", "none", ""},
      {"01", "none", ""},
      {"1.", "none", ""},
      {".1", "none", ""},
      {"1..2", "none", ""},
      {"1 ", "none", ""},
      {"99999999999999999999", "none", ""},
  };
  // Bare LF line ends must give the same tree.
  for (const std::string& message : {kNested, WithBareLf(kNested)}) {
    const MimePart root = ParseMimeTree(message);
    EXPECT_EQ(TypeOf(&root), "multipart/mixed");
    ASSERT_EQ(root.children.size(), 3u);
    for (const NumberCase& row : cases) {
      const MimePart* part = FindMimePart(root, row.number);
      EXPECT_EQ(TypeOf(part), row.type) << row.number;
      // Bodies are compared only for rows that give one. A payload excludes the line break before
      // the next boundary line, and in the LF variant the expected text is stripped of CR too.
      if (part != nullptr && *row.body != '\0') {
        EXPECT_EQ(Body(message, *part), message == kNested ? row.body : WithBareLf(row.body)) << row.number;
      }
    }
  }

  const MimePart root = ParseMimeTree(kNested);
  // The root's header starts at offset 0 and includes the X-Mime-Parser line, while its body spans
  // everything from the preamble to the epilogue.
  EXPECT_EQ(root.header_offset, 0u);
  EXPECT_TRUE(Header(kNested, root).starts_with("X-Mime-Parser: "));
  EXPECT_TRUE(Header(kNested, root).ends_with("boundary=\"outer\"\r\n\r\n"));
  EXPECT_TRUE(Body(kNested, root).starts_with("This is a preamble.\r\n--outer\r\n"));
  EXPECT_TRUE(Body(kNested, root).ends_with("Epilogue.\r\n"));

  // The forwarded message: the part's own header, then the whole encapsulated message,
  // whose header and body are those of child 3's only child.
  const MimePart& forwarded = root.children[2];
  ASSERT_EQ(forwarded.children.size(), 1u);
  const MimePart& inner = forwarded.children[0];
  EXPECT_EQ(Header(kNested, forwarded),
            "Content-Type: message/rfc822\r\nContent-Description: forwarded\r\n\r\n");
  EXPECT_TRUE(Body(kNested, forwarded).starts_with("From: Carol"));
  EXPECT_TRUE(Body(kNested, forwarded).ends_with("--inner--\r\n"));
  // The encapsulated message's header begins where the forwarded part's body begins, and the two
  // bodies end at the same byte.
  EXPECT_EQ(inner.header_offset, forwarded.body_offset);
  EXPECT_EQ(inner.body_offset + inner.body_length, forwarded.body_offset + forwarded.body_length);
  EXPECT_TRUE(Header(kNested, inner).ends_with("boundary=\"inner\"\r\n\r\n"));
  EXPECT_EQ(TypeOf(&inner), "multipart/mixed");

  // The alternative part keeps the blank line after its closing boundary; the line break in
  // front of "--outer" belongs to that boundary line.
  EXPECT_TRUE(Body(kNested, root.children[1]).ends_with("--alt--\r\n"));
}

TEST(ParseMimeTreeTest, SinglePartMessages) {
  const std::string plain = "Subject: hi\r\n\r\nHello\r\n";
  // Without a Content-Type header the type defaults to text/plain, and "1" names the root itself
  // when there are no children.
  const MimePart root = ParseMimeTree(plain);
  EXPECT_EQ(TypeOf(&root), "text/plain");
  EXPECT_EQ(Header(plain, root), "Subject: hi\r\n\r\n");
  EXPECT_EQ(Body(plain, root), "Hello\r\n");
  EXPECT_EQ(FindMimePart(root, "1"), &root);
  EXPECT_EQ(FindMimePart(root, "2"), nullptr);
  EXPECT_EQ(FindMimePart(root, "1.1"), nullptr);

  // A message whose body is a message: "1" is that body, "1.1" the body of the message in it.
  const std::string bounce =
      "Content-Type: message/rfc822\r\n\r\nSubject: inner\r\nContent-Type: image/gif\r\n\r\nGIF89a";
  const MimePart outer = ParseMimeTree(bounce);
  ASSERT_EQ(outer.children.size(), 1u);
  EXPECT_EQ(FindMimePart(outer, "1"), &outer);
  EXPECT_EQ(FindMimePart(outer, "1.1"), &outer.children[0]);
  EXPECT_EQ(TypeOf(FindMimePart(outer, "1.1")), "image/gif");
  EXPECT_EQ(Body(bounce, outer.children[0]), "GIF89a");
  EXPECT_EQ(FindMimePart(outer, "1.2"), nullptr);
  EXPECT_EQ(FindMimePart(outer, "1.1.1"), nullptr);
}

struct BrokenCase {
  const char* label;
  std::string message;
  const char* type;
  std::size_t children;
  const char* body;
};

TEST(ParseMimeTreeTest, BrokenMessages) {
  const std::vector<BrokenCase> cases = {
      {"multipart without a boundary parameter",
       "Content-Type: multipart/mixed\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n", "text/plain", 0,
       "--b\r\n\r\nx\r\n--b--\r\n"},
      {"boundary that no line uses", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--c\r\n\r\nx\r\n",
       "text/plain", 0, "--c\r\n\r\nx\r\n"},
      {"only a closing boundary", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b--\r\n", "text/plain",
       0, "--b--\r\n"},
      {"no blank line: all header", "From: a@b\r\nContent-Type: text/html\r\nHello\r\n", "text/html", 0, ""},
      {"lines without a colon", "garbage line\r\nContent-Type: Text/HTML (comment); charset=x\r\n\r\nbody",
       "text/html", 0, "body"},
      {"type without a subtype", "Content-Type: image\r\n\r\nx", "text/plain", 0, "x"},
      {"unterminated last part", "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nunterminated\nlast",
       "multipart/mixed", 1, "--b\n\nunterminated\nlast"},
      {"boundary with trailing blanks and a longer look-alike",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b  \r\n\r\n--bb\r\n--b--\r\n", "multipart/mixed",
       1, "--b  \r\n\r\n--bb\r\n--b--\r\n"},
      {"empty part between two boundary lines",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n--b--\r\n", "multipart/mixed", 1,
       "--b\r\n--b--\r\n"},
      {"NUL and 8-bit bytes", "X-\0: y\r\nContent-Type: text/html\r\n\r\n\xff\0\x80"s, "text/html", 0,
       "\xff"},
  };
  for (const BrokenCase& row : cases) {
    const MimePart root = ParseMimeTree(row.message);
    EXPECT_EQ(TypeOf(&root), row.type) << row.label;
    EXPECT_EQ(root.children.size(), row.children) << row.label;
    // Only a prefix of the body the length of the expected text is compared, so the NUL row checks
    // just its first byte. Every root body must still end at the last byte of the message.
    EXPECT_EQ(Body(row.message, root).substr(0, std::string_view(row.body).size()), row.body) << row.label;
    EXPECT_EQ(root.body_offset + root.body_length, row.message.size()) << row.label;
  }

  // cases[6] is the unterminated last part, whose single child body runs to the end of the input.
  const std::string& unterminated = cases[6].message;
  const MimePart unterminated_root = ParseMimeTree(unterminated);
  ASSERT_EQ(unterminated_root.children.size(), 1u);
  EXPECT_EQ(Body(unterminated, unterminated_root.children[0]), "unterminated\nlast");

  const std::string empty_part = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n--b--\r\n";
  const MimePart root = ParseMimeTree(empty_part);
  ASSERT_EQ(root.children.size(), 1u);
  // An empty part between two adjacent boundary lines gets zero-length header and body ranges.
  EXPECT_EQ(root.children[0].header_length + root.children[0].body_length, 0u);
}

TEST(ParseMimeTreeTest, DigestPartsDefaultToMessages) {
  const std::string digest =
      "Content-Type: multipart/digest; boundary=d\r\n\r\n"
      "--d\r\n\r\nSubject: one\r\n\r\nfirst\r\n"
      "--d\r\nContent-Type: text/plain\r\n\r\nnote\r\n"
      "--d--\r\n";
  const MimePart root = ParseMimeTree(digest);
  // In a multipart/digest, a part with no Content-Type becomes message/rfc822 and gets its content
  // as a child, while a part with an explicit type keeps that type.
  EXPECT_EQ(TypeOf(FindMimePart(root, "1")), "message/rfc822");
  EXPECT_EQ(TypeOf(FindMimePart(root, "1.1")), "text/plain");
  EXPECT_EQ(Body(digest, *FindMimePart(root, "1.1")), "first");
  EXPECT_EQ(TypeOf(FindMimePart(root, "2")), "text/plain");
}

// Returns the number of nodes in the subtree, counting the root as depth 0, and records the
// deepest depth seen in `deepest`.
std::size_t CountParts(const MimePart& part, int depth, int& deepest) {
  deepest = std::max(deepest, depth);
  std::size_t count = 1;
  for (const MimePart& child : part.children) count += CountParts(child, depth + 1, deepest);
  return count;
}

TEST(ParseMimeTreeTest, HostileNestingAndPartCountsAreBounded) {
  // 500 nested multiparts, then 500 nested forwarded messages.
  std::string nested;
  for (int k = 0; k < 500; ++k)
    nested += "Content-Type: multipart/mixed; boundary=" + std::to_string(k) + "\r\n\r\n--" +
              std::to_string(k) + "\r\n";
  for (int k = 0; k < 500; ++k) nested += "Content-Type: message/rfc822\r\n\r\n";
  nested += "\r\nend";
  std::string many = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  // kMaxMimeParts + 100 parts, with no closing boundary line.
  for (std::size_t k = 0; k < kMaxMimeParts + 100; ++k) many += "--b\r\n\r\nx\r\n";

  const auto start = std::chrono::steady_clock::now();
  for (const std::string& message : {nested, many}) {
    const MimePart root = ParseMimeTree(message);
    int deepest = 0;
    // Neither hostile message may exceed the part or depth caps, and both parses together must
    // finish within ten seconds.
    EXPECT_LE(CountParts(root, 0, deepest), kMaxMimeParts);
    EXPECT_LE(deepest, kMaxMimeDepth);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  const MimePart root = ParseMimeTree(many);
  // The root counts toward the part cap, which leaves room for kMaxMimeParts - 1 children.
  EXPECT_EQ(root.children.size(), kMaxMimeParts - 1);
  // "1" followed by 63 ".1" components is a 64-level number, and a part must exist at that depth.
  std::string deep_number = "1";
  for (int k = 0; k < 63; ++k) deep_number += ".1";
  EXPECT_NE(FindMimePart(ParseMimeTree(nested), deep_number), nullptr);
}

}  // namespace
}  // namespace fm

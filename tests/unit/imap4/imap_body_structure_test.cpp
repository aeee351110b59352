/*
 * Checks the IMAP BODY and BODYSTRUCTURE strings produced from a parsed MIME tree, for plain,
 * encoded, multipart, nested and forwarded messages. Each message goes through ParseMimeTree and
 * then ImapBodyStructure with the extended form off and on. The tree is also written with
 * EncodeMimeTree and read back with DecodeMimeTree, given only the message size. The restored tree
 * must give the same extended structure. A second test finds a nested part with FindMimePart and
 * renders it alone.
 */
#include "imap4/imap_body_structure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/mime_tree.h"
#include "mime/mime_tree_record.h"

namespace fm {
namespace {

// The expected body counts only what follows the blank line: "Hi Bob,\r\n" is 9 bytes and "see
// you.\r\n" is 10, giving 19 bytes in 2 lines.
const std::string kPlain =
    "X-Mime-Parser: 80:19 ;alternative=\"0\";flags=\"00000\";\r\n"
    "From: Alice <alice@example.com>\r\n"
    "Subject: Hello\r\n"
    "\r\n"
    "Hi Bob,\r\n"
    "see you.\r\n";

// "Gr=FC=DFe\r\n" plus "bye" is 14 bytes in 2 lines, so the size counts encoded bytes and a last
// line without a break still counts. Of the parameters only charset appears in the expected
// output. The description's quotes and backslash come back escaped inside a quoted string.
const std::string kLatin1 =
    "From: x@y\r\n"
    "Content-Type: text/plain; charset=\"iso-8859-1\"; format=flowed\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "Content-ID: <c1@x>\r\n"
    "Content-Description: \"quoted\" \\ text\r\n"
    "\r\n"
    "Gr=FC=DFe\r\n"
    "bye";

// Both the RFC 2231 name and the encoded-word name are decoded to UTF-8. Because they then hold
// 8-bit bytes, they are sent as {n} literals. The Euro sign is 3 bytes and " rates.pdf" is 10,
// giving 13. The disposition "Attachment" is lower-cased. The preamble and epilogue belong to no
// part, and the CR LF before each boundary belongs to the boundary, so "Gruss" is 5 bytes.
const std::string kMixed =
    "From: a@b\r\n"
    "Content-Type: multipart/mixed; boundary=\"mix\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--mix\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "Body text\r\n"
    "--mix\r\n"
    "Content-Type: application/pdf; name*=UTF-8''%E2%82%AC%20rates.pdf\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename*=UTF-8''%E2%82%AC%20rates.pdf\r\n"
    "\r\n"
    "JVBERi0xLjQK\r\n"
    "--mix\r\n"
    "Content-Type: text/plain; name=\"=?ISO-8859-1?Q?M=FCller.txt?=\"\r\n"
    "Content-Disposition: Attachment;\r\n"
    "\tfilename=\"=?ISO-8859-1?Q?M=FCller.txt?=\"\r\n"
    "\r\n"
    "Gruss\r\n"
    "--mix--\r\n"
    "epilogue\r\n";

// Nested multiparts appear as nested lists. The image's disposition has no parameters and becomes
// ("inline" NIL).
const std::string kAlternative =
    "Content-Type: multipart/mixed; boundary=\"m\"\r\n"
    "\r\n"
    "--m\r\n"
    "Content-Type: multipart/alternative; boundary=\"a\"\r\n"
    "\r\n"
    "--a\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "Hi\r\n"
    "--a\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>Hi</p>\r\n"
    "--a--\r\n"
    "--m\r\n"
    "Content-Type: image/png\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-ID: <logo>\r\n"
    "Content-Disposition: inline\r\n"
    "\r\n"
    "iVBORw0K\r\n"
    "--m--\r\n";

// 254 bytes in 15 lines, the last without a line break (the one after it belongs to the
// closing boundary line).
const std::string kInner =
    "From: Carol <carol@example.net>\r\n"
    "To: dave@example.org\r\n"
    "Subject: Inner\r\n"
    "Date: Tue, 8 Dec 2026 10:00:00 +0000\r\n"
    "Message-ID: <inner@example.net>\r\n"
    "Content-Type: multipart/alternative; boundary=i\r\n"
    "\r\n"
    "--i\r\n"
    "\r\n"
    "one\r\n"
    "--i\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<i>two</i>\r\n"
    "--i--";

// The message/rfc822 part reports kInner's own size and line count, 254 and 15, followed by its
// envelope and its body structure. The CR LF before --f-- belongs to the closing boundary, so it
// is not counted in that size.
const std::string kForward =
    "From: a@b\r\n"
    "Content-Type: multipart/mixed; boundary=f\r\n"
    "\r\n"
    "--f\r\n"
    "\r\n"
    "See below.\r\n"
    "--f\r\n"
    "Content-Type: message/rfc822\r\n"
    "\r\n" +
    kInner + "\r\n--f--\r\n";

// body is the non-extended BODY form. body_structure adds the extension fields: multipart
// parameters, dispositions and the trailing NILs.
struct StructureCase {
  const char* label;
  std::string message;
  std::string body;
  std::string body_structure;
};

TEST(ImapBodyStructureTest, Table) {
  // kInner has no Sender or Reply-To, so the envelope repeats From for both.
  const std::string inner_envelope =
      R"(("Tue, 8 Dec 2026 10:00:00 +0000" "Inner" (("Carol" NIL "carol" "example.net")) )"
      R"((("Carol" NIL "carol" "example.net")) (("Carol" NIL "carol" "example.net")) )"
      R"(((NIL NIL "dave" "example.org")) NIL NIL NIL "<inner@example.net>"))";
  // The last rows cover edge cases. A multipart with no boundary is read as text/plain, and
  // "hello\r\n" is 7 bytes in 1 line. Without a blank line the whole text is header, so the size
  // is 0. An empty transfer encoding falls back to 7BIT, and a disposition with no type is dropped
  // to NIL. For multipart/signed, boundary comes first among the extension parameters and the
  // others follow in header order.
  const std::vector<StructureCase> cases = {
      {"plain text", kPlain, R"(("text" "plain" NIL NIL NIL "7BIT" 19 2))",
       R"(("text" "plain" NIL NIL NIL "7BIT" 19 2 NIL NIL NIL))"},
      {"latin-1 text with id and description", kLatin1,
       R"(("text" "plain" ("charset" "iso-8859-1") "<c1@x>" "\"quoted\" \\ text" "quoted-printable" 14 2))",
       R"(("text" "plain" ("charset" "iso-8859-1") "<c1@x>" "\"quoted\" \\ text" "quoted-printable" 14 2 )"
       R"(NIL NIL NIL))"},
      {"mixed with encoded file names", kMixed,
       "((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7BIT\" 9 1)"
       "(\"application\" \"pdf\" (\"name\" {13}\r\n\xe2\x82\xac rates.pdf) NIL NIL \"base64\" 12)"
       "(\"text\" \"plain\" (\"name\" {11}\r\nM\xc3\xbcller.txt) NIL NIL \"7BIT\" 5 1) \"mixed\")",
       "((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7BIT\" 9 1 NIL NIL NIL)"
       "(\"application\" \"pdf\" (\"name\" {13}\r\n\xe2\x82\xac rates.pdf) NIL NIL \"base64\" 12 NIL "
       "(\"attachment\" (\"filename\" {13}\r\n\xe2\x82\xac rates.pdf)) NIL)"
       "(\"text\" \"plain\" (\"name\" {11}\r\nM\xc3\xbcller.txt) NIL NIL \"7BIT\" 5 1 NIL "
       "(\"attachment\" (\"filename\" {11}\r\nM\xc3\xbcller.txt)) NIL) \"mixed\" (\"boundary\" \"mix\") NIL "
       "NIL)"},
      {"alternative inside mixed", kAlternative,
       R"(((("text" "plain" NIL NIL NIL "7BIT" 2 1)("text" "html" ("charset" "utf-8") NIL NIL "7BIT" 9 1) )"
       R"("alternative")("image" "png" NIL "<logo>" NIL "base64" 8) "mixed"))",
       R"(((("text" "plain" NIL NIL NIL "7BIT" 2 1 NIL NIL NIL))"
       R"(("text" "html" ("charset" "utf-8") NIL NIL "7BIT" 9 1 NIL NIL NIL) "alternative" ("boundary" "a") NIL NIL))"
       R"(("image" "png" NIL "<logo>" NIL "base64" 8 NIL ("inline" NIL) NIL) "mixed" ("boundary" "m") NIL NIL))"},
      {"forwarded message with a multipart body", kForward,
       R"((("text" "plain" NIL NIL NIL "7BIT" 10 1)("message" "rfc822" NIL NIL NIL "7BIT" 254 )" +
           inner_envelope +
           R"( (("text" "plain" NIL NIL NIL "7BIT" 3 1)("text" "html" NIL NIL NIL "7BIT" 10 1) "alternative") 15))"
           R"( "mixed"))",
       R"((("text" "plain" NIL NIL NIL "7BIT" 10 1 NIL NIL NIL)("message" "rfc822" NIL NIL NIL "7BIT" 254 )" +
           inner_envelope +
           R"( (("text" "plain" NIL NIL NIL "7BIT" 3 1 NIL NIL NIL)("text" "html" NIL NIL NIL "7BIT" 10 1 NIL NIL NIL))"
           R"( "alternative" ("boundary" "i") NIL NIL) 15 NIL NIL NIL) "mixed" ("boundary" "f") NIL NIL))"},
      {"multipart without a boundary", "Content-Type: multipart/mixed\r\n\r\nhello\r\n",
       R"(("text" "plain" NIL NIL NIL "7BIT" 7 1))",
       R"(("text" "plain" NIL NIL NIL "7BIT" 7 1 NIL NIL NIL))"},
      {"no blank line after the header", "From: a@b\r\nContent-Type: image/gif\r\nGIF89a",
       R"(("image" "gif" NIL NIL NIL "7BIT" 0))", R"(("image" "gif" NIL NIL NIL "7BIT" 0 NIL NIL NIL))"},
      {"disposition without a type, encoding left empty",
       "Content-Type: application/zip; name=a.zip\r\nContent-Transfer-Encoding:\r\n"
       "Content-Disposition: ; filename=b.zip\r\n\r\nPK",
       R"(("application" "zip" ("name" "a.zip") NIL NIL "7BIT" 2))",
       R"(("application" "zip" ("name" "a.zip") NIL NIL "7BIT" 2 NIL NIL NIL))"},
      {"multipart parameters clients use",
       "Content-Type: multipart/signed; protocol=\"application/pgp-signature\";\r\n micalg=pgp-sha256; "
       "boundary=s\r\n\r\n--s\r\n\r\nx\r\n--s--\r\n",
       R"((("text" "plain" NIL NIL NIL "7BIT" 1 1) "signed"))",
       R"((("text" "plain" NIL NIL NIL "7BIT" 1 1 NIL NIL NIL) "signed" )"
       R"(("boundary" "s" "protocol" "application/pgp-signature" "micalg" "pgp-sha256") NIL NIL))"},
  };
  for (const StructureCase& row : cases) {
    const MimePart root = ParseMimeTree(row.message);
    EXPECT_EQ(ImapBodyStructure(root, false), row.body) << row.label;
    EXPECT_EQ(ImapBodyStructure(root, true), row.body_structure) << row.label;
    // The tree as the folder's header cache gives it back, without the message.
    std::string record;
    // The round trip through the cache record must succeed for every row. The rendering from the
    // decoded tree is compared against the same extended string.
    EncodeMimeTree(root, record);
    MimePart cached;
    ASSERT_TRUE(DecodeMimeTree(record, row.message.size(), cached)) << row.label;
    EXPECT_EQ(ImapBodyStructure(cached, true), row.body_structure) << row.label;
  }
}

TEST(ImapBodyStructureTest, SubParts) {
  const MimePart root = ParseMimeTree(kForward);
  // Part 2.2 is the second part inside the forwarded message's alternative body, the HTML part.
  // Rendered alone, it matches its entry in the full structure.
  const MimePart* inner_html = FindMimePart(root, "2.2");
  ASSERT_NE(inner_html, nullptr);
  EXPECT_EQ(ImapBodyStructure(*inner_html, true), R"(("text" "html" NIL NIL NIL "7BIT" 10 1 NIL NIL NIL))");
}

}  // namespace
}  // namespace fm

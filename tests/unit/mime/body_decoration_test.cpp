/*
 * Tests DecorateBody, which adds header and footer texts to the readable body of a message in
 * place. The four BodyDecoration texts are plain-text header, plain-text footer, HTML header and
 * HTML footer. The code finds the first inline text part, following multipart/alternative into
 * both its plain and HTML parts. It decodes the transfer encoding, changes the charset to UTF-8
 * where needed, inserts the texts and encodes again. It returns true only when it changed the
 * message; on false the message is left byte for byte as it was, including for malformed or
 * hostile input.
 */
#include "mime/body_decoration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "mime/header_fields.h"
#include "mime/mime_codecs.h"
#include "mime/mime_structure.h"
#include "mime/stored_header.h"

namespace fm {
namespace {

// Only the plain-text texts are set, and the footer uses a bare line break, which comes out as CR
// LF.
const BodyDecoration kPlainTexts = {"Hello from us", "-- \nSent via Ferrymail", "", ""};
const BodyDecoration kHtmlTexts = {"", "", "<p>top</p>", "<p>bottom</p>"};
// Footers only, one per format, so multipart tests can see which part got which.
const BodyDecoration kAllTexts = {"", "-- \r\nfooter", "", "<p>footer</p>"};

// The body of a one-part message as the reader gets it.
std::string DecodedBody(std::string_view message) {
  // The header block is cut off and the rest is decoded with the message's own transfer encoding.
  return DecodeTransferEncoding(message.substr(HeaderBlockSize(message)),
                                HeaderValue(message, "Content-Transfer-Encoding"));
}

struct PlainCase {
  std::string name;
  BodyDecoration decoration;
  std::string body;
  std::string expected;
};

TEST(BodyDecorationTest, PlainTextGetsHeaderAndFooterOnLinesOfTheirOwn) {
  const BodyDecoration footer_only = {"", "Bye", "", ""};
  const BodyDecoration header_only = {"Note:\n", "", "", ""};
  // The header goes on its own line before the body and the footer on its own line after it; a
  // missing final break is added. A trailing empty line stays last, after the footer. A header
  // text that already ends its line gets no extra break.
  const std::vector<PlainCase> cases = {
      {"ends_with_break", kPlainTexts, "Hi Bob\r\n", "Hello from us\r\nHi Bob\r\n-- \r\nSent via Ferrymail\r\n"},
      {"no_final_break", kPlainTexts, "Hi Bob", "Hello from us\r\nHi Bob\r\n-- \r\nSent via Ferrymail\r\n"},
      {"blank_line_at_end", kPlainTexts, "Hi\r\n\r\n", "Hello from us\r\nHi\r\n-- \r\nSent via Ferrymail\r\n\r\n"},
      {"empty_body", kPlainTexts, "", "Hello from us\r\n-- \r\nSent via Ferrymail\r\n"},
      {"footer_only", footer_only, "a\r\nb\r\n", "a\r\nb\r\nBye\r\n"},
      {"header_ending_its_line", header_only, "a\r\n", "Note:\r\na\r\n"},
  };
  const std::string header = "From: a@example.com\r\nSubject: hi\r\n\r\n";
  for (const auto& c : cases) {
    std::string message = header + c.body;
    EXPECT_TRUE(DecorateBody(message, c.decoration)) << c.name;
    EXPECT_EQ(message, header + c.expected) << c.name;
  }
}

struct EncodedCase {
  std::string name;
  std::string header;
  std::string body;
  std::string decoded;  // the body after decorating, decoded again
};

TEST(BodyDecorationTest, EncodedPartsAreDecodedDecoratedAndEncodedAgain) {
  const std::string long_line(200, 'x');
  const std::vector<EncodedCase> cases = {
      {"quoted_printable", "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n",
       "Gr=C3=BC=C3=9Fe=\r\n aus Bern\r\n",
       "Hello from us\r\nGr\xC3\xBC\xC3\x9F" "e aus Bern\r\n-- \r\nSent via Ferrymail\r\n"},
      {"base64", "Content-Type: text/plain\r\nContent-Transfer-Encoding: Base64\r\n", "SGVsbG8gV29ybGQNCg==\r\n",
       "Hello from us\r\nHello World\r\n-- \r\nSent via Ferrymail\r\n"},
      {"base64_long", "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n",
       EncodeBase64(long_line) + "\r\n", "Hello from us\r\n" + long_line + "\r\n-- \r\nSent via Ferrymail"},
  };
  for (const auto& c : cases) {
    std::string message = c.header + "\r\n" + c.body;
    ASSERT_TRUE(DecorateBody(message, kPlainTexts)) << c.name;
    // The header is compared byte for byte, so the encoding labels must keep their original
    // spelling, such as "Base64".
    EXPECT_EQ(message.substr(0, c.header.size()), c.header) << c.name;  // same labels
    EXPECT_EQ(DecodedBody(message), c.decoded) << c.name;
    EXPECT_TRUE(message.ends_with("\r\n")) << c.name;
    const std::string_view body = std::string_view(message).substr(c.header.size() + 2);
    // Every line of the re-encoded body must end in CR LF and fit kMimeLineLength; next+2 steps
    // over the CR LF.
    for (std::size_t line = 0, next = 0; line < body.size(); line = next + 2) {
      next = body.find("\r\n", line);
      ASSERT_NE(next, std::string_view::npos) << c.name;
      EXPECT_LE(next - line, kMimeLineLength) << c.name;
    }
  }
}

struct CharsetCase {
  std::string name;
  BodyDecoration decoration;
  std::string header;
  std::string body;
  std::string type;      // Content-Type afterwards
  std::string encoding;  // Content-Transfer-Encoding afterwards
  std::string decoded;
};

TEST(BodyDecorationTest, BodyIsBroughtToUtf8WhenTheTextsNeedIt) {
  const BodyDecoration umlaut = {"", "Gr\xC3\xBC\xC3\x9F" "e", "", ""};
  const BodyDecoration ascii = {"", "Bye", "", ""};
  // A Latin-1 body is converted and relabelled utf-8 even with an ASCII footer, keeping other
  // parameters and folding. charset* takes precedence over charset, and both become one
  // charset=utf-8. An ASCII or unlabelled body becomes utf-8 quoted-printable only when a text
  // holds non-ASCII bytes. A UTF-8 body keeps its label and encoding, and an ASCII body with an
  // ASCII footer is left unlabelled.
  const std::vector<CharsetCase> cases = {
      {"latin1_8bit", umlaut, "Content-Type: text/plain; charset=iso-8859-1; format=flowed\r\n"
       "Content-Transfer-Encoding: 8bit\r\n", "caf\xE9\r\n",
       "text/plain; charset=utf-8; format=flowed", "8bit", "caf\xC3\xA9\r\nGr\xC3\xBC\xC3\x9F" "e\r\n"},
      {"latin1_qp_ascii_footer", ascii, "Content-Type: text/plain;\r\n\tcharset=\"ISO-8859-1\"\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n", "caf=E9\r\n",
       "text/plain;\r\n\tcharset=utf-8", "quoted-printable", "caf\xC3\xA9\r\nBye\r\n"},
      {"rfc2231_charset", ascii, "Content-Type: text/plain; charset*=us-ascii'en'iso-8859-1; charset=us-ascii\r\n",
       "\xE9\r\n",
       "text/plain; charset=utf-8", "quoted-printable", "\xC3\xA9\r\nBye\r\n"},
      {"ascii_gets_utf8_footer", umlaut, "Content-Type: text/plain; charset=us-ascii\r\n", "hi\r\n",
       "text/plain; charset=utf-8", "quoted-printable", "hi\r\nGr\xC3\xBC\xC3\x9F" "e\r\n"},
      {"unlabelled_gets_utf8_footer", umlaut, "Subject: x\r\n", "hi\r\n", "text/plain; charset=utf-8",
       "quoted-printable", "hi\r\nGr\xC3\xBC\xC3\x9F" "e\r\n"},
      {"utf8_stays", umlaut, "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: base64\r\n",
       "aGk=\r\n", "text/plain; charset=UTF-8", "base64", "hi\r\nGr\xC3\xBC\xC3\x9F" "e"},
      {"ascii_stays", ascii, "Content-Type: text/plain; charset=us-ascii\r\n", "hi\r\n",
       "text/plain; charset=us-ascii", "", "hi\r\nBye\r\n"},
  };
  for (const auto& c : cases) {
    std::string message = c.header + "\r\n" + c.body;
    ASSERT_TRUE(DecorateBody(message, c.decoration)) << c.name;
    EXPECT_EQ(HeaderValue(message, "Content-Type"), c.type) << c.name;
    EXPECT_EQ(HeaderValue(message, "Content-Transfer-Encoding"), c.encoding) << c.name;
    EXPECT_EQ(DecodedBody(message), c.decoded) << c.name;
    // Every other field stays as it was.
    std::string before = c.header + "\r\n";
    std::string after = message.substr(0, HeaderBlockSize(message));
    for (std::string_view name : {"Content-Type", "Content-Transfer-Encoding"}) {
      RemoveHeader(name, before, true);
      RemoveHeader(name, after, true);
    }
    EXPECT_EQ(after, before) << c.name;
  }
}

struct HtmlCase {
  std::string name;
  std::string html;
  std::string expected;
};

TEST(BodyDecorationTest, HtmlTextsGoInsideTheBodyTags) {
  // The top text goes right after the opening body tag and the bottom text right before the last
  // closing one, in any case and with attributes. Without body tags, or with look-alikes such as
  // bodyx, the texts wrap the whole body before its final break.
  const std::vector<HtmlCase> cases = {
      {"no_tags", "<p>x</p>\r\n", "<p>top</p><p>x</p><p>bottom</p>\r\n"},
      {"tags", "<html><body>\r\n<p>x</p>\r\n</body></html>\r\n",
       "<html><body><p>top</p>\r\n<p>x</p>\r\n<p>bottom</p></body></html>\r\n"},
      {"upper_case_with_attributes", "<BODY BGCOLOR=white>x</BODY >\r\n",
       "<BODY BGCOLOR=white><p>top</p>x<p>bottom</p></BODY >\r\n"},
      {"last_closing_tag", "<body>a<blockquote></body></blockquote></body>\r\n",
       "<body><p>top</p>a<blockquote></body></blockquote><p>bottom</p></body>\r\n"},
      {"other_tags_alike", "<bodyx>a</bodyx>\r\n", "<p>top</p><bodyx>a</bodyx><p>bottom</p>\r\n"},
  };
  const std::string header = "Content-Type: text/html; charset=utf-8\r\n\r\n";
  for (const auto& c : cases) {
    std::string message = header + c.html;
    EXPECT_TRUE(DecorateBody(message, kHtmlTexts)) << c.name;
    EXPECT_EQ(message, header + c.expected) << c.name;
  }
}

TEST(BodyDecorationTest, AlternativeGetsEachTextInItsOwnPartAndKeepsEveryOtherByte) {
  const std::string head =
      "From: a@example.com\r\n"
      "Content-Type: multipart/alternative; boundary=\"b1\"\r\n"
      "\r\n"
      "preamble\r\n"
      "--b1\r\n"
      "Content-Type: text/plain; charset=us-ascii\r\n"
      "\r\n"
      "hello\r\n";
  const std::string middle =
      "--b1\r\n"
      "Content-Type: text/html\r\n"
      "\r\n"
      "<html><Body class=\"x\"><p>hello</p>";
  const std::string tail =
      "</BODY></html>\r\n"
      "--b1--\r\n"
      "epilogue\r\n";
  std::string message = head + middle + tail;
  ASSERT_TRUE(DecorateBody(message, kAllTexts));
  // The plain footer goes into the plain part and the HTML footer into the HTML part; the
  // preamble, boundaries and epilogue stay exactly as they were.
  EXPECT_EQ(message, head + "-- \r\nfooter\r\n" + middle + "<p>footer</p>" + tail);
}

TEST(BodyDecorationTest, AttachmentsAndAttachedMessagesAreLeftAlone) {
  const std::string untouched =
      "--mix\r\n"
      "Content-Type: text/plain; name=\"notes.txt\"\r\n"
      "\r\n"
      "notes\r\n"
      "--mix\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Disposition: attachment\r\n"
      "\r\n"
      "attached\r\n"
      "--mix\r\n"
      "Content-Type: text/html\r\n"
      "Content-Disposition: inline; filename*=utf-8''page.html\r\n"
      "\r\n"
      "<p>page</p>\r\n"
      "--mix\r\n"
      "Content-Type: message/rfc822\r\n"
      "\r\n"
      "Subject: inner\r\n"
      "\r\n"
      "inner text\r\n"
      "--mix\r\n"
      "Content-Type: multipart/digest; boundary=dig\r\n"
      "\r\n"
      "--dig\r\n"
      "\r\n"
      "Subject: member\r\n"
      "\r\n"
      "member text\r\n"
      "--dig--\r\n"
      "\r\n"
      "--mix\r\n"
      "Content-Type: multipart/signed; boundary=sig; protocol=\"application/pgp-signature\"\r\n"
      "\r\n"
      "--sig\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n"
      "signed text\r\n"
      "--sig\r\n"
      "Content-Type: application/pgp-signature\r\n"
      "\r\n"
      "SIG\r\n"
      "--sig--\r\n"
      "--mix--\r\n";
  const std::string head =
      "Content-Type: multipart/mixed; boundary=mix\r\n"
      "\r\n"
      "--mix\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Disposition: inline\r\n"
      "\r\n"
      "body text\r\n";
  std::string message = head + untouched;
  ASSERT_TRUE(DecorateBody(message, kAllTexts));
  // Only the first inline text part is decorated. Parts with a name or filename, an attachment
  // disposition, attached messages, digests and signed content are left unchanged.
  EXPECT_EQ(message, head + "-- \r\nfooter\r\n" + untouched);
}

struct UnchangedCase {
  std::string name;
  BodyDecoration decoration;
  std::string message;
};

TEST(BodyDecorationTest, MessagesWithNothingToDecorateStayAsTheyAre) {
  // Each case returns false and leaves the message as it was: parts without text, empty texts,
  // HTML texts for plain text, undecodable or unsupported encodings, unknown charsets, signed or
  // attached messages, bare LF line ends, and a header without an end.
  const std::vector<UnchangedCase> cases = {
      {"image_only", kAllTexts, "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n"},
      {"images_in_mixed", kAllTexts,
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: image/gif\r\n\r\nGIF\r\n--b--\r\n"},
      {"empty_decoration", {}, "Subject: x\r\n\r\nhello\r\n"},
      {"html_texts_for_plain_text", kHtmlTexts, "Subject: x\r\n\r\nhello\r\n"},
      {"bad_base64", kAllTexts, "Content-Transfer-Encoding: base64\r\n\r\naGk=!!\r\n"},
      {"uuencode", kAllTexts, "Content-Transfer-Encoding: x-uuencode\r\n\r\nbegin 644 a\r\nend\r\n"},
      {"unknown_charset", kAllTexts, "Content-Type: text/plain; charset=x-klingon\r\n\r\nhello\r\n"},
      {"signed", kAllTexts,
       "Content-Type: multipart/signed; boundary=b\r\n\r\n--b\r\n\r\ntext\r\n--b\r\n"
       "Content-Type: application/pgp-signature\r\n\r\nSIG\r\n--b--\r\n"},
      {"attached_message", kAllTexts, "Content-Type: message/rfc822\r\n\r\nSubject: in\r\n\r\ntext\r\n"},
      {"bare_lf", kAllTexts, "Subject: x\n\nhello\n"},
      {"no_end_of_header", kAllTexts, "Subject: x\r\n"},
  };
  for (const auto& c : cases) {
    std::string message = c.message;
    EXPECT_FALSE(DecorateBody(message, c.decoration)) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

TEST(BodyDecorationTest, MalformedMultipartsAreRefused) {
  const std::string text_part = "--b\r\nContent-Type: text/plain\r\n\r\ntext\r\n";
  const std::string type = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  // Any fault in the multipart structure, or a text that would hold a boundary line, makes the
  // whole call fail rather than decorate part of the message.
  const std::vector<UnchangedCase> cases = {
      {"never_closed", kAllTexts, type + text_part},
      {"no_boundary_parameter", kAllTexts, "Content-Type: multipart/mixed\r\n\r\n" + text_part + "--b--\r\n"},
      {"no_boundary_line", kAllTexts, type + "text\r\n"},
      {"boundary_too_long", kAllTexts,
       "Content-Type: multipart/mixed; boundary=" + std::string(kMaxMimeBoundary + 1, 'b') + "\r\n\r\n"},
      {"inner_never_closed", kAllTexts,
       type + "--b\r\nContent-Type: multipart/alternative; boundary=c\r\n\r\n--c\r\n\r\ntext\r\n--b--\r\n"},
      {"footer_holding_the_boundary", {"", "--b\r\ntrap", "", ""}, type + text_part + "--b--\r\n"},
      {"text_holding_a_longer_boundary", kAllTexts, type + text_part + "--bb\r\n--b--\r\n"},
  };
  for (const auto& c : cases) {
    std::string message = c.message;
    EXPECT_FALSE(DecorateBody(message, c.decoration)) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

// `depth` multiparts, each the only part of the one around it; with `closed`, each has
// its closing boundary line.
std::string NestedMultiparts(int depth, bool closed) {
  std::string message;
  for (int i = 0; i < depth; ++i) {
    std::string boundary("b");
    boundary += std::to_string(i);
    message.append("Content-Type: multipart/mixed; boundary=").append(boundary).append("\r\n\r\n--");
    message.append(boundary).append("\r\n");
  }
  message.append("\r\nbottom\r\n");
  for (int i = depth - 1; closed && i >= 0; --i) message.append("--b").append(std::to_string(i)).append("--\r\n");
  return message;
}

struct HostileCase {
  std::string name;
  std::string message;
  std::string expected;  // the message itself when nothing may change
};

// `message` with the footer of kAllTexts after the first `line`.
std::string FooterAfter(std::string message, std::string_view line) {
  // The footer is inserted after the first occurrence of line, which must be in the message.
  message.insert(message.find(line) + line.size(), "-- \r\nfooter\r\n");
  return message;
}

TEST(BodyDecorationTest, HostileInputIsHandledQuickly) {
  std::string closed_nest = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  // Each level reuses boundary b, so the nesting has no usable closing lines.
  for (int i = 0; i < 10000; ++i) closed_nest += "--b\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
  std::string many_parts = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  // The loop runs kMaxMimeParts+1 times, one part over the limit.
  for (std::size_t i = 0; i <= kMaxMimeParts; ++i) many_parts += "--b\r\n\r\nx\r\n";
  many_parts += "--b--\r\n";
  const std::string within_bounds = NestedMultiparts(kMaxMimeDepth, true);
  // 20 << 20 is 20,971,520 bytes: one body line that still gets a footer, with the missing final
  // break added first.
  const std::string huge_line = "Subject: x\r\n\r\n" + std::string(20 << 20, 'a');
  const std::string huge_header = "Subject: " + std::string(20 << 20, 'a');
  // The length is given because the text holds a NUL, which would end a C string; the NUL stays in
  // the body.
  const std::string nul_bytes("Subject: x\r\n\r\na\0b\r\n", 19);
  const std::vector<HostileCase> cases = {
      {"nested_closed", NestedMultiparts(10000, true), NestedMultiparts(10000, true)},
      {"nested_unclosed", NestedMultiparts(10000, false), NestedMultiparts(10000, false)},
      {"nested_within_bounds", within_bounds, FooterAfter(within_bounds, "bottom\r\n")},
      {"nested_same_boundary", closed_nest, closed_nest},
      {"too_many_parts", many_parts, many_parts},
      {"huge_line", huge_line, huge_line + "\r\n-- \r\nfooter\r\n"},
      {"huge_header_line", huge_header, huge_header},
      {"nul_bytes", nul_bytes, nul_bytes + "-- \r\nfooter\r\n"},
  };
  for (const auto& c : cases) {
    std::string message = c.message;
    const auto started = std::chrono::steady_clock::now();
    // A change is expected exactly when the expected text differs from the input, so the return
    // value is checked against that.
    EXPECT_EQ(DecorateBody(message, kAllTexts), c.expected != c.message) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.name;
    EXPECT_TRUE(message == c.expected) << c.name;  // EXPECT_EQ would print megabytes
  }
}

// Empty is true only when all four texts are empty; one set text makes it false.
TEST(BodyDecorationTest, EmptyMeansNoText) {
  EXPECT_TRUE(BodyDecoration{}.Empty());
  EXPECT_FALSE(kPlainTexts.Empty());
  EXPECT_FALSE(kHtmlTexts.Empty());
}

}  // namespace
}  // namespace fm

/*
 * Pins down HtmlToText. When a body tag is present, everything before it is skipped. A few exact
 * tag names become CR LF line breaks, and a small set of named and numeric entities is decoded.
 * All other text passes through byte for byte, and an unterminated tag ends the output.
 */
#include "mime/html_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fm {
namespace {

struct HtmlCase {
  const char* label;
  std::string html;
  std::string text;
};

// Tag names must match exactly to break a line. Numeric references to 0 or past the Unicode range,
// and entities without a semicolon, stay as written.
TEST(HtmlToTextTest, Table) {
  const std::vector<HtmlCase> cases = {
      {"head skipped, br breaks",
       "<html><head><title>T</title><style>p{}</style></head><body>Hello<br>World</body></html>",
       "Hello\r\nWorld"},
      {"body in capitals, paragraph and div ends", "<BODY bgcolor=x><P>One</P><DIV>Two</DIV>", "One\r\nTwo\r\n"},
      {"no body tag: whole text", "a &amp; b&nbsp;c", "a & b c"},
      {"table rows", "<table><tr><td>1</td></tr><TR class=x><td>2</td></tr></table>", "\r\n1\r\n\r\n2\r\n"},
      {"self-closing br", "<br/>x<BR />y", "\r\nx\r\ny"},
      {"similar names are not line ends", "</pre>x<track>y<bro>z</divx>w", "xyzw"},
      {"unterminated tag ends the text", "text <unclosed", "text "},
      {"unterminated body tag", "<body", ""},
      {"more entities", "&lt;tag&gt; &quot;q&quot; &apos;s &NBSP;", "<tag> \"q\" 's  "},
      {"numeric entities", "&#65;&#x42;&#x20AC;", "AB\xE2\x82\xAC"},
      {"not entities", "AT&T &unknown; & &#; &#xZZ; &#0; &#1114112;", "AT&T &unknown; & &#; &#xZZ; &#0; &#1114112;"},
      {"entity without semicolon", "&amp", "&amp"},
      {"empty", "", ""},
      {"text kept byte for byte", "caf\xC3\xA9\r\n\tline", "caf\xC3\xA9\r\n\tline"},
  };
  for (const HtmlCase& row : cases) EXPECT_EQ(HtmlToText(row.html), row.text) << row.label;
}

// Two million brackets or ampersands must be handled in linear time. The first bracket opens an
// unterminated tag, so the text ends empty, while the undecodable ampersands pass through
// unchanged.
TEST(HtmlToTextTest, ManyOpenBracketsStayLinear) {
  std::string html = "<body>" + std::string(2'000'000, '<');
  EXPECT_EQ(HtmlToText(html), "");
  html = std::string(2'000'000, '&') + "x";
  EXPECT_EQ(HtmlToText(html), html);
}

}  // namespace
}  // namespace fm

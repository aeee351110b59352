#pragma once
// A plain-text rendering of an HTML message body, for previews, filters and clients that
// only show text. It is deliberately simple: line structure comes from the few tags that
// end a line, everything else between "<" and ">" is dropped.

#include <string>
#include <string_view>

namespace fm {

// Converts `html` to text: reading starts at the first "<body" (any case) when there is
// one, so the head with its title and styles is skipped; the tags <br>, </div>, </p>, <tr>
// and </tr> (names in any case, with any attributes) become CR LF; every other tag is
// dropped, and an unterminated "<" ends the text. The entities &nbsp; (a space), &amp;,
// &lt;, &gt;, &quot;, &apos; and the numeric forms &#NNN; and &#xHH; (written as UTF-8)
// are decoded; any other "&" is kept as written. Runs in time linear in the input.
std::string HtmlToText(std::string_view html);

}  // namespace fm

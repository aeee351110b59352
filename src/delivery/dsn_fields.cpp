/*
 * Reads delivery-report data out of header text: NOTIFY per recipient, the ENVID, and the remote
 * server named in a failure text. EsmtpParameter does the keyword search for both NotifyOf and
 * EnvelopeIdOf, and DecodeXtext undoes ENVID escapes. The functions keep no state and may be
 * called in any order.
 */
#include "delivery/dsn_fields.h"

#include "core/text_util.h"
#include "mime/header_fields.h"
#include "platform/hex.h"

namespace fm {
namespace {

constexpr std::string_view kItemSeparators = " \t\r\n";
constexpr std::string_view kMtaMark = "MTA=\"";

std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return upper;
}

// RFC 3461 xtext: "+" and two upper-case hex digits stand for one byte. A "+" that is not
// followed by two hex digits is kept as it is rather than refusing the whole value.
std::string DecodeXtext(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    // `at + 2 < size` requires both digits to be present, and a negative HexDigitValue fails the
    // test. "a+2Bb" decodes to "a+b", while "x+4" stays as "x+4".
    if (text[at] == '+' && at + 2 < text.size() && platform::HexDigitValue(text[at + 1]) >= 0 &&
        platform::HexDigitValue(text[at + 2]) >= 0) {
      out.push_back(static_cast<char>(platform::HexDigitValue(text[at + 1]) * 16 +
                                      platform::HexDigitValue(text[at + 2])));
      at += 2;
      continue;
    }
    out.push_back(text[at]);
  }
  return out;
}

}  // namespace

std::optional<std::string> EsmtpParameter(std::string_view parameters, std::string_view name) {
  while (!parameters.empty()) {
    // Blanks, tabs, CR and LF all separate items. Each item runs to the next separator or to the
    // end of the text.
    const std::size_t start = parameters.find_first_not_of(kItemSeparators);
    if (start == std::string_view::npos) break;
    parameters.remove_prefix(start);
    const std::size_t end = parameters.find_first_of(kItemSeparators);
    const std::string_view item = parameters.substr(0, end);
    // When the last item is taken, the rest becomes empty and the loop ends.
    parameters = end == std::string_view::npos ? std::string_view() : parameters.substr(end);
    const std::size_t equals = item.find('=');
    // The first matching item wins. A keyword with no '=' never matches, so "RET=HDRS
    // NOTIFY=never" searched for "notify" gives "never".
    if (equals != std::string_view::npos && EqualsIgnoreCase(item.substr(0, equals), name))
      return std::string(item.substr(equals + 1));
  }
  return std::nullopt;
}

std::optional<std::string> NotifyOf(std::string_view header, std::string_view recipient) {
  std::optional<std::string> notify;
  AnyHeader(header, "X-FMS-NOTIFY", [&](std::string_view value) {
    if (value.size() <= recipient.size() || value[recipient.size()] != ';' ||
        !StartsWithIgnoreCase(value, recipient))
      return false;
    if (auto found = EsmtpParameter(value.substr(recipient.size() + 1), "NOTIFY"))
      notify = UpperAscii(*found);
    return true;
  });
  return notify;
}

std::string EnvelopeIdOf(std::string_view header) {
  const auto envid = EsmtpParameter(HeaderValue(header, "X-FMS-ENVID"), "ENVID");
  if (!envid) return {};
  std::string decoded = DecodeXtext(*envid);
  // This filter runs after decoding, so bytes written as "+0D" or "+00" are removed as well.
  std::erase_if(decoded, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  return decoded;
}

FailureText SplitFailureText(std::string_view text) {
  FailureText out;
  if (text.starts_with(kMtaMark)) {
    const std::size_t close = text.find('"', kMtaMark.size());
    // The prefix is split off only when its quote closes and ';' follows at once.
    // `'MTA="mx.example";  550 no'` gives "mx.example" and "550 no"; otherwise the whole text
    // becomes the reason.
    if (close != std::string_view::npos && text.substr(close + 1).starts_with(";")) {
      out.remote_mta = std::string(text.substr(kMtaMark.size(), close - kMtaMark.size()));
      text.remove_prefix(close + 2);
    }
  }
  out.reason = Trim(text, " \t\r\n");
  return out;
}

}  // namespace fm

#include "mime/mime_codecs.h"

#include <array>
#include <cstdint>

#include "core/text_util.h"
#include "platform/hex.h"

namespace fm {
namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// Soft-broken quoted-printable lines hold at most this many characters before the "=".
constexpr std::size_t kQpContentWidth = kMimeLineLength - 1;

// The value of each base64 character, -1 for bytes outside the alphabet: one load per
// character, since attachments of many megabytes are decoded at the end of DATA.
constexpr std::array<std::int8_t, 256> MakeBase64Values() {
  std::array<std::int8_t, 256> values{};
  for (auto& value : values) value = -1;
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i)
    values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}
constexpr std::array<std::int8_t, 256> kBase64Values = MakeBase64Values();

bool IsBase64Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A byte the quoted-printable encoder may write as it is (blanks are decided by context).
bool IsQpLiteral(unsigned char c) { return c >= 33 && c <= 126 && c != '='; }

// Builds the escaped or literal form of one byte, given whether a line break or the end
// of input follows it (a blank there would be stripped by transports).
std::string QpToken(unsigned char c, bool before_break) {
  const bool blank = c == ' ' || c == '\t';
  if (IsQpLiteral(c) || (blank && !before_break)) return std::string(1, static_cast<char>(c));
  std::string token = "=";
  token += kHexDigits[c >> 4];
  token += kHexDigits[c & 0x0F];
  return token;
}

int UuValue(char c) { return (static_cast<unsigned char>(c) - 0x20) & 0x3F; }

// Splits off the next line (without its LF or CR LF) and advances `pos`.
std::string_view NextLine(std::string_view text, std::size_t& pos) {
  const std::size_t end = text.find('\n', pos);
  std::string_view line =
      text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  pos = end == std::string_view::npos ? text.size() : end + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// "begin", a blank, octal mode digits, a blank and a name.
bool IsUuBeginLine(std::string_view line) {
  if (line.substr(0, 6) != "begin ") return false;
  std::size_t i = 6;
  const std::size_t digits_start = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '7') ++i;
  return i > digits_start && i < line.size() && line[i] == ' ';
}

}  // namespace

std::string EncodeBase64(std::string_view bytes, std::size_t line_length) {
  std::string out;
  const std::size_t encoded = (bytes.size() + 2) / 3 * 4;
  out.reserve(encoded + (line_length ? encoded / line_length * 2 : 0));
  std::size_t column = 0;
  auto put = [&](char c) {
    if (line_length && column == line_length) {
      out += "\r\n";
      column = 0;
    }
    out += c;
    ++column;
  };
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (n > 1) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (n > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    put(kBase64Alphabet[(group >> 18) & 0x3F]);
    put(kBase64Alphabet[(group >> 12) & 0x3F]);
    put(n > 1 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=');
    put(n > 2 ? kBase64Alphabet[group & 0x3F] : '=');
  }
  return out;
}

bool DecodeBase64(std::string_view text, std::string& out) {
  // Written through a pointer into room made up front: appending byte by byte costs a
  // capacity check per byte.
  out.resize(text.size() / 4 * 3 + 3);
  char* put = out.data();
  bool clean = true;
  uint32_t group = 0;
  int count = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    const int value = kBase64Values[static_cast<unsigned char>(c)];
    if (value < 0) {
      if (c == '=') break;
      if (!IsBase64Blank(c)) clean = false;
      continue;
    }
    group = (group << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      *put++ = static_cast<char>((group >> 16) & 0xFF);
      *put++ = static_cast<char>((group >> 8) & 0xFF);
      *put++ = static_cast<char>(group & 0xFF);
      group = 0;
      count = 0;
    }
  }
  if (count == 2) {
    *put++ = static_cast<char>((group >> 4) & 0xFF);
  } else if (count == 3) {
    *put++ = static_cast<char>((group >> 10) & 0xFF);
    *put++ = static_cast<char>((group >> 2) & 0xFF);
  } else if (count == 1) {
    clean = false;
  }
  out.resize(static_cast<std::size_t>(put - out.data()));
  // Only more padding and blanks may follow the first "=".
  for (; i < text.size(); ++i)
    if (text[i] != '=' && !IsBase64Blank(text[i])) clean = false;
  return clean;
}

std::string EncodeQuotedPrintable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  std::size_t column = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      out += "\r\n";
      column = 0;
      ++i;
      continue;
    }
    const bool before_break =
        i + 1 == bytes.size() || (bytes[i + 1] == '\r' && i + 2 < bytes.size() && bytes[i + 2] == '\n');
    const std::string token = QpToken(static_cast<unsigned char>(bytes[i]), before_break);
    // The last token of a hard line may use the whole width, as no "=" has to follow it.
    const std::size_t limit = before_break ? kMimeLineLength : kQpContentWidth;
    if (column + token.size() > limit) {
      out += "=\r\n";
      column = 0;
    }
    out += token;
    column += token.size();
  }
  return out;
}

std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '=') {
      out += c;
      continue;
    }
    if (i + 2 < text.size() && platform::HexDigitValue(text[i + 1]) >= 0 && platform::HexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(platform::HexDigitValue(text[i + 1]) * 16 + platform::HexDigitValue(text[i + 2]));
      i += 2;
      continue;
    }
    // Soft break: "=", perhaps blanks a transport added, then the line end.
    std::size_t j = i + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    if (j < text.size() && text[j] == '\n') {
      i = j;
      continue;
    }
    if (j + 1 < text.size() && text[j] == '\r' && text[j + 1] == '\n') {
      i = j + 1;
      continue;
    }
    if (j == text.size()) {  // "=" ending the text: a soft break with nothing after it
      i = j;
      continue;
    }
    out += c;
  }
  return out;
}

bool DecodeUuencode(std::string_view text, std::string& out) {
  out.clear();
  std::size_t pos = 0;
  bool found = false;
  while (pos < text.size()) {
    if (IsUuBeginLine(NextLine(text, pos))) {
      found = true;
      break;
    }
  }
  if (!found) return false;
  while (pos < text.size()) {
    const std::string_view line = NextLine(text, pos);
    if (line.empty()) continue;
    if (line == "end") break;
    const std::size_t length = static_cast<std::size_t>(UuValue(line[0]));
    if (length == 0) break;
    const std::string_view data = line.substr(1);
    std::size_t produced = 0;
    for (std::size_t i = 0; i + 1 < data.size() && produced < length; i += 4) {
      const int c0 = UuValue(data[i]);
      const int c1 = UuValue(data[i + 1]);
      const int c2 = i + 2 < data.size() ? UuValue(data[i + 2]) : 0;
      const int c3 = i + 3 < data.size() ? UuValue(data[i + 3]) : 0;
      const char decoded[3] = {static_cast<char>((c0 << 2) | (c1 >> 4)),
                               static_cast<char>(((c1 & 0x0F) << 4) | (c2 >> 2)),
                               static_cast<char>(((c2 & 0x03) << 6) | c3)};
      // A short line yields only the bytes its characters fully carry.
      const std::size_t available = i + 3 < data.size() ? 3 : (i + 2 < data.size() ? 2 : 1);
      for (std::size_t k = 0; k < available && produced < length; ++k, ++produced) out += decoded[k];
    }
  }
  return true;
}

std::string DecodeTransferEncoding(std::string_view body, std::string_view encoding) {
  const std::string_view name = TrimView(encoding);
  if (EqualsIgnoreCase(name, "base64")) {
    std::string out;
    DecodeBase64(body, out);
    return out;
  }
  if (EqualsIgnoreCase(name, "quoted-printable")) return DecodeQuotedPrintable(body);
  if (EqualsIgnoreCase(name, "uuencode") || EqualsIgnoreCase(name, "x-uue") ||
      EqualsIgnoreCase(name, "x-uuencode") || EqualsIgnoreCase(name, "uue")) {
    std::string out;
    if (DecodeUuencode(body, out)) return out;
  }
  return std::string(body);
}

}  // namespace fm

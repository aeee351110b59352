#include "mime/encoded_words.h"

#include <cstdint>
#include <utility>

#include "core/text_util.h"
#include "mime/charsets.h"
#include "mime/mime_codecs.h"
#include "platform/hex.h"

namespace fm {
namespace {

constexpr std::string_view kPlainCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 !@.,;-_?:";
constexpr std::string_view kWordFold = "\r\n\t";
constexpr std::string_view kUtf8Label = "utf-8";
constexpr int kUtf8CodePage = 65001;
// "=?" + "?B?" + "?=" around the charset and the base64 text.
constexpr std::size_t kWordOverhead = 7;

struct EncodedWord {
  std::size_t end = 0;  // just past the closing "?="
  std::string charset;
  std::string bytes;
};

// RFC 2047 tokens exclude blanks, controls and the especials that would confuse the
// word's own structure; "?" and "=" are what matter for finding the end.
bool IsCharsetByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 32 && u < 127 && c != '?' && c != '=';
}

std::string DecodeQ(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out += ' ';
    } else if (c == '=' && i + 2 < text.size() && platform::HexDigitValue(text[i + 1]) >= 0 && platform::HexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(platform::HexDigitValue(text[i + 1]) * 16 + platform::HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Parses "=?charset?X?text?=" starting at `start` (which holds "=?").
bool ParseWord(std::string_view text, std::size_t start, EncodedWord& word) {
  std::size_t i = start + 2;
  const std::size_t charset_start = i;
  while (i < text.size() && i - charset_start <= kMaxEncodedWordCharset && IsCharsetByte(text[i])) ++i;
  if (i == charset_start || i - charset_start > kMaxEncodedWordCharset) return false;
  if (i + 2 >= text.size() || text[i] != '?' || text[i + 2] != '?') return false;
  const char encoding = ToLowerAscii(text[i + 1]);
  if (encoding != 'b' && encoding != 'q') return false;
  const std::size_t body_start = i + 3;
  const std::string_view window = text.substr(body_start, kMaxEncodedWordText + 2);
  const std::size_t close = window.find("?=");
  if (close == std::string_view::npos) return false;
  const std::string_view body = window.substr(0, close);
  if (body.find_first_of("\r\n") != std::string_view::npos) return false;

  std::string_view charset = text.substr(charset_start, i - charset_start);
  const std::size_t star = charset.find('*');  // RFC 2231 language suffix
  if (star != std::string_view::npos) charset = charset.substr(0, star);
  if (charset.empty()) return false;
  word.charset.assign(charset);
  if (encoding == 'b')
    DecodeBase64(body, word.bytes);
  else
    word.bytes = DecodeQ(body);
  word.end = body_start + close + 2;
  return true;
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (!IsContinuation(next)) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// Consecutive words of one charset, decoded together at the end of the run.
struct PendingRun {
  bool active = false;
  std::string charset;
  std::string bytes;
  std::size_t start = 0;  // of the original text, for putting it back
  std::size_t end = 0;
};

void Flush(std::string_view text, PendingRun& run, std::string& out) {
  if (!run.active) return;
  std::string converted;
  if (ConvertToUtf8(run.bytes, run.charset, converted))
    out += converted;
  else if (IsValidUtf8(run.bytes))
    out += run.bytes;
  else
    out.append(text.substr(run.start, run.end - run.start));
  run = PendingRun{};
}

// End of the character starting at `pos`; stray continuation bytes go with it (at most
// three, as in a real sequence), so progress is always made.
std::size_t NextCharEnd(std::string_view text, std::size_t pos) {
  std::size_t end = pos + 1;
  while (end < text.size() && end - pos < 4 && IsContinuation(static_cast<unsigned char>(text[end]))) ++end;
  return end;
}

// A cut at or before `cut` that does not split a character, and past `pos`.
std::size_t CharBoundary(std::string_view text, std::size_t pos, std::size_t cut) {
  if (cut >= text.size()) return text.size();
  while (cut > pos && IsContinuation(static_cast<unsigned char>(text[cut]))) --cut;
  return cut > pos ? cut : NextCharEnd(text, pos);
}

std::size_t Base64Length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

}  // namespace

std::string DecodeWords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  PendingRun run;
  std::size_t pos = 0;     // text before this has been written or is held in `run`
  std::size_t search = 0;  // where to look for the next "=?"
  for (std::size_t attempts = 0; attempts < kMaxEncodedWordsPerCall; ++attempts) {
    const std::size_t next = text.find("=?", search);
    if (next == std::string_view::npos) break;
    EncodedWord word;
    if (!ParseWord(text, next, word)) {
      search = next + 1;
      continue;
    }
    const std::string_view gap = text.substr(pos, next - pos);
    const bool only_blanks = TrimView(gap, " \t\r\n").empty();
    if (run.active && only_blanks && EqualsIgnoreCase(run.charset, word.charset)) {
      run.bytes += word.bytes;
      run.end = word.end;
    } else {
      const bool drop_gap = run.active && only_blanks;
      Flush(text, run, out);
      if (!drop_gap) out.append(gap);
      run.active = true;
      run.charset = std::move(word.charset);
      run.bytes = std::move(word.bytes);
      run.start = next;
      run.end = word.end;
    }
    pos = search = word.end;
  }
  Flush(text, run, out);
  out.append(text.substr(pos));
  return out;
}

std::string EncodeWord(std::string_view text, std::string_view charset) {
  if (text.find_first_not_of(kPlainCharacters) == std::string_view::npos) return std::string(text);

  std::string label(charset);
  std::string probe;
  bool convert = CodePageOf(charset) != kUtf8CodePage;
  if (convert && !ConvertFromUtf8("", charset, probe)) {
    label.assign(kUtf8Label);
    convert = false;
  }
  const std::size_t overhead = label.size() + kWordOverhead;
  const std::size_t room = overhead < kMaxEncodedWordLength ? (kMaxEncodedWordLength - overhead) / 4 * 4 : 0;
  const std::size_t max_bytes = room / 4 * 3;

  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t single = NextCharEnd(text, pos);
    std::size_t end = CharBoundary(text, pos, pos + max_bytes);
    std::string chunk;
    // Converted text may be longer than its UTF-8; halve the piece until it fits, but
    // always take at least one character.
    while (true) {
      const std::string_view piece = text.substr(pos, end - pos);
      if (!convert || !ConvertFromUtf8(piece, charset, chunk)) chunk.assign(piece);
      if (Base64Length(chunk.size()) <= room || end <= single) break;
      end = CharBoundary(text, pos, pos + (end - pos) / 2);
    }
    if (!out.empty()) out += kWordFold;
    out += "=?";
    out += label;
    out += "?B?";
    out += EncodeBase64(chunk, 0);
    out += "?=";
    pos = end;
  }
  return out;
}

}  // namespace fm

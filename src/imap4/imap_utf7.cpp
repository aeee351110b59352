/*
 * Translates mailbox names between modified UTF-7 and folder directory names. DecodeModifiedUtf7
 * copies printable ASCII as it is and hands each "&...-" run to DecodeRun, which builds 16-bit
 * units from base64 sextets, pairs surrogates and writes UTF-8 through AppendUtf8.
 * EncodeModifiedUtf7 reads code points with NextCodePoint and buffers every code point that is not
 * kept as UTF-16BE bytes through AppendUtf16. AppendRun flushes that buffer as one base64 run when
 * a kept character arrives or the input ends.
 */
#include "imap4/imap_utf7.h"

#include <cstdint>

#include "imap4/imap_arguments.h"
#include "store/folder_names.h"
#include "store/mbx.h"

namespace fm {
namespace {

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Written as themselves in the names shown to clients. A conservative set: blanks and
// punctuation that mail clients show and send back unchanged, nothing with a meaning in
// IMAP syntax or LIST patterns (quotes, parentheses, "%", "*", "\").
constexpr std::string_view kWireKept =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 !@.,;-_?:&";

// A character's value is its position in kBase64, found by a linear search; a character that is
// not there gives -1.
int Base64Value(char c) {
  const std::size_t at = kBase64.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

void AppendUtf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Decodes the base64 run `run` (between "&" and "-", not empty) and appends its characters.
bool DecodeRun(std::string_view run, std::string& utf8) {
  std::uint32_t bits = 0;
  int bit_count = 0;
  std::uint32_t high_surrogate = 0;
  for (const char c : run) {
    const int value = Base64Value(c);
    if (value < 0) return false;
    // Sextets are shifted in until 16 bits are held; the top 16 bits form one unit, and the mask
    // keeps only the remainder, so bits stays under 2^21. For example, "AGE" is 0, 6, 4: bits is
    // 388 with 18 bits held, the unit is 388 >> 2 = 97 ("a"), and 0 is left over.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    if (bit_count < 16) continue;
    bit_count -= 16;
    const std::uint32_t unit = (bits >> bit_count) & 0xFFFF;
    bits &= (1u << bit_count) - 1;
    if (high_surrogate != 0) {
      if (unit < 0xDC00 || unit > 0xDFFF) return false;
      // Example: 0xD83D then 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      AppendUtf8(utf8, 0x10000 + ((high_surrogate - 0xD800) << 10) + (unit - 0xDC00));
      high_surrogate = 0;
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    } else if (unit == 0) {
      return false;
    } else {
      AppendUtf8(utf8, unit);
    }
  }
  // Six bits or more left over would be a whole base64 character standing for no complete
  // UTF-16 unit: an odd byte count.
  return high_surrogate == 0 && bit_count < 6 && bits == 0;
}

// The code point of the UTF-8 sequence at `at`, advancing `at` past it. A byte that does
// not start a valid, shortest-form sequence stands for itself as Latin-1.
std::uint32_t NextCodePoint(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at++]);
  int length = 0;
  std::uint32_t code_point = 0;
  std::uint32_t smallest = 0;
  // 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF4 is the highest lead byte that
  // can reach 0x10FFFF, so other lead bytes stand for themselves.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 1, code_point = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 2, code_point = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 3, code_point = lead & 0x07, smallest = 0x10000;
  } else {
    return lead;
  }
  if (text.size() - at < static_cast<std::size_t>(length)) return lead;
  for (int k = 0; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return lead;
    code_point = (code_point << 6) | (next & 0x3F);
  }
  // Overlong forms fall back here. For example, E0 80 80 builds 0, which is below 0x800, so E0
  // comes out as U+00E0 and the two 80 bytes are read again one by one.
  if (code_point < smallest || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
    return lead;
  // `at` moves past the continuation bytes only on success.
  at += length;
  return code_point;
}

void AppendRun(std::string& out, const std::string& utf16) {
  out.push_back('&');
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (const char byte : utf16) {
    bits = (bits << 8) | static_cast<unsigned char>(byte);
    bit_count += 8;
    // Each byte adds 8 bits and every whole sextet is written at once; after the mask at most 4
    // bits remain.
    while (bit_count >= 6) {
      bit_count -= 6;
      out.push_back(kBase64[(bits >> bit_count) & 0x3F]);
    }
    bits &= (1u << bit_count) - 1;
  }
  // The last partial sextet is padded on the right with zero bits, as DecodeRun's leftover check
  // requires: the bytes 00 61 give "AGE".
  if (bit_count > 0) out.push_back(kBase64[(bits << (6 - bit_count)) & 0x3F]);
  out.push_back('-');
}

void AppendUtf16(std::string& utf16, std::uint32_t code_point) {
  auto unit = [&utf16](std::uint32_t value) {
    utf16.push_back(static_cast<char>(value >> 8));
    utf16.push_back(static_cast<char>(value & 0xFF));
  };
  if (code_point < 0x10000) {
    unit(code_point);
  } else {
    // Example: U+1F600 less 0x10000 is 0xF600; its high 10 bits give 0xD83D and its low 10 bits
    // give 0xDE00.
    unit(0xD800 + ((code_point - 0x10000) >> 10));
    unit(0xDC00 + ((code_point - 0x10000) & 0x3FF));
  }
}

}  // namespace

bool DecodeModifiedUtf7(std::string_view wire, std::string& utf8) {
  utf8.clear();
  utf8.reserve(wire.size());
  for (std::size_t at = 0; at < wire.size(); ++at) {
    const char c = wire[at];
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return false;
    if (c != '&') {
      utf8.push_back(c);
      continue;
    }
    // Setting `at` to the "-" lets the loop's increment resume just after the run.
    const std::size_t end = wire.find('-', at + 1);
    if (end == std::string_view::npos) return false;
    if (end == at + 1) {
      utf8.push_back('&');
    } else if (!DecodeRun(wire.substr(at + 1, end - at - 1), utf8)) {
      return false;
    }
    at = end;
  }
  return true;
}

std::string EncodeModifiedUtf7(std::string_view utf8, std::string_view kept) {
  std::string out;
  std::string utf16;
  out.reserve(utf8.size());
  for (std::size_t at = 0; at < utf8.size();) {
    const std::uint32_t code_point = NextCodePoint(utf8, at);
    const bool literal =
        code_point == '&' || (code_point >= 0x20 && code_point <= 0x7E &&
                              kept.find(static_cast<char>(code_point)) != std::string_view::npos);
    if (!literal) {
      AppendUtf16(utf16, code_point);
      continue;
    }
    // A literal closes the pending run, so one base64 run never spans a kept character.
    if (!utf16.empty()) AppendRun(out, utf16);
    utf16.clear();
    out.push_back(static_cast<char>(code_point));
    if (code_point == '&') out.push_back('-');
  }
  if (!utf16.empty()) AppendRun(out, utf16);
  return out;
}

std::optional<std::string> FolderFromWireName(std::string_view argument) {
  std::string name;
  if (!DecodeModifiedUtf7(ImapUnquote(argument), name)) return std::nullopt;
  // Raw control bytes were already refused, but a base64 run can still encode CR or LF as UTF-16
  // units, so the decoded name is checked again. The explicit length 3 keeps the leading NUL in
  // the set.
  if (name.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) return std::nullopt;
  return EscapeName(name, kImapNameSafeChars);
}

std::string WireNameOfFolder(std::string_view directory_name) {
  return EncodeModifiedUtf7(UnescapeName(directory_name), kWireKept);
}

}  // namespace fm

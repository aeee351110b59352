/*
 * Covers modified UTF-7 as IMAP uses it for mailbox names, and the mapping between wire names and
 * the percent-escaped directory names the store keeps. DecodeModifiedUtf7 fills its output and
 * returns whether the name was valid. EncodeModifiedUtf7 writes kept characters as they are and
 * encodes the rest. FolderFromWireName turns a client's name into a directory name or refuses it,
 * and WireNameOfFolder goes the other way; the round-trip tests chain them with EscapeName.
 */
#include "imap4/imap_utf7.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/folder_names.h"
#include "store/mbx.h"

namespace fm {
namespace {

// Every printable ASCII character, 0x20 to 0x7E, for use as a kept set.
const std::string kAllPrintable = [] {
  std::string all;
  for (char c = 0x20; c < 0x7F; ++c) all.push_back(c);
  return all;
}();
constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Writes a code point as one to four bytes of UTF-8, with no check for surrogates. 0xFC gives 0xC3
// 0xBC: its top two bits go under 0xC0 and its low six under 0x80.
std::string Utf8(std::uint32_t code_point) {
  std::string out;
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out += {static_cast<char>(0xC0 | (code_point >> 6)), static_cast<char>(0x80 | (code_point & 0x3F))};
  } else if (code_point < 0x10000) {
    out +=
        {static_cast<char>(0xE0 | (code_point >> 12)), static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)),
         static_cast<char>(0x80 | (code_point & 0x3F))};
  } else {
    out +=
        {static_cast<char>(0xF0 | (code_point >> 18)), static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)),
         static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)), static_cast<char>(0x80 | (code_point & 0x3F))};
  }
  return out;
}

TEST(ModifiedUtf7Test, DecodesValidNames) {
  // A base64 run between "&" and "-" carries UTF-16, and "&-" is an ampersand. A run may even
  // encode a plain letter, as "&AGE-" does.
  const struct {
    std::string wire;
    std::string utf8;
  } cases[] = {
      {"INBOX", "INBOX"},
      {"", ""},
      {"&-", "&"},
      {"Tom &- Jerry", "Tom & Jerry"},
      {"Entw&APw-rfe", "Entw\xC3\xBCrfe"},
      {"~peter/mail/&U,BTFw-/&ZeVnLIqe-",
       "~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      {"&2D3eAA-", "\xF0\x9F\x98\x80"},
      {"&APw-&-&APw--", "\xC3\xBC&\xC3\xBC-"},
      {"&AGE-", "a"},
  };
  for (const auto& row : cases) {
    std::string utf8;
    EXPECT_TRUE(DecodeModifiedUtf7(row.wire, utf8)) << row.wire;
    EXPECT_EQ(utf8, row.utf8) << row.wire;
  }
}

TEST(ModifiedUtf7Test, RefusesInvalidNames) {
  // The base64 alphabet has a comma where plain base64 has a slash, and there is no padding. A run
  // must hold whole 16-bit units with zero leftover bits, and surrogates must pair within one run.
  // NUL is refused whether encoded or raw, as are raw control characters, DEL and 8-bit bytes.
  const struct {
    const char* label;
    std::string wire;
  } cases[] = {
      {"lone ampersand", "&"},
      {"unterminated run", "Entw&APw"},
      {"character outside base64", "&AP!-"},
      {"plain base64 slash", "&AC8/-"},
      {"padding", "&APw=-"},
      {"odd byte count", "&AA-"},
      {"extra character after a complete unit", "&APwA-"},
      {"non-zero bits left over", "&APx-"},
      {"lone high surrogate", "&2D0-"},
      {"lone low surrogate", "&3gA-"},
      {"high surrogate followed by a letter", "&2D0AYQ-"},
      {"surrogate pair split over two runs", "&2D0-&3gA-"},
      {"encoded NUL", "&AAA-"},
      {"raw NUL", std::string("a\0b", 3)},
      {"raw control character", "a\tb"},
      {"raw DEL", "a\x7F"},
      {"raw UTF-8", "Entw\xC3\xBCrfe"},
  };
  for (const auto& row : cases) {
    std::string utf8;
    EXPECT_FALSE(DecodeModifiedUtf7(row.wire, utf8)) << row.label;
  }
}

TEST(ModifiedUtf7Test, Encodes) {
  // kept lists the characters written as themselves. "&" is written "&-" even when kept or alone,
  // and control characters are encoded even when kept. Bytes that are not valid UTF-8 are each
  // taken as a Latin-1 character: 0xFC becomes U+00FC, and the overlong 0xC0 0xAF becomes U+00C0
  // and U+00AF.
  const struct {
    const char* label;
    std::string utf8;
    std::string_view kept;
    std::string wire;
  } cases[] = {
      {"kept letters", "Inbox", kLetters, "Inbox"},
      {"one run per stretch of other characters", "Entw\xC3\xBCrfe", kLetters, "Entw&APw-rfe"},
      {"ampersand always escaped", "Tom & Jerry", "TomJery ", "Tom &- Jerry"},
      {"ampersand even when not kept", "&", "", "&-"},
      {"ampersand inside a run", "\xC3\xBC&\xC3\xBC", "", "&APw-&-&APw-"},
      {"printable ASCII not kept", "a/b", kLetters, "a&AC8-b"},
      {"several characters in one run", "\xE5\x8F\xB0\xE5\x8C\x97", kLetters, "&U,BTFw-"},
      {"surrogate pair", "\xF0\x9F\x98\x80", "", "&2D3eAA-"},
      {"largest character", "\xF4\x8F\xBF\xBF", "", "&2,,f,w-"},
      {"invalid byte taken as Latin-1", "\xFC", "", "&APw-"},
      {"overlong form taken byte by byte", "\xC0\xAF", "", "&AMAArw-"},
      {"kept never covers control characters", "\r", "\r", "&AA0-"},
      {"empty", "", kLetters, ""},
  };
  for (const auto& row : cases) EXPECT_EQ(EncodeModifiedUtf7(row.utf8, row.kept), row.wire) << row.label;
}

// Every character, beside characters of each UTF-8 length and "&" and "-", must come back
// from its encoding: every BMP character, and a sample of the others (they all take the
// same surrogate-pair path, so a sample keeps this quick under the sanitizers).
TEST(ModifiedUtf7Test, CharactersRoundTrip) {
  for (std::string_view kept : {std::string_view(), std::string_view(kAllPrintable), kLetters}) {
    // Steps by 1 through the BMP and by 97 above it, starting at 1 because NUL is refused.
    for (std::uint32_t code_point = 1; code_point <= 0x10FFFF; code_point += code_point < 0x10000 ? 1 : 97) {
      // Skips the surrogate range, 0xD800 to 0xDFFF, whose code points are not characters.
      if (code_point == 0xD800) code_point = 0xE000;
      const std::string character = Utf8(code_point);
      // Surrounds the character with an ASCII letter, "&", itself, two- and four-byte characters
      // and "-". It is then encoded both alone and inside runs shared with other characters.
      std::string name = "a";
      name.append(character).append("&").append(character).append(character).append("\xC3\xBC");
      name.append(character).append("-\xF0\x9F\x98\x80").append(character);
      std::string decoded;
      ASSERT_TRUE(DecodeModifiedUtf7(EncodeModifiedUtf7(name, kept), decoded)) << code_point;
      ASSERT_EQ(decoded, name) << code_point;
    }
  }
}

TEST(FolderFromWireNameTest, Table) {
  // Quotes are taken off and backslash escapes undone, then UTF-7 is decoded, and bytes outside
  // the safe set become lower-case percent escapes; dots stay as hierarchy separators. A quote
  // without its closing quote is kept as a character. Invalid UTF-7, or a CR, LF or NUL, raw or
  // encoded, refuses the name.
  const struct {
    const char* label;
    std::string argument;
    std::optional<std::string> directory;
  } cases[] = {
      {"atom", "INBOX", "INBOX"},
      {"quoted with a blank", "\"Deleted Items\"", "Deleted%20Items"},
      {"quoted with an escaped quote", R"("a\"b")", "a%22b"},
      {"UTF-7", "Entw&APw-rfe", "Entw%c3%bcrfe"},
      {"UTF-7 inside quotes", "\"&ZeVnLIqe- x\"", "%e6%97%a5%e6%9c%ac%e8%aa%9e%20x"},
      {"hierarchy dots stay", "Work.2024", "Work.2024"},
      {"ampersand", "Tom &- Jerry", "Tom%20%26%20Jerry"},
      {"unclosed quote is part of the name", "\"abc", "%22abc"},
      {"invalid UTF-7", "&APw", std::nullopt},
      {"encoded CR", "a&AA0-b", std::nullopt},
      {"encoded LF", "a&AAo-b", std::nullopt},
      {"encoded NUL", "a&AAA-b", std::nullopt},
      {"raw NUL", std::string("a\0b", 3), std::nullopt},
      {"raw CR LF", "a\r\nb", std::nullopt},
  };
  for (const auto& row : cases) EXPECT_EQ(FolderFromWireName(row.argument), row.directory) << row.label;
}

// Names that could reach outside the user's mbx folder, or past the length the store
// accepts, come out either refused here or as names the store refuses.
TEST(FolderFromWireNameTest, HostileNamesNeverMakeValidFolders) {
  const std::vector<std::string> hostile = {
      "..",
      ".",
      "../Inbox",
      "a/../../etc",
      "/etc",
      "a/b",
      "\\\\server\\share",
      "&AC8-etc",
      "&AC4ALg-",
      "Inbox.",
      std::string(300, 'x'),
      std::string(300, '.'),
      "\"..\"",
  };
  // A name may still map to a directory, but IsValidMbxName must then refuse it; "&AC8-etc", for
  // one, decodes to a slash.
  for (const std::string& name : hostile) {
    const std::optional<std::string> directory = FolderFromWireName(name);
    if (directory) {
      EXPECT_FALSE(IsValidMbxName(*directory)) << name << " became " << *directory;
    }
  }
}

TEST(WireNameOfFolderTest, Table) {
  // Percent escapes are undone with hex in either case, and the bytes are then encoded as modified
  // UTF-7. "/", the double quote, "%" and "*" are encoded, while blanks and ":?!@,;-_" stay as
  // they are. A lone byte such as %fc is taken as Latin-1.
  const struct {
    const char* directory;
    const char* wire;
  } cases[] = {
      {"Inbox", "Inbox"},
      {"Deleted%20Items", "Deleted Items"},
      {"Entw%c3%bcrfe", "Entw&APw-rfe"},
      {"Tom%20%26%20Jerry", "Tom &- Jerry"},
      {"Work.2024", "Work.2024"},
      {"a/b", "a&AC8-b"},
      {"%22quoted%22", "&ACI-quoted&ACI-"},
      {"100%25%20%2a", "100&ACU- &ACo-"},
      {"Re%3a%20%3f!%40%2c%3b-_", "Re: ?!@,;-_"},
      {"%e6%97%a5%e6%9c%ac%e8%aa%9e", "&ZeVnLIqe-"},
      {"old%fcLatin1", "old&APw-Latin1"},
  };
  for (const auto& row : cases) EXPECT_EQ(WireNameOfFolder(row.directory), row.wire) << row.directory;
}

TEST(WireNameOfFolderTest, DirectoryNamesRoundTrip) {
  const std::vector<std::string> names = {
      "Inbox",
      "Deleted Items",
      "Entw\xC3\xBCrfe",
      "Tom & Jerry",
      "Work.2024.Q1",
      "a \"quoted\" (name) [x]",
      "100% *",
      "\xF0\x9F\x98\x80 smile",
      "-&-",
      "~user",
      "\xE6\x97\xA5\xE6\x9C\xAC",
  };
  for (const std::string& name : names) {
    // EscapeName with kImapNameSafeChars gives the directory name the store would use; sending it
    // to the wire and back must return the same directory.
    const std::string directory = EscapeName(name, kImapNameSafeChars);
    EXPECT_EQ(FolderFromWireName(WireNameOfFolder(directory)), directory) << name;
  }
}

}  // namespace
}  // namespace fm

#pragma once
// The leaf-part layout of a message, worked out once when the message is stored and kept
// in the file's first line ("X-Mime-Parser"), so that IMAP4 and web access find the parts
// of a large message without scanning it again. The same line carries the message flags
// as five fixed-width digits, which lets a flag change rewrite five bytes in place.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

// One leaf part: its byte range within the message. The range starts at the part's own
// header (the line after its boundary line) and runs up to the start of the next boundary
// line, so it includes the line break in front of that line.
struct MimeLeaf {
  std::size_t offset = 0;
  std::size_t length = 0;
};

struct MimeStructure {
  std::vector<MimeLeaf> leaves;
  // True when any multipart in the tree is multipart/alternative.
  bool alternative = false;
};

// Multiparts nested deeper than this are taken as one leaf each: real mail nests a few
// levels, and the bound keeps both the recursion and the rescans of nested ranges small.
inline constexpr int kMaxMimeDepth = 64;
// Leaves recorded per message; parts after this many are left out of the list, which
// keeps the stored line (about 20 bytes per leaf) to a sane size.
inline constexpr std::size_t kMaxMimeParts = 10000;
// A boundary parameter longer than this is cut; what follows it on a line is then taken
// as part of the boundary line.
inline constexpr std::size_t kMaxMimeBoundary = 1024;
// Largest flags value the five digits can hold.
inline constexpr int kMaxStoredFlags = 99999;
// Offsets and lengths read back from a stored line have at most this many digits, far
// beyond any real file, so that the sum of the two can never overflow.
inline constexpr std::size_t kMaxStoredNumberDigits = 15;

// The start of the line after the one at `pos`, within [0, end): a line ends in LF (CR LF
// or bare LF); the last one may end at `end` without one.
std::size_t MimeNextLine(std::string_view text, std::size_t pos, std::size_t end);

// The first byte after the empty line that ends the header starting at `begin`, or npos
// when [begin, end) holds no empty line (all of it is header then).
std::size_t MimeBodyStart(std::string_view text, std::size_t begin, std::size_t end);

// Works out the leaf parts of `message` (a whole message: header, blank line, body),
// offsets counted from its first byte. A message that is not multipart, or whose
// multipart cannot be split (no usable boundary, no boundary line, no end of header), is
// one leaf covering all of it. Preamble and epilogue text of a multipart belong to no
// leaf. A boundary that never closes ends its last part at the end of the enclosing
// range. Lines may end in CR LF or bare LF; any bytes, NUL included, are accepted. Time is
// in proportion to the size times the nesting depth, which kMaxMimeDepth bounds.
MimeStructure ParseMimeStructure(std::string_view message);

// The stored first line: "X-Mime-Parser: " then "offset:length " per leaf, then
// ";alternative=\"1\"" or "0", ";flags=\"" five digits "\";" and CR LF. `flags` outside
// 0..kMaxStoredFlags is clamped into that range.
std::string MimeParserLine(const MimeStructure& structure, int flags);

// Adjusts the ranges after the top header of the message grew (delta > 0) or shrank by
// `delta` bytes, as when headers are added or removed before storing. Leaves behind the
// header move; a leaf at offset 0 contains the top header itself, so it stays at 0 and
// its length changes instead. Nothing goes below 0.
void ShiftMimeStructure(MimeStructure& structure, std::ptrdiff_t delta);

// Reads back the value of a stored "X-Mime-Parser" field (what follows the colon, blanks
// around it allowed). Strict: at least one "offset:length " leaf, each number of at most
// kMaxStoredNumberDigits digits, no more than kMaxMimeParts leaves, alternative exactly "0"
// or "1", flags exactly five digits, then "\";" and nothing else. Returns false for a
// damaged value, leaving the outputs untouched.
bool ParseMimeParserValue(std::string_view value, MimeStructure& out, int& flags);

// Where a line of a multipart body stands, given the delimiter "--" + boundary: a boundary
// line is the delimiter, optionally "--" (the closing one), then only blanks up to the line
// break. Mailers pad with trailing blanks, and demanding the exact end is what keeps "--abc"
// from matching inside a part that uses the boundary "abcd". Every reader and editor of
// multiparts uses this one rule, so they all see the same parts.
enum class MimeBoundaryLine { kNone, kPart, kClose };
MimeBoundaryLine ClassifyBoundaryLine(std::string_view line, std::string_view delimiter);

}  // namespace fm

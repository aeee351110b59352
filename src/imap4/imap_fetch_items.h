#pragma once
// The data items of a FETCH command (RFC 3501 section 6.4.5): the macros ALL, FAST and
// FULL, the simple items, and BODY[section]<partial> with its PEEK form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

enum class FetchItemKind {
  kUid,
  kFlags,
  kInternalDate,
  kSize,
  kEnvelope,
  kBodyStructure,  // with extension data
  kBody,           // the structure without extension data
  kRfc822,
  kRfc822Header,
  kRfc822Text,
  kSection,  // BODY[...] and BODY.PEEK[...]
};

// What a section names, below the part it addresses (the whole message when `part` is
// empty).
enum class SectionText { kAll, kHeader, kHeaderFields, kHeaderFieldsNot, kText, kMime };

struct FetchItem {
  FetchItemKind kind = FetchItemKind::kUid;
  bool peek = false;  // BODY.PEEK: \Seen stays as it is
  std::string part;   // "2.1", or empty for the message itself
  SectionText text = SectionText::kAll;
  std::vector<std::string> fields;  // HEADER.FIELDS (.NOT): the field names
  std::optional<std::uint64_t> partial_start;
  std::uint64_t partial_count = 0;
  // The name the response gives the data: "BODY[HEADER.FIELDS (FROM TO)]<0>" for a
  // section, the item itself otherwise.
  std::string label;
};

// The items of `arguments` (what follows the message set): one parenthesised list, or
// items side by side. With `by_uid` UID is added in front unless it is asked for already.
// nullopt when an item is unknown or a section or partial is malformed.
std::optional<std::vector<FetchItem>> ParseFetchItems(const std::vector<std::string>& arguments, bool by_uid);

// Whether fetching `item` sets \Seen.
bool FetchSetsSeen(const FetchItem& item);

// The header fields of `header` (a header block) named in `names`, or with `exclude` those
// not named, as whole lines, followed by the empty line.
std::string FilterHeaderFields(std::string_view header, const std::vector<std::string>& names, bool exclude);

}  // namespace fm

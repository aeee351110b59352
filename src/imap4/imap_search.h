#pragma once
// The criteria of the IMAP4 SEARCH command (RFC 3501 section 6.4.4): the command's arguments
// read once into a tree, then matched against each message of the selected folder. The
// header and the message file are read only when some criterion needs them, since opening
// thousands of files for a flag search would make SEARCH the slowest command the server has.
//
// This server differs from RFC 3501 in a few places, on purpose:
//  - NEW and RECENT mean "not \Seen": the store keeps no \Recent flag.
//  - KEYWORD and UNKEYWORD match every message: the store keeps no keywords.
//  - DRAFT and UNDRAFT tell whether the selected folder is "Drafts", which is how the
//    server's other clients mark drafts.
//  - ON compares the day the message arrived according to its first Received field (the
//    Date field when that has no usable date); BEFORE and SINCE use the internal date.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap4/imap_sequence_set.h"

namespace fm {

// What a criterion may look at. Cheap facts are fields; the header and the whole message
// are fetched only when a criterion needs them (the caller opens the file lazily).
struct SearchMessage {
  std::uint32_t sequence = 0;  // 1-based position in UID order
  std::uint32_t uid = 0;
  int flags = 0;                   // \Seen 0x01, \Answered 0x02, \Flagged 0x08, \Deleted 0x20, \Draft 0x40
  std::uint64_t size = 0;          // stored size
  std::int64_t internal_date = 0;  // seconds since 1970
  std::function<std::string_view()> header;   // the header block; empty view when the file is gone
  std::function<std::string_view()> message;  // header and body; empty view when the file is gone
  // The decoded Subject when the folder's index holds it whole: a SUBJECT search then does
  // not open the file.
  std::optional<std::string_view> subject;
};

struct SearchContext {
  std::uint32_t largest_sequence = 0;  // for "*" in sequence sets
  std::uint32_t largest_uid = 0;       // for "*" in UID sets
  bool drafts_folder = false;          // the selected folder is "Drafts" (any case)
};

class ImapSearch {
 public:
  // Bounds on what one command may ask for: keys read (NOT, OR and groups included) and
  // the nesting of groups, NOT and OR. A run such as "OR a OR b OR c d" or "NOT NOT a" is
  // one level, so the long OR chains clients build from address lists stay within it.
  static constexpr std::size_t kMaxCriteria = 10000;
  static constexpr int kMaxNesting = 64;

  // `arguments` are the command's arguments after SEARCH (or after "UID SEARCH"), as
  // SplitImapArguments gives them: quoted strings keep their quotes, parenthesised groups
  // are single arguments "(...)". A literal arrives as its bytes, so an argument that does
  // not start with '"' is taken as it is. An optional leading "CHARSET name" is accepted
  // (any charset name; strings are compared as UTF-8). Nullopt for bad syntax: no
  // criteria, unknown keys, a missing argument, a bad date ("32-Foo-2026"), a bad number,
  // a bad set, unbalanced parentheses, an empty group, or more than the bounds above.
  static std::optional<ImapSearch> Parse(const std::vector<std::string>& arguments);

  // Whether `message` meets every criterion. header() and message() are each called at
  // most once, and only when a criterion that decides the outcome needs them: AND and OR
  // stop at the first criterion that settles them and look at cheap facts first.
  bool Matches(const SearchMessage& message, const SearchContext& context) const;

  // Whether every header field a criterion names (FROM, TO, CC, BCC, SUBJECT, HEADER name)
  // is one for which kept(name) holds: then a block of those fields (with the first
  // Received and the Date field, which the date criteria read) serves as the header.
  bool ReadsOnlyFields(const std::function<bool(std::string_view name)>& kept) const;

  bool NeedsHeader() const { return needs_header_; }    // some criterion reads the header
  bool NeedsMessage() const { return needs_message_; }  // some criterion reads the body

 private:
  enum class Test : std::uint8_t {
    kAll,
    kFlagSet,
    kFlagClear,
    kInDrafts,
    kNotInDrafts,
    kBefore,
    kOn,
    kSince,
    kSentBefore,
    kSentOn,
    kSentSince,
    kLarger,
    kSmaller,
    kUid,
    kSequence,
    kField,
    kBody,
    kText,
    kAnd,
    kOr,
    kNot,
  };

  // What a criterion costs to decide, in the order AND and OR try their parts.
  enum Cost : std::uint8_t { kCheap = 0, kReadsHeader = 1, kReadsMessage = 2 };

  // Text to look for, folded once so that every message is searched in one linear pass
  // (Knuth-Morris-Pratt), whatever a hostile needle or message looks like.
  struct Needle {
    std::string folded;
    std::vector<std::uint32_t> fallback;  // KMP failure table over `folded`
    static Needle Make(std::string_view text);
    bool FoundIn(std::string_view haystack) const;
  };

  // One node of the tree, stored in preorder: the parts of kAnd, kOr and kNot follow their
  // node, and `end` is the index just past the node's subtree, so parts are walked by
  // jumping from one `end` to the next.
  struct Criterion {
    Test test = Test::kAll;
    Cost cost = kCheap;                  // the highest cost in the subtree
    std::uint32_t end = 0;               // index after the subtree
    std::uint64_t number = 0;            // flag mask for kFlag*, size for kLarger and kSmaller
    std::int64_t day = 0;                // days since 1970-01-01 for the date tests
    std::string field;                   // header field name for kField
    Needle needle;                       // for kField, kBody and kText
    std::optional<ImapSequenceSet> set;  // for kUid and kSequence
  };

  class Parser;
  class Evaluation;

  ImapSearch() = default;

  // Days since 1970-01-01 of a day of the proleptic Gregorian calendar.
  static std::int64_t DayNumber(int year, unsigned month, unsigned day);

  std::vector<Criterion> criteria_;  // criteria_[0] is the AND of all top-level criteria
  bool needs_header_ = false;
  bool needs_message_ = false;
};

}  // namespace fm

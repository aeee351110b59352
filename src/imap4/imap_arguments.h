#pragma once
// The argument syntax of IMAP4rev1 command lines (RFC 3501): atoms, quoted strings,
// parenthesised lists, bracketed sections and literal announcements. Everything here works
// on text only, so a session can take a line apart before it knows what the command means,
// and a hostile client can neither crash it nor make it work for long.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

// The arguments of `text`, split at blanks and tabs. A quoted string, a parenthesised list
// or a bracketed group ("[...]", "{...}", "<...>") stays inside one argument with its
// delimiters as written, so "BODY.PEEK[HEADER.FIELDS (FROM TO)]<0.100>" is one argument.
// Groups nest; inside a quoted string a backslash escapes the next character and nothing
// else opens a group. An unclosed group runs to the end of the text. Only the first
// `max_arguments` arguments are returned; the rest of the text is dropped.
std::vector<std::string> SplitImapArguments(std::string_view text, std::size_t max_arguments = 1000);

// A quoted string without its quotes and backslash escapes; any other argument (an atom,
// or a quoted string whose closing quote is missing or not at the end) as it is.
std::string ImapUnquote(std::string_view argument);

// The size n when the command line `line` (without CR LF) ends in a literal announcement
// "{n}", or the non-synchronizing "{n+}" of RFC 7888 (then *non_synchronizing is set);
// nullopt for anything else, an empty number or one that does not fit in 64 bits.
std::optional<std::uint64_t> LiteralAnnouncement(std::string_view line, bool* non_synchronizing = nullptr);

// The items of a parenthesised list such as "(\Seen \Flagged)"; a list without its
// parentheses is taken as it is.
std::vector<std::string> SplitImapList(std::string_view group);

}  // namespace fm

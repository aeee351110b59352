#pragma once
// The address argument of MAIL FROM and RCPT TO as clients really write it: with or without
// angle brackets, with source routes ("<@relay1,@relay2:user@host>", RFC 5321 section
// 4.1.2, still sent by a few old gateways), with quotes or stray blanks, followed by ESMTP
// parameters (SIZE=, RET=, ENVID=, NOTIFY=). The helpers here take such an argument apart
// without judging it; the sender and recipient policy decides what to accept.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace fm {

// Longest address the syntax rule accepts; recipients are also cut to this length.
inline constexpr std::size_t kMaxAddressLength = 128;
inline constexpr std::size_t kMinAddressLength = 3;

// The address in an argument such as "FROM:<a@b.c> SIZE=10". Empty when the argument has
// no ":" (taken as the null sender) or the brackets hold nothing. A source route is
// dropped (only what follows its last ":" is kept); blanks, CR, LF, tabs, "<", ">" and
// "'" are trimmed from both ends. Never longer than `argument`.
std::string CleanAddress(std::string_view argument);

// What follows the first ">" of the argument, trimmed of blanks; empty when there is no ">".
std::string AddressParameters(std::string_view argument);

// The syntax rule for a cleaned address: 3 to 128 characters, not beginning with "'",
// no blank, tab, "<", ">" or double quote, exactly one "@" that is neither first nor last,
// and no "'" in the domain part.
bool IsValidAddress(std::string_view address);

// The text after the last "@", or empty when there is none. A view into `address`.
std::string_view DomainOf(std::string_view address);

}  // namespace fm

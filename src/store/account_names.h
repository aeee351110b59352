#pragma once
// Name rules for domains and accounts, the mapping of an account name to the folder that
// holds it, and the splitting of an address into its parts. These are checked before any
// path is built from outside text, so a name that passes them can never climb out of the
// data folder: the allowed characters exclude "/" and a lone "." or ".." cannot pass
// (a domain may not end in "." and a user name ending in "." is renamed on disk).

#include <string>
#include <string_view>

namespace fm {

inline constexpr std::size_t kMaxDomainName = 64;
inline constexpr std::size_t kMaxUserName = 32;

// 1 to 64 characters, each an ASCII letter, digit, '_', '-' or '.'; the last is not '.'.
bool IsValidDomainName(std::string_view name);

// 1 to 32 characters from the same set; a trailing '.' is allowed (see AccountFolderName).
bool IsValidUserName(std::string_view name);

// The folder name an account lives in. "com0".."com9" in any case become "com%30".."com%39"
// (keeping the case of the first three letters) so the stores stay portable to systems that
// reserve device names; otherwise a trailing '.' becomes "%2E", since some file systems drop
// it silently. Every other name is returned as it is. Only the mapping is done here: the
// caller has already checked the name with IsValidUserName.
std::string AccountFolderName(std::string_view user);

struct AddressParts {
  std::string user;    // the account name, without any "+detail"
  std::string domain;
  std::string detail;  // the text after the first '+' of the local part, or empty
};

// Splits "user[+detail]@domain" at the first '@'. The user part (before the first '+',
// when a non-empty detail follows it) must be 1 to 32 characters and pass IsValidUserName;
// the domain part must pass IsValidDomainName, so an address with a second '@' fails.
// A '+' with nothing after it ("bob+@x") does not start a detail: the user stays "bob+",
// which then fails the user-name rule. The detail itself is not checked; it is only handed
// on for delivery. Returns false, with `out` cleared, when any rule fails.
bool SplitAddress(std::string_view address, AddressParts& out);

// The text after the last "@" of `address`; "" when it has none.
std::string DomainOfAddress(std::string_view address);

}  // namespace fm

#pragma once
// The text side of SPF: how a published record is read out of the TXT answers, cut into
// terms, and how one term and an ip4 network are understood. No DNS here, so the parser
// of outside input can be tested and fuzzed on its own (fuzz/spf_record_fuzz.cpp).
//
// The evaluator supports a subset of RFC 7208: ip4, a, mx, ptr, include, all and
// redirect=, each with an optional qualifier. ip6, exists, macros and CIDR suffixes on a
// and mx are skipped like any unknown term.

#include <string>
#include <string_view>
#include <vector>

namespace fm {

// Result codes; the names are written into the anti-spam trace ("spf=softfail").
enum SpfResult : int {
  kSpfPass = 0,
  kSpfFail = 1,
  kSpfSoftFail = 2,
  kSpfNeutral = 3,
  kSpfNone = 4,
  kSpfPermError = 5,
  kSpfTempError = 6,
};

// "pass", "fail", "softfail", "neutral", "none", "permerror", "temperror"; any other code
// is "none".
const char* SpfResultName(int code);

// The policy text out of a TXT answer (each entry one record, its strings already
// joined). Records are appended in answer order, each followed by one blank, until the
// text begins with "v=spf"; the version term and its blank are then cut off. When the
// first record is not an SPF record the text never begins with "v=spf", so all records
// end up joined and evaluated as one list of terms (the version term is skipped there
// like any other term that is not a mechanism). The result is trimmed of blanks.
std::string JoinSpfRecord(const std::vector<std::string>& records);

// The terms of `record`: runs of characters ended by a blank or tab. A run at the very
// end without a blank after it is not a term (callers append one). Views into `record`.
std::vector<std::string_view> SpfTerms(std::string_view record);

enum class SpfTermKind {
  kOther,    // unknown, unsupported (ip6, exists, macros, CIDR suffixes) or malformed: skipped
  kVersion,  // "v=spf..." or "exp=...": skipped
  kRedirect,
  kIp4,
  kMx,
  kPtr,
  kA,
  kAll,
  kInclude,
};

struct SpfTerm {
  SpfTermKind kind = SpfTermKind::kOther;
  char qualifier = '+';
  std::string_view mechanism;  // the term without its qualifier, as written
  // ip4: the network ("192.0.2.0/24"); a, mx, ptr: the domain, empty for the sender's
  // own; include, redirect: the target domain.
  std::string_view value;
};

// Classifies one term (already trimmed). Keywords compare without regard to case.
SpfTerm ParseSpfTerm(std::string_view term);

// Whether `client_ip` lies in the ip4 mechanism's `network`. With "/n": n below 8 never
// matches, n above 32 counts as 32, otherwise the top n bits are compared (equal addresses
// always match); an address that is not a dotted quad never matches. Without "/": the
// texts are compared without regard to case.
bool Ip4Matches(std::string_view client_ip, std::string_view network);

// The dot-separated parts of `ip` in reverse order ("192.0.2.10" gives "10.2.0.192").
std::string ReverseDottedIp(std::string_view ip);

// Parses a dotted quad of four decimal parts 0-255; false for anything else.
bool ParseIpv4(std::string_view text, unsigned& address);

}  // namespace fm

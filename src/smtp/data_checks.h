#pragma once
// The checks and edits that run on a received message once its end-of-data mark is seen,
// before it is handed to the queue: header sanity, the hidden-recipient rule, the scrub of
// headers only the server may write, the subject tag by client address, and the repair of
// bare line ends. Everything works on text the caller has read from the queue writer's
// buffer or file; writing the result back is the caller's business.
//
// Thread-safety: pure functions; any thread may call them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

namespace data_reply {
inline constexpr std::string_view kTooSmall = "552 too small message size\r\n";
inline constexpr std::string_view kHeaderSize = "552 invalid message header size\r\n";
inline constexpr std::string_view kUuencode = "552 too large uuencode message, limited to 4M\r\n";
inline constexpr std::string_view kBccDenied = "550 Bcc recipient in message is denied.\r\n";
inline constexpr std::string_view kIpTraffic =
    "451 too many traffic from your IP address, please try it later\r\n";
inline constexpr std::string_view kUserTraffic =
    "451 too many outgoing traffic from your user account or domain, please try it later\r\n";
inline constexpr std::string_view kSizeLimit = "552 message size exceeds fixed maximum message size\r\n";
}  // namespace data_reply

// Data of this many bytes or fewer (terminator included) cannot be a message.
inline constexpr std::uint64_t kMinDataBytes = 64;
// Bounds of the header part, its empty line included.
inline constexpr std::size_t kMinHeaderPart = 1;
inline constexpr std::size_t kMaxHeaderPart = 2097152;
// A message without MIME-Version is old-style (uuencoded attachments, which the content
// checks cannot look into); from this size on it is refused.
inline constexpr std::uint64_t kMaxUuencodeMessage = 4194304;
// Bare line ends are repaired only up to this size, so the in-memory rewrite stays bounded.
inline constexpr std::uint64_t kMaxNormaliseBytes = 10485760;

// The header part of `data`: up to and including the first empty line, where a line ends
// in LF with or without a CR before it (bare-LF clients are repaired only later). When
// `data` has no empty line, it is all header part and `has_empty_line` is false: the
// caller then appends "\r\n\r\n" to the message so later readers find a header end.
struct HeaderPart {
  std::size_t size = 0;
  bool has_empty_line = false;
};
HeaderPart FindHeaderPart(std::string_view data);

// The header rules, in order, answering with the first refusal or nullopt when all pass:
// the header part is 1 to 2097152 bytes (kHeaderSize); a message without MIME-Version is
// smaller than 4194305 bytes (kUuencode); with `bcc_deny`, every recipient (compared in
// lower case) appears as a substring of the To and Cc values, lower-cased and joined with
// "," (kBccDenied), since a recipient that is in neither was hidden by the sender.
// `header_part` is the start of the message (more text after the header part is ignored;
// a caller reading a large file may pass just its first kMaxHeaderPart + 1 bytes, which
// is enough to judge the size); `total_size` is the size of the whole message. Every To
// and Cc field counts, not only the first, so a message with its list split over two To
// lines is not refused.
std::optional<std::string> CheckHeaderRules(std::string_view header_part, std::uint64_t total_size,
                                            const std::vector<std::string>& recipients, bool bcc_deny);

// Neutralises, inside the header part of `text` (it stops at the first empty line, so a
// body is never touched), every line that begins, without regard to case, with:
//   "X-FMS-Delivery-Host" - always;
//   "X-FMS-Auth-User"     - all but the first when `authenticated` (the first one is the
//                           server's own), every one otherwise;
//   "X-Approve-Status"    - unless `blocklisted` (the server then wrote it itself).
// Only line starts count: a continuation line begins with a blank and is never a field of
// its own. The last character of the name is overwritten with "-", so the size never
// changes and the file can be patched in place. Delivery trusts these names, which is why
// a client must not be able to supply them. Returns how many lines were changed.
std::size_t ScrubInternalHeaders(std::string& text, bool authenticated, bool blocklisted);

// The subject tag for client address `ip` from the "_smtpd_prefix_header" list: a UTF-8
// byte-order mark at its start is skipped; entries are separated by "," or LF, each a
// key, ":" and the tag, both trimmed of blanks, CR and tabs. An entry whose key equals
// `ip` (without regard to case) wins at once; else the last entry whose key is a
// wildcard pattern matching `ip`; else the entry with the key "*". Returns the tag, or ""
// when nothing matches.
//
// Where the key ends: IPv4 addresses, IPv4 patterns and "*" hold no ":", so the first ":"
// ends them. A key that is empty or all hex digits before its first ":" is an IPv6
// address or pattern ("::1", "fe80::*"); it runs over the hex digits, ".", ":", "*" and
// "?" that follow, and its last ":" starts the tag. An IPv6 tag must therefore not begin
// with hex digits followed by ":" ("::1:[LAN]" works, "::1:abc:x" reads the key
// "::1:abc").
std::string SubjectTagFor(std::string_view list, std::string_view ip);

// Puts `tag`, as RFC 2047 encoded words in UTF-8, in front of the Subject value of the
// header in `text`, with one blank between; adds "Subject: " + the encoded tag when there
// is no Subject. `text` may hold the body as well; only the header is changed.
void InsertSubjectTag(std::string& text, std::string_view tag);

// Repairs line ends: CR LF stays, a lone LF becomes CR LF, a lone CR (also one at the
// very end) is dropped. Returns whether anything changed; `data` is left as it was when not.
bool NormaliseLineEnds(std::string& data);

// Whether a stream of received chunks holds a bare line end: a CR not followed by LF or an
// LF not preceded by CR, judged across chunk boundaries too, since a receive may split a
// CR LF pair. An LF first in the stream counts as bare (nothing precedes it); a CR at the
// very end stays unjudged until more data comes.
class BareLineEndScanner {
 public:
  void Feed(std::string_view chunk);
  bool seen() const { return seen_; }

 private:
  bool seen_ = false;
  int last_ = -1;  // the last byte fed, -1 before the first
};

}  // namespace fm

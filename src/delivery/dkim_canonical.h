#pragma once
// The DKIM canonical forms (RFC 6376): the exact bytes a DKIM signature covers, so that
// the small changes mail commonly suffers in transit ("relaxed": whitespace, header
// folding and name case; "simple": only empty lines at the end of the body) do not break
// it. What is canonicalised is the message as the transmitter puts it on the wire: every
// line ending in CR LF (a bare LF gets its CR, as the transmitter gives it one) and no
// dot-stuffing (the receiver removes that before it verifies).

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

enum class DkimCanon { kSimple, kRelaxed };

// The header fields every signature covers, whenever the message has them: those that
// say who wrote the message, to whom, when and about what, and how its body is to be read.
inline constexpr std::array<std::string_view, 10> kDkimSignedFields = {
    "sender",  "from",         "to",           "cc",         "date",
    "subject", "mime-version", "content-type", "message-id", "in-reply-to"};

// One header field in its canonical form. `field` is the whole field: name, colon, value
// and continuation lines, normally with its final CR LF. Simple gives it back unchanged;
// relaxed gives the lower-case name, a colon, the value unfolded with every run of blanks
// and tabs made one blank and none at either end, and a CR LF.
std::string CanonicalHeaderField(std::string_view field, DkimCanon canon);

struct DkimSignedHeaders {
  // The names of the signed fields in the order they stand in the header, lower case; a
  // field present twice is named twice. The "h=" list.
  std::vector<std::string> names;
  // What the header hash covers: the canonical fields in the order of `names`. Where a
  // name repeats, its fields are taken from the bottom of the header upwards, because
  // that is the order in which a verifier takes them (so that fields added on the way by
  // prepending cannot be passed off as signed ones).
  std::string hash_input;
};

// Walks `header` (the header as it will be transmitted, up to and including the empty
// line that ends it; bare LF line ends are taken as CR LF) and picks the fields of
// kDkimSignedFields.
DkimSignedHeaders SelectSignedHeaders(std::string_view header, DkimCanon canon);

// The canonical body, produced while the body streams through in blocks of any size: the
// state between blocks is a handful of flags and the count of empty lines held back (they
// count only if a line with text follows), never the body itself. Output goes to `sink`
// in pieces of a bounded size.
class DkimBodyCanonicalizer {
 public:
  using Sink = std::function<void(std::string_view)>;

  DkimBodyCanonicalizer(DkimCanon canon, Sink sink);
  DkimBodyCanonicalizer(const DkimBodyCanonicalizer&) = delete;
  DkimBodyCanonicalizer& operator=(const DkimBodyCanonicalizer&) = delete;

  // The next bytes of the body, as stored.
  void Add(std::string_view data);
  // Ends the body: the line break every canonical body ends with (none for an empty
  // relaxed body, which canonicalises to nothing at all).
  void Finish();

 private:
  void LineEnd();
  void Text(char c);
  void Flush();

  DkimCanon canon_;
  Sink sink_;
  std::string out_;
  bool after_cr_ = false;             // the last byte was a CR that may begin a line break
  bool pending_blank_ = false;        // relaxed: blanks or tabs seen since the last text
  std::uint64_t pending_breaks_ = 0;  // line breaks not yet written
  bool any_text_ = false;             // relaxed: a line with text has been written
};

}  // namespace fm

#pragma once
// The content tests of the end of DATA for clients that are neither authenticated nor
// allowed to relay: sender trust, header well-formedness, the signature requirement of
// "_avs_dkim_domain", the subject and body word lists, the number list and the URI
// blocklists. The first refusal ends the check.
//
// Thread-safety: Check may run on several pool workers at once; the URI answer cache is
// guarded by its own lock.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/dns_query.h"

namespace fm {

class CConfig;
class CEventLog;

struct ContentMessage {
  std::string_view text;  // header, empty line, body
  std::uint64_t size = 0;
  std::string_view client_ip;
  std::string_view sender;  // the envelope sender, empty for the null sender
  const std::vector<std::string>* recipients = nullptr;
};

struct ContentRefusal {
  std::string reply;    // the whole SMTP reply line
  std::string journal;  // the anti-spam journal description, " - rejected - ..."
};

// What a local recipient's settings say about the sender.
enum class RecipientSenderRule { kNone, kTrusted, kExclusive, kUserBlocked, kDomainBlocked };

class CContentCheck {
 public:
  using Resolver = std::function<platform::DnsAnswer(std::string_view name, std::string_view dns_server)>;
  using Seconds = std::function<std::int64_t()>;
  using RecipientRule = std::function<RecipientSenderRule(std::string_view recipient, std::string_view sender)>;

  static constexpr std::size_t kMaxLookups = 10;
  static constexpr std::size_t kMaxNumbers = 10;
  static constexpr std::int64_t kCleanSeconds = 600;
  static constexpr std::int64_t kListedSeconds = 43200;
  static constexpr std::size_t kMaxCached = 20000;

  CContentCheck(const CConfig& config, CEventLog& log, RecipientRule recipient_rule, Resolver resolver = {},
                Seconds now = {});

  std::optional<ContentRefusal> Check(const ContentMessage& message);

 private:
  struct Cached {
    bool listed = false;
    std::int64_t stored = 0;
  };
  std::optional<ContentRefusal> CheckUris(const ContentMessage& message, std::string_view body);
  // Whether `host` is listed in `zone`, and whether the answer came from the cache.
  bool Listed(const std::string& host, const std::string& zone, bool& cached);

  const CConfig& config_;
  CEventLog& log_;
  RecipientRule recipient_rule_;
  Resolver resolver_;
  Seconds now_;
  std::mutex cache_lock_;
  std::unordered_map<std::string, Cached> cache_;
};

// The message's text for the word, number and URI tests: its text/plain parts decoded, and
// its text/html parts reduced to text, joined by line ends; a part in another charset is
// converted to UTF-8 first.
std::string MessageBodyText(std::string_view message);

// `text` with the characters people put between the digits of a telephone number (blanks,
// line ends, tabs, "+", ":", ".", "-", "/", "(" and ")") dropped.
std::string NormaliseNumbers(std::string_view text);

// Whether a word-list entry matches `text`: "{$r:" + expression + "}" searches with the
// expression (caseless); any other entry is a wildcard pattern for the whole text.
bool WordEntryMatches(std::string_view entry, std::string_view text);

// Whether the header block (up to the empty line) is made of field lines ("name:" with a
// printable name) and their continuation lines only, without NUL bytes.
bool HeaderWellFormed(std::string_view header);

}  // namespace fm

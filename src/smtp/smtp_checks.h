#pragma once
// The checks the SMTP policy calls at fixed points whose rules belong to other parts of
// the server: traffic limits, greylisting, SPF, DNS blocklists, attachment blocking and
// content tests, the database white list, the automatic safe list and the spam manager's task queue. Until a
// check is set up its answer is "not configured", which lets everything through and writes
// no trace note.
//
// Thread-safety: members are called from session and worker threads at once; an
// implementation guards its own state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fm {

struct SpfOutcome {
  int result = 0;              // 0 pass; the other values name the failure kinds
  std::string result_name;     // as written into the trace note
  std::string mechanism;       // the matched mechanism, or empty
  bool used_fallback = false;  // the automatic MX/A fallback decided
};

struct RblOutcome {
  bool listed = false;
  std::string server;          // the list that has the address
  std::string notes;           // trace notes the check wrote, each ending in "\r\n\t"
};

// A received message at the end of DATA, for the content checks.
struct ReceivedMessage {
  std::string_view text;       // the queue file: the server's header lines, then the message
  std::uint64_t size = 0;      // the message's own size in bytes
  std::string_view client_ip;
  bool authenticated = false;
  std::string_view sender;
  const std::vector<std::string>* recipients = nullptr;
};

enum class DbWhiteList { kNotConfigured, kListed, kNotListed, kConnectionFailed };

class ISmtpChecks {
 public:
  virtual ~ISmtpChecks() = default;

  // Submission traffic limits: true when the client address or the user (with its domain)
  // is over its limit with a message of `bytes` to `count` recipients on offer.
  virtual bool TrafficOverLimitByAddress(std::string_view /*ip*/, std::uint64_t /*bytes*/, std::uint64_t /*count*/) {
    return false;
  }
  virtual bool TrafficOverLimitByUser(std::string_view /*user*/, std::uint64_t /*bytes*/, std::uint64_t /*count*/) {
    return false;
  }
  // Counts one accepted message towards the limits.
  virtual void RecordTraffic(std::string_view /*ip*/, std::string_view /*auth_user*/, std::string_view /*sender*/,
                             std::string_view /*recipient*/, std::uint64_t /*bytes*/) {}
  // Greylisting: false asks the client to try again later.
  virtual bool GreylistPasses(std::string_view /*sender*/, std::string_view /*recipient*/,
                              std::string_view /*ip*/) {
    return true;
  }
  // SPF for the sender's domain; nothing when SPF is not available.
  virtual std::optional<SpfOutcome> CheckSpf(std::string_view /*domain*/, std::string_view /*ip*/,
                                             bool /*mx_a_fallback*/) {
    return std::nullopt;
  }
  // DNS blocklists for the client address; `sender` is the MAIL address (empty for the
  // null sender), `spf_pass` whether SPF passed for it.
  virtual RblOutcome CheckBlocklists(std::string_view /*ip*/, std::string_view /*sender*/, bool /*spf_pass*/) {
    return {};
  }
  // Attachment blocking: the whole reply when the message carries a blocked attachment.
  virtual std::optional<std::string> CheckAttachments(const ReceivedMessage& /*message*/) { return std::nullopt; }
  // The content tests for clients neither authenticated nor relay-allowed: the whole
  // reply when the message is refused.
  virtual std::optional<std::string> CheckContent(const ReceivedMessage& /*message*/) { return std::nullopt; }
  // The database white list of senders.
  virtual DbWhiteList CheckDbWhiteList(std::string_view /*sender*/) { return DbWhiteList::kNotConfigured; }
  // The recipient's automatic safe list holds the sender.
  virtual bool InAutoSafeList(std::string_view /*recipient*/, std::string_view /*sender*/) { return false; }
  // Hands a task text to the spam manager.
  virtual void QueueSpamTask(const std::string& /*task*/) {}
};

}  // namespace fm

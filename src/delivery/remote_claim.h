#pragma once
// What the picker does with a queued message that may have remote recipients before it
// claims it: choose the local address its remote deliveries leave from, and keep back the
// remote recipients whose destinations are at their delivery limit. Kept-back recipients
// stay queued in a file of their own, so one busy destination never holds up the others.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "delivery/delivery_address.h"
#include "delivery/delivery_slots.h"

namespace fm {

class CConfig;
class CEventLog;
class CStore;
class IOutboundLimits;

// The recipients now waiting for a delivery slot, by queue file. A waiting file is looked
// at again on every scanner pass; the journal gets one line when a recipient starts to
// wait, not one per pass, and a new one only after it got a slot and has to wait again.
//
// Thread-safety: the scanner threads share one; every call takes its lock.
class CPostponedRecipients {
 public:
  // Files that vanish while they wait (removed by hand) leave their marks behind; past this
  // many the marks are forgotten, which costs at most one repeated line each.
  static constexpr std::size_t kMaxMarks = 100000;

  // Marks `recipient` of `path` as waiting; true when it was not waiting already.
  bool Start(std::string_view path, std::string_view recipient);
  // The recipient of `path` no longer waits there (it got a slot, or moved to another file).
  void End(std::string_view path, std::string_view recipient);

 private:
  static std::string Key(std::string_view path, std::string_view recipient);
  std::mutex lock_;
  std::unordered_set<std::string> waiting_;
};

struct RemoteClaimEnv {
  const CConfig& config;
  CStore& store;
  IOutboundLimits& limits;
  CEventLog& log;
  CPostponedRecipients& postponed;
};

struct RemoteClaim {
  bool claim = false;         // false: leave the file queued for a later turn
  BindAddress bind;           // for the pick request
  // The slots of the remote recipients that go now; handed back when dropped.
  std::unique_ptr<CDeliverySlots> slots;
};

// Splits the recipients of the queue file `path` (".eml", not yet claimed) by whether
// their domain is a local mailbox domain, asks the limits for each remote one, and, when
// some must wait, rewrites the file to the recipients that may go now and queues the
// others in a new file beside it, journalling each recipient once when it starts to wait.
// A file it cannot read is claimed as it is: processing drops what is not a message.
RemoteClaim PrepareRemoteClaim(const std::string& path, const RemoteClaimEnv& env);

// The recipients of an X-Rcpt-To value: split at ";" and ",", each trimmed of blanks,
// tabs, CR, LF, "<" and ">"; empty entries dropped.
std::vector<std::string> SplitRecipientList(std::string_view text);

// "<" + address + ">".
std::string AngleAddress(std::string_view address);

// Recipients as X-Rcpt-To lists them when delivery rewrites it.
std::string JoinRecipientList(const std::vector<std::string>& recipients);

}  // namespace fm

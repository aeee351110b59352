/*
 * Before the picker claims a queue file, this code picks the local address for its remote
 * deliveries and keeps back remote recipients whose destinations have no free delivery slot.
 * PrepareRemoteClaim reads the queued header, chooses the bind address, and asks a CDeliverySlots
 * built for that address for one slot per remote recipient. Recipients that get no slot are moved
 * by SplitQueueFile into a new file beside the original, and the original is rewritten to hold
 * only the rest. CPostponedRecipients, shared by all calls, records each waiting recipient by
 * file, so that a wait is journalled only once.
 */
#include "delivery/remote_claim.h"

#include <fcntl.h>

#include <cerrno>

#include "core/config.h"
#include "core/event_log.h"
#include "core/text_util.h"
#include "delivery/queue_writer.h"
#include "mime/header_fields.h"
#include "platform/unique_fd.h"
#include "store/account_names.h"
#include "store/domain.h"

namespace fm {
namespace {

constexpr std::string_view kAddressTrim = " \t\r\n<>";

// A missing domain, a domain that cannot be opened or an alias domain all count as remote.
bool IsLocalMailboxDomain(CStore& store, std::string_view address) {
  const std::string domain = DomainOfAddress(address);
  if (domain.empty()) return false;
  auto opened = CDomain::Open(store, domain);
  return opened && opened->get_IsAlias() == 0;
}

// The bind address of a message, by who it is sent for: a forwarded copy by the
// forwarding account, else what reception chose, else the sending account or sender.
BindAddress ChooseBindAddress(std::string_view header, const CConfig& config) {
  const std::string table = config.GetString("_smtpsend_delivery_ipaddress");
  const std::string sender(TrimView(HeaderValue(header, "X-Sender"), kAddressTrim));
  const std::string forward(TrimView(HeaderValue(header, "X-FMS-Forward"), kAddressTrim));
  std::optional<BindAddress> found;
  std::string bind_header;
  // A forwarded copy ignores X-FMS-BINDIP: it looks up the forwarding account first, then the
  // sender.
  if (!forward.empty()) {
    found = LookupDeliveryAddress(table, forward);
    if (!found) found = LookupDeliveryAddress(table, sender);
  } else if (GetHeader(header, "X-FMS-BINDIP", bind_header)) {
    found = SplitBindAddress(bind_header);
  } else {
    std::string auth_user = HeaderValue(header, "X-FMS-Auth-User");
    auth_user = std::string(Trim(auth_user.substr(0, auth_user.find(';'))));
    if (!auth_user.empty()) found = LookupDeliveryAddress(table, auth_user);
    if (!found) found = LookupDeliveryAddress(table, sender);
  }
  // When no lookup found an address, a default BindAddress still passes through UsableBindAddress.
  return UsableBindAddress(found.value_or(BindAddress{}));
}

// Queues `postponed` in a new file beside `path` and rewrites `path` to `now`. The path of
// the new file, or "" when the split failed.
std::string SplitQueueFile(const std::string& path, int fd, std::string header,
                           const std::vector<std::string>& now, const std::vector<std::string>& postponed,
                           CEventLog& log) {
  const std::size_t slash = path.rfind('/');
  // A bare file name with no '/' gives the folder ".".
  const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  // The offset is taken before either header is rewritten, so both copies read the body from where
  // it starts in the original file.
  const auto body_offset = static_cast<long long>(header.size());
  // The postponed copy is written first: a crash between the two writes then delivers
  // the postponed recipients twice rather than never.
  std::string later = header;
  SetQueueHeader(later, "X-Rcpt-To", JoinRecipientList(postponed));
  std::string copy = WriteQueueCopy(folder, later, fd, body_offset);
  if (copy.empty()) {
    log.SystemError(static_cast<std::uint32_t>(errno), "forward creates file failed!");
    return {};
  }
  SetQueueHeader(header, "X-Rcpt-To", JoinRecipientList(now));
  if (!ReplaceQueueFile(path, header, fd, body_offset)) {
    log.SystemError(static_cast<std::uint32_t>(errno), "forward creates file failed!");
    return {};
  }
  return copy;
}

}  // namespace

// The path keeps its case while the recipient is lowercased, so "A@x" and "a@x" on one file share
// a mark.
std::string CPostponedRecipients::Key(std::string_view path, std::string_view recipient) {
  std::string key(path);
  key += '\n';
  key += ToLowerAscii(recipient);
  return key;
}

bool CPostponedRecipients::Start(std::string_view path, std::string_view recipient) {
  std::lock_guard guard(lock_);
  // Once the set is full, every mark is dropped at once instead of one by one.
  if (waiting_.size() >= kMaxMarks) waiting_.clear();
  return waiting_.insert(Key(path, recipient)).second;
}

void CPostponedRecipients::End(std::string_view path, std::string_view recipient) {
  std::lock_guard guard(lock_);
  waiting_.erase(Key(path, recipient));
}

std::vector<std::string> SplitRecipientList(std::string_view text) {
  std::vector<std::string> recipients;
  while (!text.empty()) {
    // For "a@x; <b@y>,,c@z" the loop yields a@x, b@y and c@z, and the empty entry between the two
    // commas is skipped.
    const std::size_t stop = text.find_first_of(";,");
    const std::string_view item = TrimView(text.substr(0, stop), kAddressTrim);
    if (!item.empty()) recipients.emplace_back(item);
    text = stop == std::string_view::npos ? std::string_view() : text.substr(stop + 1);
  }
  return recipients;
}

std::string AngleAddress(std::string_view address) {
  std::string angled;
  angled.reserve(address.size() + 2);
  angled.append(1, '<').append(address).append(1, '>');
  return angled;
}

std::string JoinRecipientList(const std::vector<std::string>& recipients) {
  std::string joined;
  for (const std::string& recipient : recipients) {
    // ",\r\n\t" puts each further recipient on a folded continuation line of the header.
    if (!joined.empty()) joined += ",\r\n\t";
    joined += recipient;
  }
  return joined;
}

RemoteClaim PrepareRemoteClaim(const std::string& path, const RemoteClaimEnv& env) {
  RemoteClaim claim;
  claim.claim = true;
  claim.bind = UsableBindAddress({});
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string header;
  // An unreadable file is still claimed, with the default bind address and no slots.
  if (!fd || !ReadQueueHeader(fd.get(), header)) return claim;
  claim.bind = ChooseBindAddress(header, env.config);
  claim.slots = std::make_unique<CDeliverySlots>(env.limits, claim.bind.ip);

  const std::string sender(TrimView(HeaderValue(header, "X-Sender"), kAddressTrim));
  std::string client_ip(Trim(HeaderValue(header, "X-Originating-IP")));
  if (client_ip.empty()) client_ip = "[internal]";
  std::vector<std::string> now;
  std::vector<std::string> postponed;
  for (std::string& recipient : SplitRecipientList(HeaderValue(header, "X-Rcpt-To"))) {
    if (IsLocalMailboxDomain(env.store, recipient)) {
      now.push_back(std::move(recipient));
    } else if (claim.slots->Acquire(recipient)) {
      // Clearing the mark means that if this recipient has to wait again later, a new journal line
      // is written.
      env.postponed.End(path, recipient);
      now.push_back(std::move(recipient));
    } else {
      // Start is true only on the first wait, so a pass that rescans the file writes no line.
      if (env.postponed.Start(path, recipient))
        env.log.RemoteDeliveryError(sender, recipient, client_ip,
                                    "postponed: delivery limit reached for " + claim.bind.ip);
      postponed.push_back(std::move(recipient));
    }
  }
  // When every recipient may go now, the file is left untouched and the claim keeps its slots.
  if (postponed.empty()) return claim;
  const std::string copy = now.empty()
                               ? std::string()
                               : SplitQueueFile(path, fd.get(), std::move(header), now, postponed, env.log);
  if (copy.empty()) {
    // Dropping the slots hands back those acquired for the recipients that were to go now.
    claim.slots.reset();
    claim.claim = false;
    return claim;
  }
  // The waiting recipients moved to the new file: their wait goes on there.
  for (const std::string& recipient : postponed) {
    // The marks follow the recipients to the new file, so their waiting there is not journalled
    // again.
    env.postponed.End(path, recipient);
    env.postponed.Start(copy, recipient);
  }
  return claim;
}

}  // namespace fm

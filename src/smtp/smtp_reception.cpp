// The DATA side of CIoSmtpD: the server's header block, the message data into the queue
// file, the end-of-data checks, and the commit into a queue folder that "250 message
// queued" promises.

#include <cerrno>
#include <optional>

#include "core/config.h"
#include "core/event_log.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "delivery/delivery_address.h"
#include "delivery/filter_settings.h"
#include "delivery/reception_rules.h"
#include "mime/header_fields.h"
#include "net/connection_monitor.h"
#include "platform/time_format.h"
#include "smtp/data_checks.h"
#include "smtp/smtp_address.h"
#include "smtp/reception_header.h"
#include "smtp/smtp_checks.h"
#include "smtp/smtp_greeting.h"
#include "smtp/smtp_session.h"
#include "store/personal_config.h"

namespace fm {
namespace {

// Data this far beyond the size limit is not worth reading to the end: the client is cut off.
constexpr std::uint64_t kOverLimitSlack = 31457280;

}  // namespace

// Prepares the queue file before answering 354. The delivery-address table is searched by the
// login first (only when authenticated), then by the sender, and a match replaces the local IP and
// the SMTP domain in the header block. The size setting is multiplied by 1024, and a negative
// value is clamped to zero, which means no limit: 5120 gives 5242880 bytes.
void CIoSmtpD::Data() {
  ReceptionFacts facts;
  facts.helo = helo_;
  facts.ehlo = ehlo_;
  const std::string table = config_.GetString("_smtpsend_delivery_ipaddress");
  std::optional<BindAddress> bind;
  if (client_.authenticated) bind = LookupDeliveryAddress(table, client_.auth_user);
  if (!bind) bind = LookupDeliveryAddress(table, envelope_.sender);
  if (bind) {
    facts.table_bind_ip = bind->ip;
    facts.table_host = bind->host;
  }
  facts.bind_ip = facts.table_bind_ip.empty() ? LocalIp() : facts.table_bind_ip;
  facts.host = facts.table_host.empty() ? SmtpDomain(config_) : facts.table_host;
  facts.hide_ip = config_.GetInt("smtpsend/delivery/hideip") == 1;
  facts.date = platform::MailDateNow();
  facts.track_id = TrackingId(client_.messages_queued + Sequence());
  facts.rbl_action = config_.GetInt("rbls/action");
  facts.rbl_approver = Trim(config_.GetString("rbls/approver"));
  facts.rbl_disabled_domains = config_.GetString("_rbls_disableddomains");

  // The blocklist flag from the envelope checks survives only if BlocklistFlagStays accepts it
  // against the rbls settings read just above. Nothing here can set it again once it is cleared.
  envelope_.rbl_listed = envelope_.rbl_listed && BlocklistFlagStays(facts, envelope_);

  queue_.Open(envelope_.all_local, Sequence());
  // The server's header block is the first thing in the file. If it cannot be written, the partly
  // made file is dropped and the reply counts an error.
  if (!queue_.Write(BuildReceptionHeader(facts, client_, envelope_))) {
    queue_.Abort();
    return Reply("500 server error\r\n", true);
  }
  // Only message data is counted, not the header block written above. The size limit and the
  // traffic figures therefore measure the client's bytes alone.
  data_bytes_ = 0;
  size_limit_ = static_cast<std::uint64_t>(std::max(config_.GetInt("smtpd/message/maxsize"), 0)) * 1024;
  // From here on, OnReceiveDone passes every chunk to ReceiveData instead of the line reader.
  state_ = State::kData;
  Reply("354 Start mail input; end with <CRLF>.<CRLF>\r\n");
}

// WriteData reports how many bytes of the chunk it consumed, and whatever follows the end mark
// goes back to the line reader. A write failure, or data more than kOverLimitSlack beyond a
// non-zero limit, aborts the file and returns false, which closes the connection without a reply.
// Data over the limit but within the slack is read to the end and refused later in
// CheckReceivedData.
bool CIoSmtpD::ReceiveData(std::string_view chunk) {
  bool failed = false;
  const std::size_t used = queue_.WriteData(chunk, failed);
  data_bytes_ += used;
  if (failed || (size_limit_ > 0 && data_bytes_ > size_limit_ + kOverLimitSlack)) {
    queue_.Abort();
    return false;  // cut off without a reply
  }
  // No end mark yet, so the session asks for more data and stays in the data state.
  if (!queue_.Complete()) {
    PostReceive();
    return true;
  }
  // Whatever followed the end mark is the client's next command.
  reader_.Append(chunk.substr(used));
  EndOfData();
  return true;
}

// The state returns to commands at once, so later bytes are read as command lines. A message of
// kMinDataBytes or fewer is refused here on the I/O thread, with an error counted and no worker
// used.
void CIoSmtpD::EndOfData() {
  transcript_.DataReceived(data_bytes_);
  state_ = State::kCommand;
  if (data_bytes_ <= kMinDataBytes) return Reply(std::string(data_reply::kTooSmall), true);
  // The checks read and rewrite the queue file and the commit syncs the disk, so both run
  // on a pool worker; the session has nothing outstanding until the answer is sent.
  RunOffIoThread([this] {
    // The order matters. A refusal from the header and size checks keeps the connection open,
    // while a refusal from the filter rules or the content checks also sets quit_, closing it
    // after the reply. Only when all of them pass is the message committed.
    if (std::optional<std::string> refusal = CheckReceivedData())
      return RunOnIoThread([this, text = std::move(*refusal)]() mutable { Reply(std::move(text), true); });
    std::optional<std::string> refusal = FilterRefusal();
    if (!refusal) refusal = ContentRefusal();
    if (refusal) {
      return RunOnIoThread([this, text = std::move(*refusal)]() mutable {
        quit_ = true;
        Reply(std::move(text), true);
      });
    }
    Inject();
  });
}

// Skips all the work when no global filter rule holds the refuse action text. A failed read of the
// file's front also lets the message through. Otherwise only the header part, the sender, the
// recipient addresses and the queue file size go to ReceptionRefusal.
std::optional<std::string> CIoSmtpD::FilterRefusal() {
  const std::string rules = CPersonalConfig(Context().ProgramFolder() + "/config").Get(kGlobalFiltersSetting);
  if (rules.find(kRefuseActionText) == std::string::npos) return std::nullopt;
  std::string front;
  if (!queue_.ReadFront(kMaxHeaderPart + 4, front)) return std::nullopt;
  FilterMessage message{std::string_view(front).substr(0, FindHeaderPart(front).size), envelope_.sender, {},
                        queue_.Size()};
  for (const auto& [address, parameters] : envelope_.recipients) message.recipients.push_back(address);
  std::optional<std::string> text = ReceptionRefusal(rules, message);
  if (!text) return std::nullopt;
  return "550 message was refused by rule - " + *text + "\r\n";
}

// Past the first test, CheckAttachments runs whenever either setting is on. CheckContent runs only
// for clients that are neither authenticated nor relay-allowed, and only with "avs/enabled" at 1
// or more.
std::optional<std::string> CIoSmtpD::ContentRefusal() {
  const bool content_tests = config_.GetInt("avs/enabled") >= 1 && !client_.authenticated && !client_.relay_allowed;
  // Both checks off: the message need not be read back at all.
  if (config_.GetInt("avd/enabled") == 0 && !content_tests) return std::nullopt;
  platform::MappedFile mapping;
  std::string copy;  // where the file system cannot map the file
  std::string_view text;
  // The file is mapped when possible and read into `copy` otherwise. Only a failed read refuses,
  // with 553.
  if (!queue_.ViewAll(mapping, text)) {
    if (!queue_.ReadAll(copy)) return std::string("553 internal content filter error.\r\n");
    text = copy;
  }
  std::vector<std::string> recipients;
  for (const auto& [address, parameters] : envelope_.recipients) recipients.push_back(address);
  // The message holds views into `text` and a pointer to `recipients`, so both locals must outlive
  // the two check calls below.
  const ReceivedMessage message{text, data_bytes_, client_.ip, client_.authenticated, envelope_.sender, &recipients};
  if (std::optional<std::string> refusal = checks_.CheckAttachments(message)) return refusal;
  return content_tests ? checks_.CheckContent(message) : std::nullopt;
}

// Each step returns a complete reply on refusal, which EndOfData sends with an error counted.
// Order: header rules, a missing empty line, internal header lines scrubbed, traffic limits, the
// size limit, then the subject tag.
std::optional<std::string> CIoSmtpD::CheckReceivedData() {
  const std::string server_error = "500 server error\r\n";
  std::string front;
  if (!queue_.ReadFront(kMaxHeaderPart + 4, front)) return server_error;
  const HeaderPart part = FindHeaderPart(front);
  std::vector<std::string> recipients;
  for (const auto& [address, parameters] : envelope_.recipients) recipients.push_back(address);
  if (std::optional<std::string> refusal =
          CheckHeaderRules(front.substr(0, part.size), queue_.Size(), recipients, config_.GetInt("smtpd/bccdeny") > 0))
    return refusal;
  // A message of header lines only gets the empty line that ends a header.
  if (!part.has_empty_line && queue_.Size() == part.size &&
      !queue_.Write(front.substr(0, part.size).ends_with("\r\n") ? "\r\n" : "\r\n\r\n"))
    return server_error;

  std::string header = front.substr(0, part.size);
  // The front of the file is rewritten only when ScrubInternalHeaders reports a change. Its edited
  // text stays in `header` for the subject tag below.
  if (ScrubInternalHeaders(header, client_.authenticated, envelope_.rbl_listed) > 0 &&
      !queue_.ReplaceFront(header.size(), header))
    return server_error;

  // An unauthenticated client is measured by its address, offering bytes times all recipients:
  // 20000 bytes to 3 recipients offers 60000 and a count of 3. A login is measured only by the
  // recipients outside its own domain: a@x sending to two x recipients and one y recipient offers
  // 20000 and a count of 1.
  if (config_.GetInt("traffic/enabled") >= 1) {
    const std::uint64_t all = envelope_.recipients.size();
    if (!client_.authenticated && checks_.TrafficOverLimitByAddress(client_.ip, data_bytes_ * all, all))
      return std::string(data_reply::kIpTraffic);
    // Only mail leaving the user's domain counts towards its limits.
    const std::uint64_t outside = RecipientsOutsideDomain(envelope_, DomainOf(client_.auth_user));
    if (client_.authenticated && outside > 0 &&
        checks_.TrafficOverLimitByUser(client_.auth_user, data_bytes_ * outside, outside))
      return std::string(data_reply::kUserTraffic);
  }
  // Data over the limit but within the slack ends here with a refusal rather than a cut
  // connection.
  if (size_limit_ > 0 && data_bytes_ > size_limit_) return std::string(data_reply::kSizeLimit);

  // InsertSubjectTag makes the header longer, so the old length is taken first and that much of
  // the file is replaced by the new text.
  const std::string tag = SubjectTagFor(config_.GetString("_smtpd_prefix_header"), client_.ip);
  if (!tag.empty()) {
    const std::size_t old_size = header.size();
    InsertSubjectTag(header, tag);
    if (!queue_.ReplaceFront(old_size, header)) return server_error;
  }
  return std::nullopt;
}

void CIoSmtpD::Inject() {
  std::string reply;
  // Bare line ends are normalised only for files from 1 byte up to kMaxNormaliseBytes, read whole
  // into memory. A failed read or no change leaves the file as it is.
  if (queue_.BareLineEndSeen() && queue_.Size() >= 1 && queue_.Size() <= kMaxNormaliseBytes) {
    std::string all;
    if (queue_.ReadAll(all) && NormaliseLineEnds(all)) queue_.ReplaceAll(all);
  }
  std::string front, subject;
  // The subject only feeds the event-log entries written after the commit.
  queue_.ReadFront(kMaxHeaderPart, front);
  GetHeader(front.substr(0, FindHeaderPart(front).size), "Subject", subject);

  // A connection that is busy committing must not look idle to the sweep.
  if (Record() != nullptr) Record()->Touch();
  // An empty path means the commit failed. errno is logged and the client gets 451, a temporary
  // refusal, and the envelope is kept.
  const std::string path = queue_.Commit();
  if (path.empty()) {
    Context().EventLog().SystemError(static_cast<std::uint32_t>(errno), "failed to inject message to queue");
    reply = "451 failed to inject message to queue, please try later.\r\n";
  } else {
    // The event-log sender is "null" for the null sender. When a login sends under an address that
    // does not start with the login, it reads "login / sender", for example "a@x / b@y".
    std::string from = envelope_.sender.empty() ? std::string("null") : envelope_.sender;
    if (client_.authenticated && !StartsWithIgnoreCase(envelope_.sender, client_.auth_user))
      from = client_.auth_user + " / " + from;
    // Traffic is recorded once per recipient, each time with the full data size.
    for (const auto& [address, parameters] : envelope_.recipients) {
      checks_.RecordTraffic(client_.ip, client_.auth_user, envelope_.sender, address, data_bytes_);
      Context().EventLog().MessageReceived(client_.ip, from, address, subject);
    }
    reply = "250 message queued\r\n";
  }
  const bool queued = !path.empty();
  // The session's message count and the envelope reset change only after a successful commit, and
  // they are done on the I/O thread in the same step as the reply.
  RunOnIoThread([this, queued, reply = std::move(reply)]() mutable {
    if (queued) {
      ++client_.messages_queued;
      ResetEnvelope(client_, envelope_);
    }
    Reply(std::move(reply));
  });
}

}  // namespace fm

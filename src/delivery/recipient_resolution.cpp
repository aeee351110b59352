// Where each recipient of a message goes: a local mailbox, a copy re-queued for another
// address (catch-all, alias domains, alias members), or a remote delivery.

#include <algorithm>

#include "core/config.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "delivery/list_decoration.h"
#include "delivery/mailing_list.h"
#include "delivery/queue_writer.h"
#include "delivery/remote_claim.h"
#include "delivery/smtp_helper.h"
#include "mime/header_fields.h"
#include "mime/stored_header.h"
#include "platform/file_util.h"
#include "store/account_names.h"
#include "store/domain.h"
#include "store/mail.h"
#include "store/user.h"
#include "store/user_collection.h"

namespace fm {
namespace {

constexpr std::uint32_t kAliasToRealDomain = 0x1;
constexpr std::uint32_t kAliasToOneAddress = 0x2;
constexpr std::uint32_t kAliasToRemote = 0x4;
// Alias members go out in copies of this many recipients each.
constexpr std::size_t kAliasBatch = 50;
// The catch-all copy is never made for this address: it would bounce virus reports
// around the domain.
constexpr std::string_view kAntivirusPostmaster = "postmaster-antivirus";

std::string RecipientLine(const std::vector<std::string>& members, std::size_t from, std::size_t to) {
  std::string line;
  for (std::size_t index = from; index < to; ++index) {
    if (!line.empty()) line += ",\r\n\t";
    line += AngleAddress(members[index]);
  }
  return line;
}

std::vector<std::string> SplitMembers(std::string_view text) {
  std::vector<std::string> members;
  while (!text.empty()) {
    const std::size_t eol = text.find_first_of("\n,;");
    const std::string_view member = TrimView(text.substr(0, eol), " \t\r\n<>");
    if (!member.empty()) members.emplace_back(member);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  }
  return members;
}

}  // namespace

void CSmtpHelper::ProcDomains() {
  if (ApplyGlobalRules()) return;
  for (const std::string& address : SplitRecipientList(recipient_text_)) ResolveRecipient(address);
}

void CSmtpHelper::ResolveRecipient(const std::string& address) {
  AddressParts parts;
  if (!SplitAddress(address, parts)) return Fail(address, delivery_reason::kInvalid);
  // Mail to the server's own mailbox is for the services that use it, not a person.
  if (EqualsIgnoreCase(parts.user, "system")) return;
  if (ApplyOutboundRules(address)) return;
  CDomain* domain = Domain(parts.domain);
  if (!domain) {
    remote_.push_back(address);
    return;
  }
  if (domain->get_IsEnabled() == 0) return Fail(address, "no such user 1.1");
  if (domain->get_IsAlias() != 0)
    return ResolveAliasDomain(parts.user, address, domain->get_Flags(), domain->get_Option());

  const std::string account = parts.user + "@" + domain->get_Name();
  if (Account(parts.user + "@" + domain->get_Name()) != nullptr) {
    local_.push_back(account);
    return;
  }
  const std::string catch_all(TrimView(domain->get_Option(), " \t\r\n<>"));
  // Only an existing account catches: a catch-all naming an unknown address of its own
  // domain would send the copy round for ever.
  if (config_.GetInt("smtpsend/catchallflags") > 0 && catch_all.find('@') != std::string::npos &&
      !EqualsIgnoreCase(parts.user, kAntivirusPostmaster) && !EqualsIgnoreCase(catch_all, account) &&
      (!EqualsIgnoreCase(DomainOfAddress(catch_all), domain->get_Name()) || Account(catch_all) != nullptr)) {
    Requeue(AngleAddress(catch_all), address, "", false, address);
    return;
  }
  Fail(address, "no such user 1.2");
}

void CSmtpHelper::ResolveAliasDomain(const std::string& user, const std::string& address, std::uint32_t flags,
                                     const std::string& real_domain) {
  if (flags & kAliasToRealDomain) {
    std::string extra;
    std::string list;
    if (!GetHeader(header_, "X-Originating-List", list)) extra = "X-Originating-List: " + address + "\r\n";
    Requeue(AngleAddress(user + "@" + std::string(TrimView(real_domain))), address, extra, false, address);
  } else if (flags & kAliasToOneAddress) {
    Requeue(AngleAddress(TrimView(real_domain, " \t\r\n<>")), address, "", false, address);
  } else if (flags & kAliasToRemote) {
    remote_.push_back(address);
  }
}

void CSmtpHelper::ProcRcpts() {
  std::vector<std::string> accounts;
  for (std::size_t index = 0; index < local_.size(); ++index) {
    const std::string& address = local_[index];
    if (std::find_if(accounts.begin(), accounts.end(), [&](const std::string& seen) {
          return EqualsIgnoreCase(seen, address);
        }) != accounts.end())
      continue;
    CUser* account = Account(address);
    if (account && account->get_IsAlias() != 0) {
      ExpandAlias(*account, address, index);
      continue;
    }
    accounts.push_back(address);
  }
  local_ = std::move(accounts);
}

void CSmtpHelper::ExpandAlias(CUser& alias, const std::string& address, std::size_t position) {
  if (alias.get_IsEnabled() == 0) return Fail(address, delivery_reason::kAliasDisabled);
  const bool lists = config_.GetInt("listd/enabled") > 0;
  if (lists && CMailingList(root_).HandleListCommand(alias, address, header_, path_, sender_,
                                                     base_name_ + "." + std::to_string(position))) {
    trace_.Verbose("list command for " + address);
    return;
  }
  std::string text;
  if (!alias.get_AliasText(text)) return Fail(address, delivery_reason::kAliasDisabled);
  std::vector<std::string> members;
  if (Trim(text) == "*") {
    CUserCollection everyone(store_, alias.get_Domain(), alias.DomainFolder());
    for (int index = 0; index < everyone.get_Count(); ++index) {
      const std::string name = everyone.get_Name(index);
      if (!EqualsIgnoreCase(name + "@" + alias.get_Domain(), address)) members.push_back(name + "@" + alias.get_Domain());
    }
  } else {
    members = SplitMembers(text);
  }
  // An alias listing itself, or the list it was reached through, would send copies round
  // in a circle; those members are left out.
  std::string parent;
  const bool nested = GetHeader(header_, "X-Originating-List", parent);
  parent = Trim(parent, " \t\r\n<>");
  std::erase_if(members, [&](const std::string& member) {
    return EqualsIgnoreCase(member, address) || (nested && EqualsIgnoreCase(member, parent));
  });
  if (members.empty()) return;

  std::string extra = "X-Originating-List: " + address + "\r\n";
  if (nested) extra += "X-FMS-Parent-List: " + parent + "\r\n";

  // A list decorates what it distributes; a message too large to edit goes out as it came.
  const ListSettings settings = lists ? ListSettings::Of(alias) : ListSettings{};
  const bool replace_to = lists && config_.GetInt("listd/replaceto") > 0;
  std::string message;
  const bool decorate = lists && (replace_to || !settings.Empty()) && ReadMessage(message);
  // Every copy counts towards the poster's traffic, like the mail it hands over itself.
  ITrafficRecorder& traffic = root_.TrafficRecorder();
  if (decorate && settings.Personalised(replace_to)) {
    // Each copy's data is synced as it is written, the folders once after the last: the
    // post itself is removed only after this returns, so no copy can be lost.
    std::vector<std::string> copies;
    copies.reserve(members.size());
    for (std::size_t member = 0; member < members.size(); ++member) {
      std::string copy = message;
      DecorateForList(settings, address, members[member], replace_to, copy);
      if (WriteCopy(member % 2 == 0 ? "queuea1" : "queuea", AngleAddress(members[member]), "", extra, address, &copy,
                    &copies))
        traffic.Record(client_ip_, auth_user_, sender_, members[member], copy.size());
    }
    SyncCopies(copies);
    return;
  }
  if (decorate) DecorateForList(settings, address, "", false, message);
  const std::uint64_t size = decorate ? message.size() : static_cast<std::uint64_t>(file_size_);
  const std::size_t batches = (members.size() + kAliasBatch - 1) / kAliasBatch;
  for (std::size_t batch = 0; batch < batches; ++batch) {
    const std::size_t from = batch * kAliasBatch;
    const std::size_t to = std::min(members.size(), from + kAliasBatch);
    // Big lists alternate between two folders, so two scanners share the work; the last
    // copy always goes to "queuea".
    const bool last = batch + 1 == batches;
    const char* folder = !last && batch % 2 == 0 ? "queuea1" : "queuea";
    if (!WriteCopy(folder, RecipientLine(members, from, to), "", extra, address, decorate ? &message : nullptr))
      continue;
    for (std::size_t member = from; member < to; ++member)
      traffic.Record(client_ip_, auth_user_, sender_, members[member], size);
  }
}

bool CSmtpHelper::ReadMessage(std::string& message) {
  if (platform::ReadWholeFile(path_, message, kMaxReparsedMessage) != platform::ReadStatus::kOk) return false;
  message.replace(0, std::min(message.size(), HeaderBlockSize(message)), header_);
  return true;
}

}  // namespace fm

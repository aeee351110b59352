/*
 * Works out an account's effective mailbox limit and puts one quota notice into its Inbox,
 * skipping it when the newest Inbox message already carries the notice mark field.
 */
#include "store/mailbox_quota.h"

#include <ctime>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/text_util.h"
#include "mime/mail_dates.h"
#include "store/domain.h"
#include "store/mail.h"
#include "store/mail_collection.h"
#include "store/mbx.h"
#include "store/mbx_collection.h"
#include "store/user.h"

namespace fm {
namespace {

// The field the notice template carries, by which a notice is recognised.
constexpr std::string_view kQuotaMarkField = "X-FMS-Quota";

}  // namespace

std::uint32_t QuotaLimitKb(const CUser& user, const CDomain& domain) {
  const auto user_limit = static_cast<std::uint32_t>(user.get_MaxMbxSize());
  const auto domain_limit = static_cast<std::uint32_t>(domain.get_MaxMbxSize());
  // User 0 takes the domain value; user 500 with domain 300 gives 300; user 200 with domain 0
  // gives 200.
  if (user_limit == 0) return domain_limit;
  if (domain_limit != 0 && user_limit > domain_limit) return domain_limit;
  return user_limit;
}

void WriteQuotaNotice(CMBXCollection& mailboxes, CConfig& config, std::string_view address, std::string_view detail) {
  CMBX* inbox = mailboxes.get_ItemByName(kInboxName);
  if (inbox == nullptr) return;
  CMailCollection& items = inbox->get_Items();
  // Index 0 under descending IMAP4 order is the newest message; a null result, as for an empty
  // Inbox, lets the notice through.
  const std::shared_ptr<CMail> newest = items.get_Items(0, "sort=imap4;order=desc");
  if (newest && !newest->get_Field(kQuotaMarkField).empty()) return;

  std::string notice = config.GetQuotaReport();
  ReplaceAll(notice, "{$detail}", detail);
  // Date, with the current time, and To are put ahead of the template's own lines.
  notice.insert(0, "Date: " + FormatDate(static_cast<std::int64_t>(std::time(nullptr))) + "\r\nTo: " +
                       std::string(address) + "\r\n");
  items.AddText(notice, 0, "", true);
}

}  // namespace fm

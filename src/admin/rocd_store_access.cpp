/*
 * Holds the checks the store requests share. ManagesDomain and ReachesAccount decide who may work
 * on a domain or an account. ReadSettingRequest and AnswerSetting read, write and answer one
 * settings file.
 */
#include "admin/rocd_store_access.h"

#include "admin/rocd_frame.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "store/mail_store.h"
#include "store/personal_config.h"

namespace fm::rocd {

CStore& StoreOf(Call& call) { return call.context.MailStore()->Store(); }

// The administrator passes for every domain. A domain administrator passes only for the domain its
// identity names, compared without case.
bool ManagesDomain(const Identity& identity, std::string_view domain) {
  if (identity.level == kLevelSystem) return true;
  return identity.level == kLevelDomainAdmin && EqualsIgnoreCase(identity.domain, domain);
}

bool ReachesAccount(const Identity& identity, std::string_view domain, std::string_view user) {
  // A plain user reaches only the account whose domain and name both equal its own.
  if (ManagesDomain(identity, domain)) return true;
  return identity.level == kLevelUser && EqualsIgnoreCase(identity.domain, domain) &&
         EqualsIgnoreCase(identity.user, user);
}

// Only 0 (read) and 1 (write) are accepted; any other op fails together with a bad name.
bool SettingRequest::Valid() const { return op <= 1 && IsValidSettingName(name); }

void ReadSettingRequest(BodyReader& reader, SettingRequest& out) { reader.Number(out.op).Text(out.name).Text(out.value); }

bool IsPathSetting(std::string_view name) {
  return EqualsIgnoreCase(name, "mbx_redirect") || EqualsIgnoreCase(name, "rootfolder");
}

Reply AnswerSetting(const Identity& identity, CPersonalConfig& config, const SettingRequest& request) {
  // The path check comes before Set, so a refused write changes nothing.
  if (request.op == 1 && IsPathSetting(request.name) && identity.level != kLevelSystem) return Fail(kNoPermission);
  if (request.op == 1 && !config.Set(request.name, request.value)) return Fail(kFailed);
  // Both ops answer with what Get returns afterwards, so a write's reply shows the stored content.
  return Success(BodyWriter().Text(config.Get(request.name)).Take());
}

}  // namespace fm::rocd

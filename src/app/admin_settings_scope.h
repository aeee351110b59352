#pragma once
// How ferrymail-admin commands reach a settings store (see store/personal_config.h): the
// server's "config" folder, a domain's or an account's. Each helper opens the owner,
// runs `use` on its store and throws CommandError when the owner does not exist.

#include <ostream>
#include <string>
#include <string_view>

#include "app/admin_context.h"
#include "store/account_names.h"
#include "store/domain.h"
#include "store/personal_config.h"
#include "store/user.h"

namespace fm::admin {

template <typename Use>
void WithServerSettings(AdminContext& context, Use use) {
  CPersonalConfig settings(context.ProgramFolder() + "/config");
  use(settings);
}

template <typename Use>
void WithDomainSettings(AdminContext& context, const std::string& name, Use use) {
  if (!IsValidDomainName(name)) throw CommandError{"\"" + name + "\" is not a valid domain name"};
  auto domain = CDomain::Open(context.Store(), name);
  if (!domain) throw CommandError{"no domain " + name};
  use(domain->get_Config());
}

template <typename Use>
void WithAccountSettings(AdminContext& context, const std::string& address, Use use) {
  AddressParts parts;
  if (!SplitAddress(address, parts)) throw CommandError{"\"" + address + "\" is not a valid account address"};
  auto user = CUser::Open(context.Store(), parts.domain, parts.user);
  if (!user) throw CommandError{"no account " + address};
  use(user->get_Config());
}

// `owner` is "server", a domain or an account address.
template <typename Use>
void WithSettings(AdminContext& context, const std::string& owner, Use use) {
  if (owner == "server") return WithServerSettings(context, use);
  if (owner.find('@') != std::string::npos) return WithAccountSettings(context, owner, use);
  if (!IsValidDomainName(owner)) throw CommandError{"\"" + owner + "\" is neither server, a domain nor an account"};
  WithDomainSettings(context, owner, use);
}

// Prints a setting's text, ending it with a line break when it has none, so the shell
// prompt does not run on from the last line.
inline void PrintSettingText(std::ostream& out, std::string_view text) {
  out << text;
  if (!text.empty() && text.back() != '\n') out << "\n";
}

}  // namespace fm::admin

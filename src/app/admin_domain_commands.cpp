// ferrymail-admin domain ...: create, alias, list, show and remove domains.

#include "admin/account_events.h"
#include "app/admin_commands.h"
#include "store/account_names.h"
#include "store/domain.h"
#include "store/domain_collection.h"
#include "store/records.h"
#include "store/user_collection.h"

namespace fm::admin {

namespace {

// Checks the name's form before looking it up, so a malformed name gets its own message; the
// caller owns the returned domain.
std::unique_ptr<CDomain> OpenDomain(AdminContext& context, const std::string& name) {
  if (!IsValidDomainName(name)) throw CommandError{"\"" + name + "\" is not a valid domain name"};
  auto domain = CDomain::Open(context.Store(), name);
  if (!domain) throw CommandError{"no domain " + name};
  return domain;
}

void DomainAdd(AdminContext& context, const Args& args) {
  const std::string& name = args.words[0];
  if (!IsValidDomainName(name)) throw CommandError{"\"" + name + "\" is not a valid domain name"};
  if (CDomain::Open(context.Store(), name)) throw CommandError{"domain " + name + " exists already"};
  const std::string catch_all = args.Option("catch-all");
  // The catch-all is only checked for form, and only when given; an empty one is passed on as it
  // is.
  if (!catch_all.empty()) {
    AddressParts parts;
    if (!SplitAddress(catch_all, parts)) throw CommandError{"\"" + catch_all + "\" is not a valid address"};
  }
  CDomainCollection domains(context.Store());
  // Every option argument is read before Add runs, so a bad number raises UsageError before
  // anything is created; absent numbers pass 0, and --disabled passes 0 instead of 1.
  CDomain* domain = domains.Add(name, args.Number("max-users").value_or(0), args.Number("max-message-kb").value_or(0),
                                args.Number("max-mbx-kb").value_or(0), args.Has("disabled") ? 0 : 1, 0, catch_all,
                                kDomainSizeUnitFlag);
  if (domain == nullptr) throw CommandError{"domain " + name + " could not be created"};
  // The added event goes out only once the store holds the domain.
  context.Events().DomainChanged(RecordChange::kAdded, DomainEventRecordOf(*domain), {});
  context.out << "domain " << domain->get_Name() << " added\n";
}

void DomainAlias(AdminContext& context, const Args& args) {
  const std::string& name = args.words[0];
  const std::string& real = args.words[1];
  if (!IsValidDomainName(name)) throw CommandError{"\"" + name + "\" is not a valid domain name"};
  // Opened only to prove the real domain exists and is well formed; it is checked before NAME, so
  // a missing target is reported first.
  OpenDomain(context, real);
  if (CDomain::Open(context.Store(), name)) throw CommandError{"domain " + name + " exists already"};
  CDomainCollection domains(context.Store());
  CDomain* alias = domains.AddAlias(name, real);
  if (alias == nullptr) throw CommandError{"alias domain " + name + " could not be created"};
  context.Events().DomainChanged(RecordChange::kAdded, DomainEventRecordOf(*alias), {});
  context.out << "domain " << name << " added as an alias of " << real << "\n";
}

void DomainList(AdminContext& context, const Args&) {
  CDomainCollection domains(context.Store());
  const int count = domains.get_Count(true);
  for (int i = 0; i < count; ++i) {
    CDomain* domain = domains.get_Item(i);
    if (domain == nullptr) continue;
    context.out << domain->get_Name();
    // For an alias, get_Option holds the real domain's name; each domain gets one tab-separated
    // line.
    if (domain->get_IsAlias()) context.out << "\talias of " << domain->get_Option();
    if (!domain->get_IsEnabled()) context.out << "\tdisabled";
    context.out << "\n";
  }
}

void DomainShow(AdminContext& context, const Args& args) {
  auto domain = OpenDomain(context, args.words[0]);
  std::ostream& out = context.out;
  out << "domain: " << domain->get_Name() << "\n"
      << "enabled: " << (domain->get_IsEnabled() ? "yes" : "no") << "\n";
  if (domain->get_IsAlias()) {
    // An alias shows only its target; the remaining settings are printed for real domains, where
    // get_Option is the catch-all.
    out << "alias of: " << domain->get_Option() << "\n";
    return;
  }
  // std::dec after the flags restores the stream, so later numbers written to it are not in hex.
  out << "accounts: " << domain->get_Users().get_Count(true) << "\n"
      << "max users: " << domain->get_MaxUsers() << "\n"
      << "max message size: " << domain->get_MaxMessageSize() << "\n"
      << "max mailbox size (KB): " << domain->get_MaxMbxSize() << "\n"
      << "catch-all: " << domain->get_Option() << "\n"
      << "flags: 0x" << std::hex << domain->get_Flags() << std::dec << "\n";
}

void DomainRemove(AdminContext& context, const Args& args) {
  const std::string& name = args.words[0];
  // Opened before removal, both to report a missing domain and so that the deleted event can still
  // be built from its record afterwards.
  auto domain = OpenDomain(context, name);
  CDomainCollection domains(context.Store());
  if (!domains.Remove(name)) throw CommandError{"domain " + name + " could not be removed"};
  context.Events().DomainChanged(RecordChange::kDeleted, DomainEventRecordOf(*domain), {});
  context.out << "domain " << name << " removed\n";
}

}  // namespace

const std::vector<AdminCommand>& DomainCommands() {
  // Built once on the first call; add is the only row with options, and each row's word counts
  // equal the number of NAME arguments its usage shows.
  static const std::vector<AdminCommand> commands = {
      {"domain", "add", "NAME [--max-users N] [--max-mbx-kb N] [--max-message-kb N] [--catch-all ADDR] [--disabled]",
       "Creates a domain.", 1, 1, {"max-users", "max-mbx-kb", "max-message-kb", "catch-all"}, {"disabled"},
       DomainAdd},
      {"domain", "alias", "NAME REALDOMAIN", "Creates NAME as another name of the existing REALDOMAIN.", 2, 2, {}, {},
       DomainAlias},
      {"domain", "list", "", "Lists the domains.", 0, 0, {}, {}, DomainList},
      {"domain", "show", "NAME", "Shows a domain's settings.", 1, 1, {}, {}, DomainShow},
      {"domain", "remove", "NAME", "Removes a domain with all its accounts and mail.", 1, 1, {}, {}, DomainRemove},
  };
  return commands;
}

}  // namespace fm::admin

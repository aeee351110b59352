// Requests on domains: 11 list, 13 read, 15 create, 17 change, 19 remove, 21 create an
// alias domain, 23 read or write a domain setting. A domain administrator sees and sets
// only its own domain; creating, changing and removing domains is the administrator's.

#include "admin/account_events.h"
#include "admin/rocd_commands.h"
#include "admin/rocd_frame.h"
#include "admin/rocd_store_access.h"
#include "core/svr_context.h"
#include "store/account_names.h"
#include "store/domain.h"
#include "store/domain_collection.h"
#include "store/mail_store.h"
#include "store/personal_config.h"
#include "store/records.h"

namespace fm::rocd {

namespace {

// The domain record in the order its eight fields travel on the wire, shared by the create and
// change requests and the read reply.
struct DomainFields {
  std::string name;
  std::uint32_t isenabled = 1;
  std::uint32_t maxusers = 0;
  std::uint32_t maxmessagesize = 0;
  std::uint32_t maxmbxsize = 0;
  std::uint32_t isalias = 0;
  std::string option;
  std::uint32_t flags = 0;
};

// Reads the eight fields with no checks of its own; a short body only leaves the reader failed,
// which each caller's Complete() test turns into kMalformed.
void ReadFields(BodyReader& reader, DomainFields& out) {
  reader.Text(out.name).Number(out.isenabled).Number(out.maxusers).Number(out.maxmessagesize);
  reader.Number(out.maxmbxsize).Number(out.isalias).Text(out.option).Number(out.flags);
}

// Writes the same eight fields in the order ReadFields expects; the signed limits go out as their
// unsigned 32-bit bit patterns.
std::string WriteFields(const CDomain& domain) {
  BodyWriter writer;
  writer.Text(domain.get_Name()).Number(static_cast<std::uint32_t>(domain.get_IsEnabled()));
  writer.Number(static_cast<std::uint32_t>(domain.get_MaxUsers()));
  writer.Number(static_cast<std::uint32_t>(domain.get_MaxMessageSize()));
  writer.Number(static_cast<std::uint32_t>(domain.get_MaxMbxSize()));
  writer.Number(static_cast<std::uint32_t>(domain.get_IsAlias())).Text(domain.get_Option()).Number(domain.get_Flags());
  return writer.Take();
}

// Apply casts the limits to signed 32-bit values, so anything above INT32_MAX is refused here;
// 0x80000000 would otherwise turn negative. The option must also be shorter than
// kDomainOptionWidth.
bool FieldsValid(const DomainFields& fields) {
  return IsValidDomainName(fields.name) && fields.option.size() < kDomainOptionWidth &&
         fields.maxusers <= INT32_MAX && fields.maxmessagesize <= INT32_MAX && fields.maxmbxsize <= INT32_MAX;
}

// Writes every field except isalias, so a change request leaves a domain's alias state as it was;
// isenabled is normalised to 0 or 1.
void Apply(CDomain& domain, const DomainFields& fields) {
  domain.put_Name(fields.name);
  domain.put_IsEnabled(fields.isenabled != 0 ? 1 : 0);
  domain.put_MaxUsers(static_cast<std::int32_t>(fields.maxusers));
  domain.put_MaxMessageSize(static_cast<std::int32_t>(fields.maxmessagesize));
  domain.put_MaxMbxSize(static_cast<std::int32_t>(fields.maxmbxsize));
  domain.put_Option(fields.option);
  domain.put_Flags(fields.flags);
}

}  // namespace

Reply ListDomainsCommand(Call& call) {
  if (!call.body.empty()) return Fail(kMalformed);
  // Only the administrator and domain administrators may list. A domain administrator gets just
  // its own domain, taken from its identity, without the store being opened.
  if (call.identity.level != kLevelSystem && call.identity.level != kLevelDomainAdmin) return Fail(kNoPermission);
  BodyWriter names;
  std::uint32_t count = 0;
  if (call.identity.level == kLevelDomainAdmin) {
    names.Text(call.identity.domain);
    count = 1;
  } else {
    CDomainCollection domains(StoreOf(call));
    const int total = domains.get_Count(true);
    for (int i = 0; i < total; ++i) {
      names.Text(domains.get_Name(i));
      ++count;
    }
  }
  // The reply is the count followed by the names, so the names are gathered in a separate writer
  // and appended once the count is known.
  return Success(BodyWriter().Number(count).Bytes(names.Data()).Take());
}

Reply ReadDomainCommand(Call& call) {
  std::string name;
  BodyReader reader(call.body);
  reader.Text(name);
  if (!reader.Complete()) return Fail(kMalformed);
  if (!ManagesDomain(call.identity, name)) return Fail(kNoPermission);
  // An invalid name is answered as not found without opening the store.
  auto domain = IsValidDomainName(name) ? CDomain::Open(StoreOf(call), name) : nullptr;
  if (!domain) return Fail(kNotFound);
  return Success(WriteFields(*domain));
}

Reply CreateDomainCommand(Call& call) {
  DomainFields fields;
  BodyReader reader(call.body);
  ReadFields(reader, fields);
  if (!reader.Complete()) return Fail(kMalformed);
  // Alias domains are made only through code 21, so a create request that asks for one is invalid.
  if (!FieldsValid(fields) || fields.isalias != 0) return Fail(kInvalid);
  // A taken name is reported as kExists before anything is added.
  if (CDomain::Open(StoreOf(call), fields.name)) return Fail(kExists);
  CDomainCollection domains(StoreOf(call));
  CDomain* domain = domains.Add(fields.name, static_cast<std::int32_t>(fields.maxusers),
                                static_cast<std::int32_t>(fields.maxmessagesize),
                                static_cast<std::int32_t>(fields.maxmbxsize), fields.isenabled != 0 ? 1 : 0, 0,
                                fields.option, fields.flags | kDomainSizeUnitFlag);
  if (domain == nullptr) return Fail(kFailed);
  RaiseDomainEvent(call.context, RecordChange::kAdded, *domain);
  return Success();
}

Reply ChangeDomainCommand(Call& call) {
  std::string current;
  DomainFields fields;
  BodyReader reader(call.body);
  reader.Text(current);
  ReadFields(reader, fields);
  if (!reader.Complete()) return Fail(kMalformed);
  if (!FieldsValid(fields)) return Fail(kInvalid);
  auto domain = IsValidDomainName(current) ? CDomain::Open(StoreOf(call), current) : nullptr;
  if (!domain) return Fail(kNotFound);
  // The clash test is skipped when the new name equals the current one apart from case, so a
  // domain can keep or recase its name without finding itself.
  if (!EqualsIgnoreCase(current, fields.name) && CDomain::Open(StoreOf(call), fields.name)) return Fail(kExists);
  // Captured before Apply renames the record, so the change event can still name the old domain.
  const std::string old_name = domain->get_Name();
  Apply(*domain, fields);
  if (!domain->Update()) return Fail(kFailed);
  RaiseDomainEvent(call.context, RecordChange::kChanged, *domain, old_name);
  return Success();
}

Reply RemoveDomainCommand(Call& call) {
  std::string name;
  BodyReader reader(call.body);
  reader.Text(name);
  if (!reader.Complete()) return Fail(kMalformed);
  // The domain is opened before its removal so the deleted event still has a record to describe.
  auto domain = IsValidDomainName(name) ? CDomain::Open(StoreOf(call), name) : nullptr;
  if (!domain) return Fail(kNotFound);
  CDomainCollection domains(StoreOf(call));
  if (!domains.Remove(name)) return Fail(kFailed);
  RaiseDomainEvent(call.context, RecordChange::kDeleted, *domain);
  return Success();
}

Reply CreateDomainAliasCommand(Call& call) {
  std::string name;
  std::string real;
  BodyReader reader(call.body);
  reader.Text(name).Text(real);
  if (!reader.Complete()) return Fail(kMalformed);
  if (!IsValidDomainName(name) || !IsValidDomainName(real)) return Fail(kInvalid);
  if (CDomain::Open(StoreOf(call), name)) return Fail(kExists);
  auto target = CDomain::Open(StoreOf(call), real);
  // The target must exist and must not itself be an alias, so an alias always points at a real
  // domain; the alias is stored with the target's own spelling of the name.
  if (!target || target->get_IsAlias() != 0) return Fail(kNotFound);
  CDomainCollection domains(StoreOf(call));
  CDomain* alias = domains.AddAlias(name, target->get_Name());
  if (alias == nullptr) return Fail(kFailed);
  RaiseDomainEvent(call.context, RecordChange::kAdded, *alias);
  return Success();
}

Reply DomainSettingCommand(Call& call) {
  std::string name;
  SettingRequest request;
  BodyReader reader(call.body);
  reader.Text(name);
  ReadSettingRequest(reader, request);
  // A body that parses but holds an invalid setting request counts as malformed too.
  if (!reader.Complete() || !request.Valid()) return Fail(kMalformed);
  if (!ManagesDomain(call.identity, name)) return Fail(kNoPermission);
  auto domain = IsValidDomainName(name) ? CDomain::Open(StoreOf(call), name) : nullptr;
  if (!domain) return Fail(kNotFound);
  return AnswerSetting(call.identity, domain->get_Config(), request);
}

}  // namespace fm::rocd

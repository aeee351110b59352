/*
 * Turns CUser and CDomain objects into the flat event records the service events carry, and hands
 * them with the kind of change to the context's Events() object. Each record is built from the
 * object's getters at the moment of the call, so it shows the values held then; old_name is passed
 * through unchanged.
 */
#include "admin/account_events.h"

#include "core/svr_context.h"
#include "store/domain.h"
#include "store/user.h"

namespace fm {

// The record is brace-initialised by position, so this order must follow the field order of
// UserEventRecord's declaration.
UserEventRecord UserEventRecordOf(const CUser& user) {
  return UserEventRecord{user.get_Domain(),        user.get_Name(),       user.get_FirstName(),
                         user.get_LastName(),      user.get_IsEnabled(),  user.get_MaxMessageSize(),
                         user.get_MaxMbxSize(),    user.get_IsAlias(),    user.get_Flags()};
}

DomainEventRecord DomainEventRecordOf(const CDomain& domain) {
  return DomainEventRecord{domain.get_Name(),        domain.get_IsEnabled(), domain.get_MaxUsers(),
                           domain.get_MaxMessageSize(), domain.get_MaxMbxSize(), domain.get_IsAlias(),
                           domain.get_Flags(),       domain.get_Option()};
}

void RaiseDomainEvent(CSvrContext& context, RecordChange change, const CDomain& domain, std::string_view old_name) {
  context.Events().DomainChanged(change, DomainEventRecordOf(domain), old_name);
}

void RaiseUserEvent(CSvrContext& context, RecordChange change, const CUser& user, std::string_view old_name) {
  context.Events().UserChanged(change, UserEventRecordOf(user), old_name);
}

}  // namespace fm

#pragma once
// Domain and account records as the SQL event hooks see them, and the events raised when
// the remote-operation commands create, change or delete them.

#include <string_view>

#include "core/service_events.h"

namespace fm {

class CDomain;
class CSvrContext;
class CUser;

UserEventRecord UserEventRecordOf(const CUser& user);
DomainEventRecord DomainEventRecordOf(const CDomain& domain);

void RaiseDomainEvent(CSvrContext& context, RecordChange change, const CDomain& domain,
                      std::string_view old_name = {});
void RaiseUserEvent(CSvrContext& context, RecordChange change, const CUser& user, std::string_view old_name = {});

}  // namespace fm

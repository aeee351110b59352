#include "delivery/message_processing.h"

#include "delivery/smtp_helper.h"
#include "platform/file_snapshot.h"

namespace fm {

void ProcessPickedMessage(PickRequest& request) {
  // A delivery opens its recipients' domains, accounts and settings many times over.
  const platform::LookupScope lookups;
  CSmtpHelper helper(request.path, *request.root, request.bind_ip, request.host, &request.step);
  helper.Run();
}

}  // namespace fm

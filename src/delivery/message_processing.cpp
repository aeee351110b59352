#include "delivery/message_processing.h"

#include "delivery/smtp_helper.h"
#include "platform/file_snapshot.h"

namespace fm {

void ProcessPickedMessage(PickRequest& request) {
  // A delivery opens its recipients' domains, accounts and settings many times over; a
  // message just received starts from what its reception read.
  const std::size_t slash = request.path.rfind('/') + 1;
  const std::size_t dot = request.path.find('.', slash);
  platform::LookupMemo handed = platform::TakeLookups(request.path.substr(slash, dot - slash));
  const platform::LookupScope lookups(handed);
  CSmtpHelper helper(request.path, *request.root, request.bind_ip, request.host, &request.step,
                     request.slots.get());
  helper.Run();
}

}  // namespace fm

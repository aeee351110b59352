#include "delivery/message_processing.h"

#include "delivery/smtp_helper.h"

namespace fm {

void ProcessPickedMessage(PickRequest& request) {
  CSmtpHelper helper(request.path, *request.root, request.bind_ip, request.host, &request.step,
                     request.slots.get());
  helper.Run();
}

}  // namespace fm

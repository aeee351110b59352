#pragma once
// Releasing a message held for approval: an approver copies it into the folder "Approval",
// and the copy first goes back to the queue for the recipients it was held from.

#include <string>
#include <string_view>

namespace fm {

class CMail;
class CMailFlags;

// Queues the held message `mail` again for the recipients in its X-Originating-Path, marked
// as approved by `approver`, into `queue_folder`, and marks the held copy (flag 0x10). False
// when it is not a held message or could not be queued.
bool ReleaseHeldMessage(CMail& mail, std::string_view approver, const std::string& queue_folder,
                        CMailFlags& overlay);

}  // namespace fm

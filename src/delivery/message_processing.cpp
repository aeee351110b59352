#include "delivery/message_processing.h"

#include <cstdio>

#include "core/svr_context.h"
#include "delivery/queue_writer.h"

namespace fm {

void ProcessPickedMessage(PickRequest& request) {
  // Until messages are processed here, a claimed file waits in "delay" for its next turn.
  const std::size_t slash = request.path.rfind('/');
  const std::string name = request.path.substr(slash + 1, request.path.size() - slash - 5);
  const std::string waiting = request.root->ProgramFolder() + "/delay/" + name + ".eml";
  std::rename(request.path.c_str(), waiting.c_str());
}

}  // namespace fm

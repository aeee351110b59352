#include "core/svr_context.h"

namespace fm {

CSvrContext::CSvrContext(std::string program_folder)
    : start_time_(std::chrono::system_clock::now()),
      config_(std::make_unique<CConfig>(std::move(program_folder))) {}

CSvrContext::~CSvrContext() = default;

}  // namespace fm

// Remote-operation frames come straight from the network: the frame reader fed the input
// in pieces whose sizes come from the input itself must never hold more than its buffer,
// hand out a frame outside the code range or a body longer than announced.

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "admin/rocd_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fm::rocd::FrameReader reader;
  while (!input.empty()) {
    const std::size_t piece = std::min<std::size_t>(input.size(), 1 + static_cast<unsigned char>(input[0]) * 7);
    const std::size_t taken = std::min(piece, reader.Room());
    if (taken == 0) break;
    if (!reader.Feed(input.substr(0, taken))) std::abort();
    input.remove_prefix(taken);
    fm::rocd::Frame frame;
    for (;;) {
      const auto result = reader.Next(frame);
      if (result == fm::rocd::FrameReader::Result::kFrame) {
        if (frame.code < fm::rocd::kFirstCode || frame.code > fm::rocd::kLastCode) std::abort();
        if (frame.body.size() > fm::rocd::kMaxBody) std::abort();
        continue;
      }
      if (result == fm::rocd::FrameReader::Result::kRefused) continue;
      break;
    }
    if (reader.Buffered() > fm::rocd::kReceiveBuffer) std::abort();
  }
  return 0;
}

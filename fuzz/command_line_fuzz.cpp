// Command lines come straight from the network in pieces of any size. However the bytes
// are split, the same lines must come out in the same order, an over-long line must be
// refused the same way, and the verb and argument must lie inside their line.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/line_reader.h"

namespace {

constexpr std::size_t kLimit = 1025;

struct Outcome {
  std::vector<std::string> lines;
  bool too_long = false;
};

// Feeds `input` in pieces of `piece` bytes, taking every complete line after each piece.
Outcome Read(std::string_view input, std::size_t piece) {
  Outcome out;
  fm::CommandLineReader reader(kLimit);
  for (std::size_t at = 0; at < input.size() && !out.too_long; at += piece) {
    reader.Append(input.substr(at, piece));
    std::string line;
    for (;;) {
      const fm::CommandLineReader::Result result = reader.NextLine(line);
      if (result == fm::CommandLineReader::Result::kLine) {
        out.lines.push_back(line);
        continue;
      }
      out.too_long = result == fm::CommandLineReader::Result::kTooLong;
      break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Outcome whole = Read(input, input.size() + 1);
  const Outcome bytewise = Read(input, 1);
  if (whole.lines != bytewise.lines || whole.too_long != bytewise.too_long) std::abort();
  for (const std::string& line : bytewise.lines) {
    if (line.size() > kLimit + 1 || !line.ends_with("\r\n")) std::abort();
    const fm::CommandLine command = fm::SplitCommandLine(line);
    const char* begin = line.data();
    const char* end = begin + line.size();
    if (command.verb.data() < begin || command.verb.data() + command.verb.size() > end) std::abort();
    if (!command.argument.empty() &&
        (command.argument.data() < begin || command.argument.data() + command.argument.size() > end))
      std::abort();
  }
  return 0;
}

// POP3 command lines come straight from the network: the line reader, the split into
// command and argument, message numbers, and the AUTH PLAIN and preference texts a client
// or account can set must never crash or read outside their input.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/line_reader.h"
#include "pop3/pop3_login.h"
#include "pop3/pop3_maildrop.h"
#include "pop3/pop3_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fm::CommandLineReader reader(fm::kMaxPop3CommandLine);
  reader.Append(input);
  std::string line;
  while (reader.NextLine(line) == fm::CommandLineReader::Result::kLine) {
    const fm::CommandLine command = fm::SplitCommandLine(line, " \t");
    if (command.verb.size() + command.argument.size() > line.size()) std::abort();
    if (const auto number = fm::ParseMessageNumber(command.argument); number && *number < 1) std::abort();
    const std::string name = fm::Pop3UserName(command.argument, "example.test");
    if (name.size() < command.argument.size()) std::abort();
    if (fm::Pop3UniqueId(command.argument).size() != command.argument.size() + 1) std::abort();
  }
  bool invalid = false;
  fm::DownloadRangeStart(input, invalid);
  return 0;
}

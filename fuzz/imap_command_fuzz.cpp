// What an IMAP client sends is cut into commands whatever the packets look like: the same
// bytes fed at once or one at a time must give the same commands, literals and refusals,
// and nothing may crash, hang or grow without bound.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "imap4/imap_command_reader.h"

namespace {

using fm::ImapCommandReader;
using Result = ImapCommandReader::Result;

class Driver {
 public:
  // Feeds `bytes`; returns false once the reader refused the connection.
  bool Feed(std::string_view bytes) {
    reader_.Append(bytes);
    for (;;) {
      if (reader_.LiteralRemaining() > 0 && taking_) {
        literal_ += reader_.TakeLiteral();
        if (reader_.LiteralRemaining() > 0) return true;
        events_.push_back("literal " + literal_);
        literal_.clear();
        taking_ = false;
      }
      const Result result = reader_.Next();
      switch (result) {
        case Result::kNeedMore:
          return true;
        case Result::kTooLong:
          events_.push_back("too long");
          return false;
        case Result::kContinue:
          events_.push_back("+");
          break;
        case Result::kLiteralTooLarge:
          events_.push_back("too large");
          reader_.Abandon();
          break;
        case Result::kAppendLiteral:
          events_.push_back("append " + std::to_string(reader_.LiteralSize()));
          // Empty and large messages are refused, as the session refuses them.
          if (reader_.LiteralSize() == 0 || reader_.LiteralSize() > 4096) {
            reader_.Abandon();
          } else {
            taking_ = true;
          }
          break;
        case Result::kCommand: {
          std::string text = reader_.command().tag + "|" + reader_.command().verb;
          for (const fm::ImapArgument& argument : reader_.command().arguments)
            text += (argument.literal ? "|L" : "|") + argument.text;
          events_.push_back(text);
          break;
        }
      }
    }
  }
  const std::vector<std::string>& Events() const { return events_; }

 private:
  ImapCommandReader reader_;
  std::vector<std::string> events_;
  std::string literal_;
  bool taking_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Driver whole;
  whole.Feed(input);
  Driver bytewise;
  for (char c : input)
    if (!bytewise.Feed(std::string_view(&c, 1))) break;
  if (whole.Events() != bytewise.Events()) std::abort();
  return 0;
}

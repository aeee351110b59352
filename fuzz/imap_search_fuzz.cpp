// SEARCH criteria come straight from an IMAP client and are then matched against every
// message of a folder. Whatever the bytes, reading them must end quickly, and matching
// must not crash, hang, or fetch the header or the file when no criterion reads them (or
// more than once per message): both cost a file open per message in a real folder.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap4/imap_arguments.h"
#include "imap4/imap_search.h"

namespace {

constexpr std::string_view kHeader =
    "Received: from relay.example.org by mx.example.com; Tue, 10 Mar 2026 23:30:00 +0000\r\n"
    "From: =?utf-8?Q?J=C3=BCrgen?= <juergen@example.org>\r\n"
    "To: Alice <alice@example.com>\r\n"
    "Subject: Quarterly =?iso-8859-1?Q?=DCbersicht?=\r\n folded part\r\n"
    "Date: Mon, 9 Mar 2026 12:00:00 +0000\r\n"
    "X-Empty:\r\n"
    "\r\n";
const std::string kMessage =
    std::string(kHeader) +
    "The Invoice is attached. \xC3\x84RGER \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\r\n";

struct Calls {
  int header = 0;
  int message = 0;
};

// A message with some flags set, whose header and file may be gone; `calls` counts what
// the search read of it.
fm::SearchMessage Fixture(bool gone, Calls& calls) {
  fm::SearchMessage message;
  message.sequence = 2;
  message.uid = 7;
  message.flags = 0x01 | 0x08;
  message.size = kMessage.size();
  message.internal_date = 1773185400;
  message.header = [gone, &calls] {
    ++calls.header;
    return gone ? std::string_view() : kHeader;
  };
  message.message = [gone, &calls] {
    ++calls.message;
    return gone ? std::string_view() : std::string_view(kMessage);
  };
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::optional<fm::ImapSearch> search = fm::ImapSearch::Parse(fm::SplitImapArguments(input));
  if (!search) return 0;
  fm::SearchContext context;
  context.largest_sequence = 2;
  context.largest_uid = 9;
  for (const bool gone : {false, true}) {
    Calls calls;
    const fm::SearchMessage message = Fixture(gone, calls);
    search->Matches(message, context);
    if (calls.header > (search->NeedsHeader() ? 1 : 0)) std::abort();
    if (calls.message > (search->NeedsMessage() ? 1 : 0)) std::abort();
  }
  return 0;
}

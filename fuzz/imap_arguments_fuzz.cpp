// IMAP4 command lines and mailbox names come straight from the network. Splitting them into
// arguments, unquoting, literal sizes, message sets and the modified UTF-7 of mailbox names
// must end quickly on any bytes, and a name that decodes must come back from its encoding
// unchanged, or two spellings could reach different folders.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "imap4/imap_arguments.h"
#include "imap4/imap_sequence_set.h"
#include "imap4/imap_utf7.h"

namespace {

const std::string kAllPrintable = [] {
  std::string all;
  for (char c = 0x20; c < 0x7F; ++c) all.push_back(c);
  return all;
}();

// The arguments must be pieces of `text`, in order and without blanks around them.
void CheckArguments(std::string_view text, const std::vector<std::string>& arguments, std::size_t max) {
  if (arguments.size() > max) std::abort();
  std::size_t at = 0;
  for (const std::string& argument : arguments) {
    if (argument.empty() || argument.front() == ' ' || argument.front() == '\t') std::abort();
    at = text.find(argument, at);
    if (at == std::string_view::npos) std::abort();
    at += argument.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  CheckArguments(input, fm::SplitImapArguments(input), 1000);
  CheckArguments(input, fm::SplitImapArguments(input, 3), 3);
  for (const std::string& item : fm::SplitImapList(input)) {
    if (item.empty() || item.size() > input.size()) std::abort();
  }
  if (fm::ImapUnquote(input).size() > input.size()) std::abort();
  bool non_synchronizing = false;
  if (fm::LiteralAnnouncement(input, &non_synchronizing) && input.back() != '}') std::abort();

  std::string decoded;
  if (fm::DecodeModifiedUtf7(input, decoded)) {
    for (std::string_view kept : {std::string_view(kAllPrintable), std::string_view()}) {
      std::string again;
      if (!fm::DecodeModifiedUtf7(fm::EncodeModifiedUtf7(decoded, kept), again) || again != decoded)
        std::abort();
    }
  }
  // Encoding is total: whatever the bytes, the result decodes, unless it spells a NUL.
  std::string any;
  if (input.find('\0') == std::string_view::npos &&
      !fm::DecodeModifiedUtf7(fm::EncodeModifiedUtf7(input, kAllPrintable), any)) {
    std::abort();
  }

  if (const std::optional<std::string> directory = fm::FolderFromWireName(input)) {
    if (fm::FolderFromWireName(fm::WireNameOfFolder(*directory)) != directory) std::abort();
  }
  fm::WireNameOfFolder(input);

  // Without "*" the folder's largest number cannot change what a set holds.
  if (const std::optional<fm::ImapSequenceSet> set = fm::ImapSequenceSet::Parse(input)) {
    const bool star = input.find('*') != std::string_view::npos;
    for (const std::uint32_t number : {0u, 1u, 2u, 1000u, 4294967295u}) {
      const bool held = set->Contains(number, 7);
      if (number == 0 && held) std::abort();
      if (!star && (set->Contains(number, 0) != held || set->Contains(number, 4294967295u) != held))
        std::abort();
    }
  }
  return 0;
}

#pragma once
// The header summary an index entry keeps so that a folder sorts by subject, sender or
// recipient without opening its messages: each decoded, lower-cased and cut to 50 bytes.

#include <string>
#include <string_view>

#include "store/mail_index.h"

namespace fm {

// The name an address field shows: its display name (the text before the last "<",
// trimmed of blanks, quotes and angle brackets, RFC 2047-decoded), else its address.
std::string DisplayName(std::string_view address_field);

// Fills subject, from and to of `entry` from a message header.
void FillEntryText(MailIndexEntry& entry, std::string_view header);

}  // namespace fm

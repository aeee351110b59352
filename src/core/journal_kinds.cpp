/*
 * Holds the name and header of each journal in one array indexed by journal number, and returns
 * them after a range check.
 */
#include "core/journal_kinds.h"

namespace fm {

namespace {

struct JournalInfo {
  const char* name;
  const char* header;
};

// Row order is the JournalKind numbering, and each header's tab-separated columns follow the field
// order its journal's formatter writes. Date comes last for every journal but enTopSender.
constexpr JournalInfo kJournals[kJournalCount] = {
    {"enMessage", "Client IP\tFrom\tTo\tSubject\tDate\r\n"},
    {"enMessageSent", "From\tTo\tClient IP\tRemote Server\tDate\r\n"},
    {"enMessageRedirect", "From\tTo\tClient IP\tRedirection\tDate\r\n"},
    {"enWebLogin", "Type\tClient IP\tUser\tDate\r\n"},
    {"enSmtpConnection", "Client IP\tTime Spent(seconds)\tDate\r\n"},
    {"enPop3Connection", "Client IP\tTime Spent(seconds)\tDate\r\n"},
    {"enAuthError", "Auth Type\tClient IP\tUser\tDescription\tDate\r\n"},
    {"enLocalDeliveryError", "From\tTo\tClient\tDescription\tDate\r\n"},
    {"enRemoteDeliveryError", "From\tTo\tClient IP\tDescription\tDate\r\n"},
    {"enSystemError", "Error Code\tDescription\tDate\r\n"},
    {"enMessageLocal", "From\tTo\tClient IP\tDate\r\n"},
    {"enSmtpCommands", "ID\tClient IP\tCOMMAND\tDate\r\n"},
    {"enRBLS", "Client IP\tFrom\tDescription\tDate\r\n"},
    {"enAntiSpam", "From\tTo\tDescription\tDate\r\n"},
    {"enPop3Commands", "ID\tClient IP\tCOMMAND\tDate\r\n"},
    {"enImap4Commands", "ID\tClient IP\tCOMMAND\tDate\r\n"},
    {"enIPBind", "From\tAuth User\tForwarder\tTo\tClient IP\tBind IP\tDate\r\n"},
    {"enTopSender", "Sender/Authenticated User/Forwarder\tRemote Messages Sent\r\n"},
};

}  // namespace

const char* JournalName(int index) {
  // Both lookups return nullptr for negative or too large indexes, such as 18, rather than reading
  // past the table.
  return index >= 0 && index < kJournalCount ? kJournals[index].name : nullptr;
}

const char* JournalHeader(int index) {
  return index >= 0 && index < kJournalCount ? kJournals[index].header : nullptr;
}

}  // namespace fm

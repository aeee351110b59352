/*
 * Checks each journal line writer by filling a fresh JournalLine and comparing view() with
 * tab-separated fields, then the shared date and CR LF. The cases show the field rules. An empty
 * address is written as null. A subject is cut to 100 bytes. Each tab, CR or LF inside a field
 * becomes one space, and an embedded NUL ends a field. A second test drives Field, Tab and
 * EndWithDate directly and checks that an overlong line is cut to kJournalLineMax but keeps its
 * last tab, the date and the line break.
 */
#include "core/journal_line.h"

#include <gtest/gtest.h>

#include <functional>

namespace fm {
namespace {

// Every writer ends with this date and CR LF, so the table leaves both out of its expected strings
// and the test appends them.
constexpr const char* kDate = "Mon, 7 Dec 2026 01:37:22";
constexpr std::string_view kWhen = kDate;

struct LineCase {
  const char* name;
  std::function<void(JournalLine&)> write;
  std::string expected;  // without the date and the CR LF
};

class JournalLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(JournalLineTest, FormatsFieldsInOrder) {
  JournalLine line;
  GetParam().write(line);
  EXPECT_EQ(line.view(), GetParam().expected + kDate + "\r\n");
}

// 200 bytes, twice the 100-byte subject limit, so the cut subject case shows exactly 100 bytes
// kept.
const std::string k200(200, 's');

// Cases worth noting: MessageSent takes the host first but writes it last. WebLogin cuts its kind
// to 10 bytes. AddressBinding writes its third empty field as none, not null. SystemError writes
// 10061 as 0x0000274d, eight hex digits with a 0x prefix.
INSTANTIATE_TEST_SUITE_P(
    Writers, JournalLineTest,
    testing::Values(
        LineCase{"MessageReceived",
                 [](JournalLine& l) { FormatMessageReceived(l, "192.0.2.1", "a@x.org", "b@y.org", "Hi", kWhen); },
                 "192.0.2.1\ta@x.org\tb@y.org\tHi\t"},
        LineCase{"MessageReceivedNullSenderAndCutSubject",
                 [](JournalLine& l) { FormatMessageReceived(l, "::1", "", "b@y.org", k200, kWhen); },
                 "::1\tnull\tb@y.org\t" + std::string(100, 's') + "\t"},
        LineCase{"SubjectBlanksForTabsAndBreaks",
                 [](JournalLine& l) { FormatMessageReceived(l, "::1", "a", "b", "x\ty\r\nz", kWhen); },
                 "::1\ta\tb\tx y  z\t"},
        LineCase{"MessageSent",
                 [](JournalLine& l) { FormatMessageSent(l, "mx.y.org", "a@x.org", "b@y.org", "10.0.0.1", kWhen); },
                 "a@x.org\tb@y.org\t10.0.0.1\tmx.y.org\t"},
        LineCase{"MessageRedirected",
                 [](JournalLine& l) { FormatMessageRedirected(l, "", "b@y", "10.0.0.1", "c@z\td@z", kWhen); },
                 "null\tb@y\t10.0.0.1\tc@z d@z\t"},
        LineCase{"WebLogin",
                 [](JournalLine& l) { FormatWebLogin(l, "webmail-login", "10.0.0.2", "u@x", kWhen); },
                 "webmail-lo\t10.0.0.2\tu@x\t"},
        LineCase{"Connection", [](JournalLine& l) { FormatConnection(l, "10.0.0.3", 42, kWhen); },
                 "10.0.0.3\t42\t"},
        LineCase{"AuthError",
                 [](JournalLine& l) { FormatAuthError(l, "LOGIN", "10.0.0.4", "u@x", "bad password", kWhen); },
                 "LOGIN\t10.0.0.4\tu@x\tbad password\t"},
        LineCase{"DeliveryError",
                 [](JournalLine& l) { FormatDeliveryError(l, "", "b@y", "10.0.0.5", "550 no\r\nsuch", kWhen); },
                 "null\tb@y\t10.0.0.5\t550 no  such\t"},
        LineCase{"SystemError", [](JournalLine& l) { FormatSystemError(l, 10061, "refused", kWhen); },
                 "0x0000274d\trefused\t"},
        LineCase{"LocalDelivery", [](JournalLine& l) { FormatLocalDelivery(l, "a@x", "b@y", "127.0.0.1", kWhen); },
                 "a@x\tb@y\t127.0.0.1\t"},
        LineCase{"CommandFromClient",
                 [](JournalLine& l) { FormatCommand(l, 7, "10.0.0.6", "MAIL FROM:<a@x>", true, kWhen); },
                 "7\t10.0.0.6\t[C] MAIL FROM:<a@x>\t"},
        LineCase{"CommandFromServer",
                 [](JournalLine& l) { FormatCommand(l, 98, "10.0.0.6", "250 ok", false, kWhen); },
                 "98\t10.0.0.6\t[S] 250 ok\t"},
        LineCase{"Blocklist", [](JournalLine& l) { FormatBlocklist(l, "10.0.0.7", "", "listed", kWhen); },
                 "10.0.0.7\tnull\tlisted\t"},
        LineCase{"AntiSpam", [](JournalLine& l) { FormatAntiSpam(l, "a@x", "b@y", "spf=fail", kWhen); },
                 "a@x\tb@y\tspf=fail\t"},
        LineCase{"AddressBinding",
                 [](JournalLine& l) { FormatAddressBinding(l, "", "", "", "b@y", "10.0.0.8", "192.0.2.9", kWhen); },
                 "null\tnull\tnone\tb@y\t10.0.0.8\t192.0.2.9\t"},
        LineCase{"NulEndsAField",
                 [](JournalLine& l) {
                   // The view holds eight bytes with a NUL after the a, so only a reaches the line
                   // and the bytes after the NUL are dropped.
                   FormatAntiSpam(l, std::string_view("a\0hidden", 8), "b", "c", kWhen);
                 },
                 "a\tb\tc\t"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// One 600-byte field is more than a line can hold. The cut must leave room for the tab, the date
// and CR LF, so the only LF is the final byte.
TEST(JournalLineLimitTest, OverlongLineKeepsColumnDateAndLineBreak) {
  JournalLine line;
  line.Field(std::string(600, 'r'), 600);
  line.Tab();
  line.EndWithDate(kWhen);
  EXPECT_EQ(line.view().size(), kJournalLineMax);
  EXPECT_TRUE(line.view().ends_with(std::string("r\t") + kDate + "\r\n")) << line.view();
  EXPECT_EQ(line.view().find('\n'), kJournalLineMax - 1);
}

}  // namespace
}  // namespace fm

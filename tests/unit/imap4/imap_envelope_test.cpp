/*
 * Tests the IMAP ENVELOPE builders. ImapAddressList turns one address header value into a list of
 * (name route mailbox host) entries, or nullopt when no address remains. ImapEnvelope reads a
 * whole header and fills the ten envelope fields in order. It picks the date and the sender by the
 * fallback rules the rows show. Further tests bound the running time on hostile values and check
 * that 8-bit or long strings go out as literals.
 */
#include "imap4/imap_envelope.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace fm {
namespace {

struct AddressCase {
  const char* value;
  std::optional<std::string> list;
};

// A group opens with a (NIL NIL name NIL) entry and ends with (NIL NIL NIL NIL), and it is closed
// even without its semicolon. An empty group adds nothing. A comment supplies the name only when
// no display name exists, source routes are dropped, and the last @ splits mailbox from host.
TEST(ImapAddressListTest, Table) {
  const std::vector<AddressCase> cases = {
      {"Alice <alice@example.com>", R"((("Alice" NIL "alice" "example.com")))"},
      {R"("Name, Jr." <a@b>, c@d)", R"((("Name, Jr." NIL "a" "b")(NIL NIL "c" "d")))"},
      {"a@b (Comment Name)", R"((("Comment Name" NIL "a" "b")))"},
      {"Bob (the builder) <bob@x>", R"((("Bob" NIL "bob" "x")))"},
      {"<a@b>", R"(((NIL NIL "a" "b")))"},
      {"a@b", R"(((NIL NIL "a" "b")))"},
      {"  a @ b  ", R"(((NIL NIL "a" "b")))"},
      {"postmaster", R"(((NIL NIL "postmaster" NIL)))"},
      {"<user@a@b>", R"(((NIL NIL "user@a" "b")))"},
      {"<@relay1,@relay2:a@b>", R"(((NIL NIL "a" "b")))"},
      {"Odd <a@b, c@d>", R"((("Odd" NIL "a@b,c" "d")))"},
      {R"("say \"hi\" \\ now" <a@b>)", R"((("say \"hi\" \\ now" NIL "a" "b")))"},
      {"=?ISO-8859-1?Q?J=F6rg?= <j@x>", "(({5}\r\nJ\xc3\xb6rg NIL \"j\" \"x\"))"},
      {R"("=?UTF-8?B?w6k=?=" <e@x>)", "(({2}\r\n\xc3\xa9 NIL \"e\" \"x\"))"},
      {"a@b,,c@d,", R"(((NIL NIL "a" "b")(NIL NIL "c" "d")))"},
      {"team: a@b, \"X\" <c@d>;, e@f",
       R"(((NIL NIL "team" NIL)(NIL NIL "a" "b")("X" NIL "c" "d")(NIL NIL NIL NIL)(NIL NIL "e" "f")))"},
      {"team: a@b", R"(((NIL NIL "team" NIL)(NIL NIL "a" "b")(NIL NIL NIL NIL)))"},
      {"undisclosed-recipients:;", std::nullopt},
      {"undisclosed-recipients:;, a@b", R"(((NIL NIL "a" "b")))"},
      {"", std::nullopt},
      {"<>", std::nullopt},
      {"  (just a comment) ", std::nullopt},
  };
  for (const AddressCase& row : cases) EXPECT_EQ(ImapAddressList(row.value), row.list) << row.value;
}

TEST(ImapAddressListTest, HostileValuesStayLinear) {
  const std::vector<std::string> values = {std::string(1000000, '('), std::string(1000000, '"'),
                                           std::string(1000000, '<'), std::string(1000000, ':'),
                                           std::string(1000000, ','), "\"unclosed <a@b>, c@d",
                                           "(unclosed <a@b>",         "<unclosed a@b, c@d"};
  // The five-second bound catches only work that grows much faster than the input on these
  // million-byte values. Their results are not checked.
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& value : values) ImapAddressList(value);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Nested comments are kept whole as the name.
  EXPECT_EQ(ImapAddressList("(a (nested) comment) <a@b>"), R"((("a (nested) comment" NIL "a" "b")))");

  std::string many;
  for (int k = 0; k < 100000; ++k) many += "a@b, ";
  std::optional<std::string> list = ImapAddressList(many);
  ASSERT_TRUE(list.has_value());
  // Each of the 100000 addresses adds one 17-byte entry, and the outer list adds two parentheses.
  // The exact size therefore proves that none was dropped or capped.
  EXPECT_EQ(list->size(), 2 + 100000 * std::string(R"((NIL NIL "a" "b"))").size());
}

TEST(ImapEnvelopeTest, WholeEnvelope) {
  const std::string header =
      "X-Mime-Parser: 0:10 ;alternative=\"0\";flags=\"00000\";\r\n"
      "Received: from mx.example.com by mail.example.org;\r\n"
      "\tMon, 7 Dec 2026 01:37:22 +0100\r\n"
      "Received: from older; Sun, 6 Dec 2026 00:00:00 +0000\r\n"
      "Date: Sat, 5 Dec 2026 00:00:00 +0000\r\n"
      "From: \"Alice A.\" <alice@example.com>\r\n"
      "X-Originating-Sender: bounce@example.com\r\n"
      "To: bob@example.org, \"Smith, Carol\" <carol@example.org>\r\n"
      "Cc: undisclosed-recipients:;\r\n"
      "Subject: =?UTF-8?Q?Caf=C3=A9?= and\r\n"
      " \"more\"\r\n"
      "In-Reply-To: <prev@example.com>\r\n"
      "Message-ID: <id@example.com>\r\n"
      "\r\n"
      "To: not-a-field@example.com\r\n";
  // The date is taken from the first Received field, as the trimmed text after its last semicolon,
  // ahead of Date. The sender comes from X-Originating-Sender, and Reply-To defaults to From. The
  // group in Cc gives NIL. The subject is unfolded but left encoded, and the line after the blank
  // line is body, not header.
  EXPECT_EQ(ImapEnvelope(header),
            R"(("Mon, 7 Dec 2026 01:37:22 +0100" "=?UTF-8?Q?Caf=C3=A9?= and \"more\"" )"
            R"((("Alice A." NIL "alice" "example.com")) ((NIL NIL "bounce" "example.com")) )"
            R"((("Alice A." NIL "alice" "example.com")) )"
            R"(((NIL NIL "bob" "example.org")("Smith, Carol" NIL "carol" "example.org")) NIL NIL )"
            R"("<prev@example.com>" "<id@example.com>"))");
  // An empty header yields all ten fields as NIL.
  EXPECT_EQ(ImapEnvelope(""), "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)");
}

struct FieldCase {
  const char* label;
  std::string header;
  std::string envelope;
};

TEST(ImapEnvelopeTest, DateAndSenderRules) {
  const std::string from = "From: a@b\r\n";
  const std::string a = R"(((NIL NIL "a" "b")))";
  // A quoted Date is unquoted. A Received field with no semicolon, or only blanks after it, falls
  // back to Date. An X-Originating-Sender of <> holds no address, so Sender is used, and an empty
  // Reply-To falls back to From. Bare LF line ends are accepted, folded values are joined, and an
  // empty Subject gives "" rather than NIL.
  const std::vector<FieldCase> cases = {
      {"Received without a date falls back to Date",
       "Received: from x by y\r\nDate: \"Tue, 8 Dec 2026 10:00:00 +0000\"\r\n",
       R"(("Tue, 8 Dec 2026 10:00:00 +0000" NIL NIL NIL NIL NIL NIL NIL NIL NIL))"},
      {"empty text after the semicolon falls back to Date", "Received: from x;  \r\nDate: 1 Jan 2026\r\n",
       R"(("1 Jan 2026" NIL NIL NIL NIL NIL NIL NIL NIL NIL))"},
      {"Received date without a Date field", "Received: a; b; \t'x' 2 Jan 2026 \r\n",
       R"(("'x' 2 Jan 2026" NIL NIL NIL NIL NIL NIL NIL NIL NIL))"},
      {"sender and reply-to default to from", from,
       "(NIL NIL " + a + " " + a + " " + a + " NIL NIL NIL NIL NIL)"},
      {"Sender when there is no X-Originating-Sender", from + "Sender: s@b\r\nReply-To: r@b\r\n",
       "(NIL NIL " + a + R"( ((NIL NIL "s" "b")) ((NIL NIL "r" "b")) NIL NIL NIL NIL NIL))"},
      {"an empty envelope sender falls back",
       from + "X-Originating-Sender: <>\r\nSender: s@b\r\nReply-To:\r\n",
       "(NIL NIL " + a + R"( ((NIL NIL "s" "b")) )" + a + " NIL NIL NIL NIL NIL)"},
      {"bare LF lines and an empty subject", "Subject:\nBcc: c@d\nMessage-ID:\n <m@x>\n",
       R"((NIL "" NIL NIL NIL NIL NIL ((NIL NIL "c" "d")) NIL "<m@x>"))"},
  };
  for (const FieldCase& row : cases) EXPECT_EQ(ImapEnvelope(row.header), row.envelope) << row.label;
}

TEST(ImapEnvelopeTest, EightBitAndLongValuesGoAsLiterals) {
  const std::string subject(2000, 's');
  // Both the 2000-byte subject and the single 8-bit byte are sent as {n} literals, with the byte
  // count followed by CR LF.
  EXPECT_EQ(ImapEnvelope("Subject: " + subject + "\r\nIn-Reply-To: \xe4\r\n"),
            "(NIL {2000}\r\n" + subject + " NIL NIL NIL NIL NIL NIL {1}\r\n\xe4 NIL)");
}

}  // namespace
}  // namespace fm

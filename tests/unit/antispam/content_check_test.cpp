/*
 * Checks the content filter. It refuses a message by subject and body word lists, a list of
 * phone-like numbers, header form, a DKIM requirement for chosen sender domains, per-recipient
 * sender rules and a URI blocklist looked up in DNS. The fixture gives CContentCheck three
 * functions: one returning the recipient rule from rule_, a DNS lookup that counts calls in
 * lookups_ and answers from FakeDns, and a clock read from now_. Check returns nothing when a
 * message passes, or the refusal's SMTP reply and journal line, which Reply joins with |.
 */
#include "antispam/content_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "antispam/uri_hosts.h"
#include "core/config.h"
#include "core/event_log.h"
#include "support/temp_folder.h"
#include "unit/antispam/fake_dns.h"

namespace fm {
namespace {

using platform::DnsType;
using test::FakeDns;
using test::TempFolder;

const std::string kPlain = "From: Sales <sales@x.test>\r\nSubject: Hello there\r\n\r\n";

class ContentCheckTest : public ::testing::Test {
 protected:
  ContentCheckTest() {
    // uri.test is the blocklist zone, so a host h is queried as h.uri.test. co.test makes names
    // under it keep three labels instead of two.
    config_.SetString("_surbl_servers", "uri.test", false);
    config_.SetString("_avs_dkim_domain", "bigmail.test", false);
    config_.SetString("_avs_trusteddomain", "trusted.test", false);
    config_.SetString("_surbl_domain_l3", "co.test", false);
    config_.SetString("_rbls_trustedip", "", false);
    dns_.Add("spammer.test.uri.test", DnsType::A, "127.0.0.2")
        .Add("shop.co.test.uri.test", DnsType::A, "127.0.0.4")
        .Add("blocked-by-test.test.uri.test", DnsType::A, "127.0.0.1")
        .Add("10.9.8.7.uri.test", DnsType::A, "127.0.0.2");
  }

  std::optional<ContentRefusal> Check(const std::string& text, const std::string& ip = "192.0.2.1") {
    return check_.Check({text, text.size(), ip, "sales@x.test", &recipients_});
  }
  std::string Reply(const std::string& text) {
    auto refusal = Check(text);
    return refusal ? refusal->reply + "|" + refusal->journal : "pass";
  }

  TempFolder home_;
  CConfig config_{home_.path(), CConfig::LoadMode::kLoadOnly};
  CEventLog log_{config_};
  FakeDns dns_;
  int lookups_ = 0;
  std::int64_t now_ = 1000;
  RecipientSenderRule rule_ = RecipientSenderRule::kNone;
  std::vector<std::string> recipients_ = {"bob@local.test"};
  CContentCheck check_{config_, log_, [this](std::string_view, std::string_view) { return rule_; },
                       [this](std::string_view name, std::string_view) {
                         ++lookups_;
                         return dns_.Answer(name, DnsType::A);
                       },
                       [this] { return now_; }};
};

TEST_F(ContentCheckTest, WordAndNumberLists) {
  // Entries are separated by CRLF. *x* is a wildcard pattern and {$r:...} a regular expression,
  // and both match ignoring case, as LOTTERY and WIN show.
  config_.SetString("_avs_subject_words", "*lottery*\r\n{$r:^win\\s+\\d+}\r\n", false);
  config_.SetString("_avs_body_words", "*cheap pills*\r\n*Grüße aus Köln*\r\n{$r:дешевые\\s+таблетки}",
                    false);
  // Entries are split at semicolons and compared by their digits. So 1-555-010.9999 in the body
  // hits +1 (555) 010-9999, and 0800 and 123 split across a line break still hit 0800 123.
  config_.SetString("_avs_number_bl", "+1 (555) 010-9999; 0800 123", false);
  const std::string latin1 = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=\"ISO-8859-1\"\r\n\r\n";
  struct Case {
    std::string text;
    std::string reply;
  };
  // Subject, body and number hits are filters #1, #2 and #3. An HTML part is decoded from base64
  // and its tags are dropped before the search.
  const std::vector<Case> cases = {
      {kPlain + "nothing here\r\n", "pass"},
      {"Subject: Your LOTTERY prize\r\n\r\nx\r\n",
       "550 suspicious spam content - #1 filter\r\n| - rejected - subject: *lottery*"},
      {"Subject: =?utf-8?Q?WIN_500?= now\r\n\r\nx\r\n",
       "550 suspicious spam content - #1 filter\r\n| - rejected - subject: {$r:^win\\s+\\d+}"},
      {kPlain + "Buy cheap pills today\r\n",
       "550 suspicious spam content - #2 filter\r\n| - rejected - body: *cheap pills*"},
      {kPlain + "call 1-555-010.9999 now\r\n",
       "550 suspicious spam content - #3 filter\r\n| - rejected - black number: +1 (555) 010-9999"},
      {kPlain + "call 0800\r\n123\r\n",
       "550 suspicious spam content - #3 filter\r\n| - rejected - black number: 0800 123"},
      {"MIME-Version: 1.0\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "PHA+Q2hlYXAgPGI+cGlsbHM8L2I+PC9wPg==\r\n",  // <p>Cheap <b>pills</b></p>
       "550 suspicious spam content - #2 filter\r\n| - rejected - body: *cheap pills*"},
      // Word lists are UTF-8; the body is converted from its charset before the search.
      {latin1 + "Viele Gr\xFC\xDF\x65 aus K\xF6ln\r\n",
       "550 suspicious spam content - #2 filter\r\n| - rejected - body: *Grüße aus Köln*"},
      {"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=windows-1251\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n=E4=E5=F8=E5=E2=FB=E5 "
       "=F2=E0=E1=EB=E5=F2=EA=E8\r\n",
       "550 suspicious spam content - #2 filter\r\n| - rejected - body: {$r:дешевые\\s+таблетки}"},
      // An unknown charset leaves the bytes as they are.
      {"Content-Type: text/plain; charset=x-no-such\r\n\r\nBuy cheap pills today\r\n",
       "550 suspicious spam content - #2 filter\r\n| - rejected - body: *cheap pills*"},
  };
  for (const Case& c : cases) EXPECT_EQ(Reply(c.text), c.reply) << c.text;

  // The entry that matches is the eleventh, and the body still passes.
  config_.SetString("_avs_number_bl", "1;2;3;4;5;6;7;8;9;10;5550109999", false);  // 11 entries
  EXPECT_EQ(Reply(kPlain + "call 555 010 9999\r\n"), "pass");
}

TEST_F(ContentCheckTest, CatastrophicExpressionsEndAsNoMatch) {
  config_.SetString("_avs_body_words", "{$r:^(a+)+$}\r\n{$r:(unclosed}", false);
  // A nested-quantifier expression run over 50,000 a's, and an expression that does not compile,
  // both end as no match instead of stalling or failing the check.
  EXPECT_EQ(Reply(kPlain + std::string(50000, 'a') + "!\r\n"), "pass");
}

TEST_F(ContentCheckTest, HeadersAndSignatures) {
  struct Case {
    std::string text;
    std::string reply;
  };
  // A header line without a colon and a first line that starts folded are bad headers. Mail from
  // the DKIM domain needs a DKIM-Signature header, unless a Sender header names another domain.
  const std::vector<Case> cases = {
      {"From: a@x.test\r\nbroken line\r\n\r\nbody\r\n",
       "550 suspicious spam content - #1 header\r\n| - rejected - bad email headers"},
      {" starts folded\r\nFrom: a@x.test\r\n\r\nbody\r\n",
       "550 suspicious spam content - #1 header\r\n| - rejected - bad email headers"},
      {"From: Big <news@bigmail.test>\r\n\r\nbody\r\n",
       "550 suspicious spam content - dkim or domainkeys required\r\n| - rejected - dkim or domainkeys required"},
      {"From: news@bigmail.test\r\nDKIM-Signature: v=1\r\n\r\nbody\r\n", "pass"},
      {"From: news@bigmail.test\r\nSender: list@other.test\r\n\r\nbody\r\n", "pass"},
  };
  for (const Case& c : cases) EXPECT_EQ(Reply(c.text), c.reply) << c.text;
  config_.SetInt("avs/checkheader", 0, false);
  config_.SetInt("avs/dkim/enabled", 0, false);
  // With both header checks off, all five cases pass.
  for (const Case& c : cases) EXPECT_EQ(Reply(c.text), "pass") << c.text;
}

TEST_F(ContentCheckTest, RecipientSettingsAndTrustComeFirst) {
  config_.SetString("_avs_subject_words", "*hello*", false);
  const std::string text = kPlain + "x\r\n";
  struct Case {
    RecipientSenderRule rule;
    std::string reply;
  };
  // The recipient rule is consulted before the word filters: kTrusted passes even though the
  // subject matches *hello*, and each blocking rule has its own reply.
  const std::vector<Case> cases = {
      {RecipientSenderRule::kTrusted, "pass"},
      {RecipientSenderRule::kExclusive,
       "550 Sender address is not in recipient contacts or trusted email address\r\n| - rejected - user exclusive anti-spam"},
      {RecipientSenderRule::kUserBlocked, "550 suspicious spam content - #1.5 header\r\n| - rejected - user block list"},
      {RecipientSenderRule::kDomainBlocked, "550 suspicious spam content - #1.6 header\r\n| - rejected - domain block list"},
      {RecipientSenderRule::kNone, "550 suspicious spam content - #1 filter\r\n| - rejected - subject: *hello*"},
  };
  for (const Case& c : cases) {
    rule_ = c.rule;
    EXPECT_EQ(Reply(text), c.reply);
  }
  // A trusted IP pattern, or a trusted sender pattern, also lets the matching subject through.
  config_.SetString("_avs_trustedip", "10.1.*", false);
  EXPECT_EQ(Check(text, "10.1.2.3"), std::nullopt);
  config_.SetString("_avs_trustedip", "", false);
  config_.SetString("_avs_trustedfrom", "*@x.test", false);
  EXPECT_EQ(Check(text), std::nullopt);
  config_.SetString("_avs_trustedfrom", "", false);
  const std::string big = text + std::string(2048 * 1024, 'x');
  // A message with more than 2 MiB of text passes without any check.
  EXPECT_EQ(check_.Check({big, big.size(), "192.0.2.1", "s@x.test", &recipients_}), std::nullopt);
}

TEST_F(ContentCheckTest, UriBlocklistWithCacheAndSkips) {
  struct Case {
    std::string body;
    std::string reply;
  };
  const std::string uri = "550 suspicious spam content - #URI filter\r\n| - rejected - URI black list: ";
  const std::vector<Case> cases = {
      {"see http://www.spammer.test/buy?now", uri + "spammer.test"},
      {"see <https://a.b.shop.co.test>.", uri + "shop.co.test"},
      {"see http://10.9.8.7/x", uri + "10.9.8.7"},
      {"see http://127.0.0.5/ and http://192.168.1.1/ and http://x.trusted.test", "pass"},
      {"see http://blocked-by-test.test/ (answer 127.0.0.1)", "pass"},
      {"see http://clean.test/ and www.nothing.test", "pass"},
  };
  for (const Case& c : cases) EXPECT_EQ(Reply(kPlain + c.body + "\r\n"), c.reply) << c.body;

  const int before = lookups_;
  EXPECT_EQ(Reply(kPlain + "again http://spammer.test\r\n"), uri + "spammer.test");
  EXPECT_EQ(lookups_, before);  // from the cache
  // Once kListedSeconds have passed, the cached listing expires and the host is looked up again.
  now_ += CContentCheck::kListedSeconds + 1;
  Reply(kPlain + "again http://spammer.test\r\n");
  EXPECT_EQ(lookups_, before + 1);

  std::string many = kPlain;
  for (int i = 0; i < 10000; ++i) many += "http://h" + std::to_string(i) + ".test/ ";
  lookups_ = 0;
  EXPECT_EQ(Reply(many + "http://spammer.test\r\n"), "pass");
  // Only the first 10 hosts are looked up, so spammer.test after 10,000 others passes.
  EXPECT_EQ(lookups_, 10);

  recipients_ = {"bob@nouri.test"};
  // When the recipients' domain is in _surbl_disableddomains, the URI check is skipped.
  config_.SetString("_surbl_disableddomains", "nouri.test", false);
  EXPECT_EQ(Reply(kPlain + "http://spammer.test\r\n"), "pass");
}

TEST(UriHostsTest, Extraction) {
  EXPECT_EQ(ExtractUriHosts("a http://User:pw@Host.Example.test:8080/p, b https://host.example.test.\r\n"
                            "c www.w3.test/x \"http://q.test\" <http://r.test> http:// end"),
            (std::vector<std::string>{"host.example.test", "www.w3.test", "q.test", "r.test"}));
  EXPECT_TRUE(UriHostUsable("a.test"));
  // Leading or trailing dots, underscores, percent signs and the empty name are unusable, and so
  // is the 126-character name below.
  for (std::string_view bad : {"a.b", ".a.test", "a.test.", "a_b.test", "a%2e.test", ""})
    EXPECT_FALSE(UriHostUsable(bad)) << bad;
  EXPECT_FALSE(UriHostUsable(std::string(126, 'a')));
  EXPECT_TRUE(IsIpv4Host("10.0.0.255"));
  // An IPv4 host needs exactly four dotted decimal parts, each 0 to 255.
  for (std::string_view bad : {"10.0.0", "10.0.0.256", "1.2.3.4.5", "a.b.c.d", "1..2.3"}) EXPECT_FALSE(IsIpv4Host(bad));
  // With co.test as a three-label suffix, shop.co.test keeps three labels. Other names keep their
  // last two, and a single label is returned as it is.
  EXPECT_EQ(RegistrablePart("a.b.example.test", "", "co.test"), "example.test");
  EXPECT_EQ(RegistrablePart("a.b.shop.co.test", "", "co.test"), "shop.co.test");
  EXPECT_EQ(RegistrablePart("test", "", ""), "test");
}

}  // namespace
}  // namespace fm

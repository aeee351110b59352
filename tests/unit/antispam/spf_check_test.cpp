/*
 * Drives CSPFCheck against a FakeDns that the fixture fills with SPF TXT, MX, A and PTR answers
 * and with injected DNS failures. Run builds a check whose resolver callback answers from the fake
 * and asserts that every query's timeout stays within kQueryTimeoutMs. It returns the result code,
 * the matched mechanism and whether the automatic policy was used. Tests reset dns_.questions
 * before a run so they can count the queries it makes. This lets them assert that cases needing no
 * DNS ask nothing, and that long or looping records stop at the question budget. Later tests use
 * the same resolver for AuthorisedHost, HostCheck and SendsFor.
 */
#include "antispam/spf_check.h"

#include <gtest/gtest.h>

#include <string>

#include "unit/antispam/fake_dns.h"

namespace fm {
namespace {

using platform::DnsType;
using test::FakeDns;

// Builds a TXT record of 50 chunks, each made of 78 copies of one high byte, a control byte and a
// space. It then adds an a: name holding non-printable bytes, an ip4: with an unusable value and
// an include of a control-byte name. Results expects kSpfNone for this record.
std::string BinaryRecord() {
  std::string record = "v=spf1 ";
  for (int i = 0; i < 50; ++i) record += std::string(78, static_cast<char>(0x80 + i)) + "\x01 ";
  return record + "a:\x7f\xff.test ip4:\x01 include:\x01\x02 -all";
}

class SpfCheckTest : public ::testing::Test {
 protected:
  SpfCheckTest() {
    dns_.Add("example.test", DnsType::Mx, "mx.example.test", 10)
        .Add("mx.example.test", DnsType::A, "192.0.2.25")
        .Add("example.test", DnsType::A, "192.0.2.80")
        .Add("example.test", DnsType::Txt, "v=spf1 ip4:192.0.2.0/24 -all")
        .Add("mx-only.test", DnsType::Txt, "v=spf1 mx:example.test -all")
        .Add("a-only.test", DnsType::Txt, "v=spf1 a:example.test ~all")
        .Add("include.test", DnsType::Txt, "v=spf1 include:example.test ~all")
        .Add("self-include.test", DnsType::Txt, "v=spf1 include:self-include.test -all")
        .Add("neutral.test", DnsType::Txt, "v=spf1 ?all")
        .Add("plus.test", DnsType::Txt, "v=spf1 +all")
        .Add("empty.test", DnsType::Txt, "v=spf1")
        .Add("no-all.test", DnsType::Txt, "v=spf1 ip4:198.51.100.0/24")
        .Add("prefix7.test", DnsType::Txt, "v=spf1 ip4:192.0.2.7/7 -all")
        .Add("redirect.test", DnsType::Txt, "v=spf1 redirect=example.test")
        .Add("redirect-here.test", DnsType::Txt, "v=spf1 redirect=example.test +all")
        .Add("redirect-self.test", DnsType::Txt, "v=spf1 redirect=redirect-self.test")
        .Add("redirect-none.test", DnsType::Txt, "v=spf1 redirect=nothing.test")
        .Add("include-missing.test", DnsType::Txt, "v=spf1 include:nxdomain.test -all")
        .Add("include-norecord.test", DnsType::Txt, "v=spf1 include:exists.test -all")
        .Exists("exists.test")
        .Add("joined.test", DnsType::Txt, "site-verification=abc")
        .Add("joined.test", DnsType::Txt, "v=spf1 ip4:192.0.2.0/24 -all")
        .Add("ptr.test", DnsType::Txt, "v=spf1 ptr:example.test -all")
        .Add("7.2.0.192.in-addr.arpa", DnsType::Ptr, "host.elsewhere.test")
        .Add("7.2.0.192.in-addr.arpa", DnsType::Ptr, "host.example.test")
        .Add("host.example.test", DnsType::A, "192.0.2.7")
        .Add("host.elsewhere.test", DnsType::A, "192.0.2.7")
        .Add("timeout.test", DnsType::Txt, "v=spf1 a:slow.test -all")
        .Fail("slow.test", platform::kDnsTimeout)
        .Fail("down.test", platform::kDnsServerFailure)
        .Add("a-nx.test", DnsType::Txt, "v=spf1 a:nowhere.test -all")
        .Add("no-mx-address.test", DnsType::Txt, "v=spf1 mx -all")
        .Add("no-mx-address.test", DnsType::Mx, "gone.test", 10)
        .Add("no-mx-address.test", DnsType::Mx, "mx.example.test", 20)
        .Add("exp.test", DnsType::Txt, "v=spf1 a:bad.test exp=why.test")
        .Fail("bad.test", platform::kDnsFormatError)
        // 50 strings of binary bytes (4,000 bytes joined), a name no resolver can ask for
        // and an include of one.
        .Add("binary.test", DnsType::Txt, BinaryRecord())
        .Add("unknown-terms.test", DnsType::Txt, "v=spf1 ip6:2001:db8::/32 exists:%{i}.x.test a/24 foo=bar ~all");
  }

  struct Outcome {
    int result;
    std::string hit;
    bool automatic;
  };
  Outcome Run(const std::string& domain, const std::string& ip, bool automatic = false) {
    // The callback receives the name, the record type and a timeout in milliseconds, and returns
    // whatever the fake has registered for that name and type.
    CSPFCheck check([this](std::string_view name, DnsType type, int timeout_ms) {
      EXPECT_LE(timeout_ms, CSPFCheck::kQueryTimeoutMs);
      return dns_.Answer(name, type);
    });
    bool used = false;
    // used is an out-parameter that Check sets when it falls back to the automatic policy.
    const int result = check.Check(domain, ip, automatic, used);
    return {result, check.MatchedMechanism(), used};
  }

  FakeDns dns_;
};

TEST_F(SpfCheckTest, Results) {
  struct Case {
    std::string domain;
    std::string ip;
    int result;
    std::string hit;
  };
  // Several rows show how a record ends. A /7 prefix never matches, so prefix7.test falls through
  // to -all. A record with no match and no all term is neutral with no hit. A bare v=spf1 gives
  // kSpfNone. An included name that exists without a record gives kSpfNone, while an unregistered
  // one gives permerror. For no-mx-address.test the first MX host has no address and the second
  // one passes.
  const Case cases[] = {
      {"example.test", "192.0.2.7", kSpfPass, "+ip4:192.0.2.0/24"},
      {"example.test", "198.51.100.1", kSpfFail, "-all"},
      {"mx-only.test", "192.0.2.25", kSpfPass, "+mx:example.test"},
      {"mx-only.test", "192.0.2.80", kSpfFail, "-all"},
      {"a-only.test", "192.0.2.80", kSpfPass, "+a:example.test"},
      {"a-only.test", "192.0.2.25", kSpfSoftFail, "~all"},
      {"include.test", "192.0.2.7", kSpfPass, "+ip4:192.0.2.0/24"},
      // The included record fails the client: the include does not match, and its "-all"
      // is not this check's hit.
      {"include.test", "198.51.100.1", kSpfSoftFail, "~all"},
      {"self-include.test", "192.0.2.7", kSpfPermError, ""},
      {"neutral.test", "192.0.2.7", kSpfNeutral, "?all"},
      {"plus.test", "192.0.2.7", kSpfPass, "+all"},
      {"empty.test", "192.0.2.7", kSpfNone, ""},
      {"no-all.test", "192.0.2.7", kSpfNeutral, ""},
      {"prefix7.test", "192.0.2.7", kSpfFail, "-all"},
      {"redirect.test", "192.0.2.7", kSpfPass, "+ip4:192.0.2.0/24"},
      {"redirect.test", "198.51.100.1", kSpfFail, "-all"},
      // redirect= takes effect where it stands: the "+all" after it is never read.
      {"redirect-here.test", "198.51.100.1", kSpfFail, "-all"},
      {"redirect-self.test", "192.0.2.7", kSpfPermError, ""},
      {"redirect-none.test", "192.0.2.7", kSpfPermError, ""},
      {"include-missing.test", "192.0.2.7", kSpfPermError, ""},
      {"include-norecord.test", "192.0.2.7", kSpfNone, ""},
      {"joined.test", "192.0.2.7", kSpfPass, "+ip4:192.0.2.0/24"},
      {"joined.test", "198.51.100.1", kSpfFail, "-all"},
      {"ptr.test", "192.0.2.7", kSpfPass, "+ptr:example.test"},
      // A client without a reverse name: the PTR question meets "no such name", which
      // ends the evaluation like any other mechanism's.
      {"ptr.test", "192.0.2.8", kSpfPermError, ""},
      {"timeout.test", "192.0.2.7", kSpfTempError, ""},
      {"a-nx.test", "192.0.2.7", kSpfPermError, ""},
      {"no-mx-address.test", "192.0.2.25", kSpfPass, "+mx"},
      // A format error counts as no match but turns a trailing exp= into permerror.
      {"exp.test", "192.0.2.7", kSpfPermError, ""},
      {"unknown-terms.test", "192.0.2.7", kSpfSoftFail, "~all"},
      {"nxdomain.test", "192.0.2.7", kSpfPermError, ""},
      {"exists.test", "192.0.2.7", kSpfNone, ""},
      {"down.test", "192.0.2.7", kSpfTempError, ""},
      {"bad name.test", "192.0.2.7", kSpfNone, ""},
      {"binary.test", "192.0.2.7", kSpfNone, ""},
  };
  for (const Case& c : cases) {
    // Reset so the count starts at zero for each case; this table checks results only, not the
    // count.
    dns_.questions = 0;
    const Outcome outcome = Run(c.domain, c.ip);
    EXPECT_EQ(outcome.result, c.result) << c.domain << " " << c.ip;
    EXPECT_EQ(outcome.hit, c.hit) << c.domain << " " << c.ip;
    // Without the automatic argument, Check never reports using the fallback.
    EXPECT_FALSE(outcome.automatic);
  }
}

// An empty domain, an empty client address and an IPv6 client all give kSpfNeutral before any DNS
// question is asked.
TEST_F(SpfCheckTest, NothingToAskAbout) {
  for (const auto& [domain, ip] : {std::pair<std::string, std::string>{"", "192.0.2.7"},
                                   {"example.test", ""},
                                   {"example.test", "2001:db8::1"}}) {
    dns_.questions = 0;
    EXPECT_EQ(Run(domain, ip).result, kSpfNeutral);
    EXPECT_EQ(dns_.questions, 0);
  }
}

// norecord.test has MX and A answers but no SPF TXT. Without the automatic flag the result is
// kSpfNone. With it, the MX host passes as +mx, the A address passes as +a, and any other address
// soft-fails, with used set each time.
TEST_F(SpfCheckTest, AutomaticPolicyForDomainsWithoutRecord) {
  dns_.Add("norecord.test", DnsType::Mx, "mx.example.test", 10).Add("norecord.test", DnsType::A, "192.0.2.99");
  EXPECT_EQ(Run("norecord.test", "192.0.2.25").result, kSpfNone);
  Outcome mx = Run("norecord.test", "192.0.2.25", true);
  EXPECT_EQ(mx.result, kSpfPass);
  EXPECT_EQ(mx.hit, "+mx");
  EXPECT_TRUE(mx.automatic);
  Outcome a = Run("norecord.test", "192.0.2.99", true);
  EXPECT_EQ(a.result, kSpfPass);
  EXPECT_EQ(a.hit, "+a");
  Outcome other = Run("norecord.test", "198.51.100.1", true);
  EXPECT_EQ(other.result, kSpfSoftFail);
  EXPECT_TRUE(other.automatic);
  // A published record is used as it is.
  EXPECT_FALSE(Run("example.test", "198.51.100.1", true).automatic);
}

TEST_F(SpfCheckTest, LookupLimitEndsChains) {
  // r0 -> r1 -> ... -> r11: the eleventh redirect is one too many.
  for (int i = 0; i < 12; ++i)
    dns_.Add(std::string("r") + std::to_string(i) + ".test", DnsType::Txt,
             std::string("v=spf1 redirect=r") + std::to_string(i + 1) + ".test");
  dns_.Add("r12.test", DnsType::Txt, "v=spf1 +all");
  EXPECT_EQ(Run("r2.test", "192.0.2.7").result, kSpfPass);  // ten redirects
  // r1 reaches r12 through eleven redirects and r0 through twelve, so both end in permerror.
  EXPECT_EQ(Run("r1.test", "192.0.2.7").result, kSpfPermError);
  EXPECT_EQ(Run("r0.test", "192.0.2.7").result, kSpfPermError);

  // An include loop that avoids the checked domain stops at the lookup limit.
  dns_.Add("loop-a.test", DnsType::Txt, "v=spf1 include:loop-b.test -all")
      .Add("loop-b.test", DnsType::Txt, "v=spf1 include:loop-c.test -all")
      .Add("loop-c.test", DnsType::Txt, "v=spf1 include:loop-b.test -all");
  dns_.questions = 0;
  // loop-b and loop-c include each other. The lookup limit ends the loop after at most 12
  // questions, and loop-a's -all then gives kSpfFail rather than permerror. self-include.test, by
  // contrast, gives permerror.
  EXPECT_EQ(Run("loop-a.test", "192.0.2.7").result, kSpfFail);
  EXPECT_LE(dns_.questions, 12);
}

TEST_F(SpfCheckTest, WorkIsBoundedWhateverTheRecord) {
  // 2,000 "a" terms whose names have no address: the question budget stops them.
  std::string many = "v=spf1";
  for (int i = 0; i < 2000; ++i) many += std::string(" a:n") + std::to_string(i) + ".exists.test";
  many += " -all";
  dns_.Add("many.test", DnsType::Txt, many);
  for (int i = 0; i < 2000; ++i) dns_.Exists(std::string("n") + std::to_string(i) + ".exists.test");
  dns_.questions = 0;
  // Every a term asks DNS and misses, so the run stops with permerror exactly when the question
  // count reaches kMaxQueries.
  EXPECT_EQ(Run("many.test", "192.0.2.7").result, kSpfPermError);
  EXPECT_EQ(dns_.questions, CSPFCheck::kMaxQueries);

  // 100 mechanisms that need no DNS are fine.
  std::string ip4s = "v=spf1";
  for (int i = 0; i < 100; ++i) ip4s += std::string(" ip4:198.51.100.") + std::to_string(i);
  ip4s += " ip4:192.0.2.7 -all";
  dns_.Add("ip4s.test", DnsType::Txt, ip4s);
  // ip4 terms are matched without queries, so 101 of them stay within the question budget and the
  // last one passes.
  EXPECT_EQ(Run("ip4s.test", "192.0.2.7").result, kSpfPass);
}

// AuthorisedHost reports whether any mechanism in the domain's record, followed through includes,
// names the client address. self-include.test and an IPv6 client give false.
TEST_F(SpfCheckTest, AuthorisedHostAndHostCheck) {
  dns_.Add("nested.test", DnsType::Txt, "v=spf1 include:include.test -all")
      .Add("ptr-only.test", DnsType::Txt, "v=spf1 -ptr:example.test");
  // This resolver ignores the timeout argument, unlike the one in Run.
  auto ask = [this](std::string_view name, DnsType type, int) { return dns_.Answer(name, type); };
  struct Case {
    std::string domain;
    std::string ip;
    bool authorised;
  };
  const Case cases[] = {
      {"example.test", "192.0.2.7", true},
      {"example.test", "198.51.100.1", false},
      {"nested.test", "192.0.2.7", true},
      {"mx-only.test", "192.0.2.25", true},
      // Qualifiers are not looked at: a "-ptr" still names the host.
      {"ptr-only.test", "192.0.2.7", true},
      {"self-include.test", "192.0.2.7", false},
      {"example.test", "2001:db8::7", false},
  };
  for (const Case& c : cases) {
    CSPFCheck check(ask);
    EXPECT_EQ(check.AuthorisedHost(c.domain, c.ip), c.authorised) << c.domain << " " << c.ip;
  }
  CSPFCheck check(ask);
  EXPECT_TRUE(check.HostCheck("example.test", "192.0.2.80"));   // its A record
  EXPECT_TRUE(check.HostCheck("example.test", "192.0.2.25"));   // its MX host
  EXPECT_FALSE(check.HostCheck("example.test", "192.0.2.7"));
  dns_.questions = 0;
  EXPECT_FALSE(check.HostCheck("dyn-192-0-2-80.example.test", "192.0.2.80"));
  EXPECT_EQ(dns_.questions, 0);
}

// SendsFor passes when the SPF record names the address. Failing that, it passes when the address
// belongs to one of the domain's MX hosts or to its A record. An unregistered domain, a DNS
// timeout or an IPv6 client gives false.
TEST_F(SpfCheckTest, SendsForAsksTheRecordThenTheDomainsHosts) {
  dns_.Add("mail-only.test", DnsType::Txt, "v=spf1 ip4:198.51.100.9 -all")
      .Add("mail-only.test", DnsType::Mx, "mx.example.test", 10)
      .Add("mail-only.test", DnsType::A, "203.0.113.4");
  auto ask = [this](std::string_view name, DnsType type, int) { return dns_.Answer(name, type); };
  struct Case {
    std::string domain;
    std::string ip;
    bool sends;
  };
  const Case cases[] = {
      {"mail-only.test", "198.51.100.9", true},  // named by the record
      {"mail-only.test", "192.0.2.25", true},    // not in the record, but its MX host
      {"mail-only.test", "203.0.113.4", true},   // its own A record
      {"mail-only.test", "203.0.113.5", false},
      {"nxdomain.test", "192.0.2.25", false},
      {"slow.test", "192.0.2.25", false},        // DNS failing: nothing vouches
      {"mail-only.test", "2001:db8::9", false},
  };
  for (const Case& c : cases) {
    CSPFCheck check(ask);
    EXPECT_EQ(check.SendsFor(c.domain, c.ip), c.sends) << c.domain << " " << c.ip;
  }
}

}  // namespace
}  // namespace fm

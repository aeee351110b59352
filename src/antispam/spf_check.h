#pragma once
// SPF for the SMTP reception: whether the connecting client may send for the sender's
// domain, and the simpler question the spam rules ask (is the client one of the hosts the
// domain's record names at all). Record syntax lives in spf_record.h.
//
// One CSPFCheck per check, on the calling thread's stack; every DNS question is asked
// synchronously, so never on a listener's I/O thread. Work is bounded whatever the
// published records say: include and redirect together count at most 10 lookups, a check
// asks at most kMaxQueries DNS questions (then permerror, as for RFC 7208's processing
// limits) and spends at most kTimeBudget on them (then temperror).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "antispam/spf_record.h"
#include "platform/dns_query.h"

namespace fm {

class CSPFCheck {
 public:
  // How a question reaches DNS; the real one is platform::DnsQuery with the configured
  // server. Tests hand in a table of answers.
  using Resolver =
      std::function<platform::DnsAnswer(std::string_view name, platform::DnsType type, int timeout_ms)>;

  static constexpr int kMaxLookups = 10;
  static constexpr int kMaxQueries = 150;
  static constexpr std::chrono::milliseconds kTimeBudget{20000};
  static constexpr int kQueryTimeoutMs = 5000;
  static constexpr int kMaxPtrNames = 10;
  static constexpr int kMaxAuthorisedDepth = 8;
  // Policy evaluated for a domain without a record when the automatic policy is allowed.
  static constexpr std::string_view kAutomaticPolicy = "mx a ~all ";

  // Asks `dns_server` ("system/dnsserver": empty for the system's resolver).
  explicit CSPFCheck(std::string dns_server);
  explicit CSPFCheck(Resolver resolver);
  virtual ~CSPFCheck() = default;

  CSPFCheck(const CSPFCheck&) = delete;
  CSPFCheck& operator=(const CSPFCheck&) = delete;

  // The result code for `ip` sending as `domain`. Empty domain or IP, or an IPv6 client,
  // gives neutral without a question. A domain without a record gives none, or, when
  // `use_automatic_policy`, the result of kAutomaticPolicy with `automatic_policy_used`
  // set. NXDOMAIN and format errors give permerror, other DNS failures temperror.
  int Check(std::string_view domain, std::string_view ip, bool use_automatic_policy, bool& automatic_policy_used);

  // The record of `domain` (see JoinSpfRecord); `status` is the DNS status, the text is
  // empty unless it is 0.
  std::string FetchRecord(std::string_view domain, int& status);

  // Evaluates `record` (terms each followed by a blank) for `ip` sending as `domain`.
  int Evaluate(std::string_view domain, std::string_view ip, std::string_view record);

  // The qualifier and mechanism that decided the last Check ("+ip4:192.0.2.0/24"), or
  // empty when no mechanism matched.
  const std::string& MatchedMechanism() const { return matched_; }

  // Whether `ip` is one of the hosts `domain`'s record names (ip4, a, mx, ptr, following
  // include and redirect up to kMaxAuthorisedDepth), qualifiers not looked at. IPv6 gives
  // false.
  bool AuthorisedHost(std::string_view domain, std::string_view ip);

  // Whether `ip` is an address of `name` or of one of its MX hosts. Names longer than 16
  // characters that hold a digit look generated and are refused without a question.
  bool HostCheck(std::string_view name, std::string_view ip);

  // The spam checks' question: AuthorisedHost, and when that says no, HostCheck of the
  // domain itself.
  bool SendsFor(std::string_view domain, std::string_view ip) {
    return AuthorisedHost(domain, ip) || HostCheck(domain, ip);
  }

 private:
  using Clock = std::chrono::steady_clock;

  platform::DnsAnswer Ask(std::string_view name, platform::DnsType type);
  // The term's DNS mechanism: 1 match, 0 no match, or -status of a DNS error that ends
  // the evaluation.
  int MatchA(std::string_view name, std::string_view ip);
  int MatchMx(std::string_view name, std::string_view ip);
  int MatchPtr(std::string_view domain, std::string_view ip);
  int EvaluateTerms(std::string_view domain, std::string_view ip, std::string_view record);
  int Redirect(std::string_view target, std::string_view ip);
  int Include(std::string_view target, std::string_view ip, bool& matched);
  bool Authorised(std::string_view domain, std::string_view ip, int depth);
  // permerror or temperror once the question or time budget is spent, else -1.
  int BudgetResult() const;

  Resolver resolver_;
  int lookups_ = 0;
  int queries_ = 0;
  bool out_of_queries_ = false;
  bool out_of_time_ = false;
  Clock::time_point deadline_;
  std::string checked_domain_;
  std::string matched_;
};

}  // namespace fm

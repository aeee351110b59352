/*
 * Evaluates a domain's SPF record for an IPv4 client through one resolver. Every DNS question goes
 * through Ask, which spends a question count and a deadline set at construction. Check fetches the
 * record and runs EvaluateTerms, which walks the terms left to right and recurses through Include
 * and Redirect, while MatchA, MatchMx and MatchPtr report 1, 0 or a negated DNS status. Once a
 * budget is spent, BudgetResult overrides whatever the walk produced. AuthorisedHost and HostCheck
 * ask the looser question of whether the client appears among the named hosts at all, ignoring
 * qualifiers.
 */
#include "antispam/spf_check.h"

#include <algorithm>
#include <cctype>

#include "core/text_util.h"

namespace fm {

namespace {

using platform::DnsAnswer;
using platform::DnsType;
using platform::kDnsFormatError;
using platform::kDnsInvalidName;
using platform::kDnsNameError;
using platform::kDnsNoRecords;
using platform::kDnsOk;

// A lookup whose answer says "nothing here" rather than "could not ask": the mechanism
// just does not match.
bool NoMatchStatus(int status) {
  // An empty answer, a malformed name or a format error counts as no match rather than ending the
  // evaluation.
  return status == kDnsNoRecords || status == kDnsInvalidName || status == kDnsFormatError;
}

// What a failed record fetch for include or redirect makes of the evaluation.
int FetchFailure(int status) {
  // Follows Check's mapping: a missing record gives none, NXDOMAIN or a format error gives
  // permerror, anything else temperror.
  if (status == kDnsNoRecords || status == kDnsInvalidName) return kSpfNone;
  if (status == kDnsNameError || status == kDnsFormatError) return kSpfPermError;
  return kSpfTempError;
}

bool HoldsAddress(const DnsAnswer& answer, std::string_view ip) {
  return std::any_of(answer.records.begin(), answer.records.end(),
                     [&](const platform::DnsRecord& record) { return record.text == ip; });
}

std::string_view WithoutRootDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// A PTR name vouches for a domain when it is the domain or lies below it.
bool NameWithin(std::string_view name, std::string_view domain) {
  name = WithoutRootDot(name);
  domain = WithoutRootDot(domain);
  if (EqualsIgnoreCase(name, domain)) return true;
  // A dot must precede the suffix, so "mail.example.com" lies within "example.com" but
  // "badexample.com" does not.
  return name.size() > domain.size() && name[name.size() - domain.size() - 1] == '.' &&
         EqualsIgnoreCase(name.substr(name.size() - domain.size()), domain);
}

std::string WithBlank(std::string_view record) {
  std::string text(record);
  // Terms are parsed as each followed by a blank, so the last term needs one appended.
  text += ' ';
  return text;
}

}  // namespace

CSPFCheck::CSPFCheck(std::string dns_server)
    : CSPFCheck([server = std::move(dns_server)](std::string_view name, DnsType type, int timeout_ms) {
        return platform::DnsQuery(name, type, server, timeout_ms);
      }) {}

// The time budget starts at construction, not at Check, so an instance created long before use has
// less time.
CSPFCheck::CSPFCheck(Resolver resolver) : resolver_(std::move(resolver)), deadline_(Clock::now() + kTimeBudget) {}

DnsAnswer CSPFCheck::Ask(std::string_view name, DnsType type) {
  // A spent question budget answers as a server failure and flags permerror for BudgetResult.
  if (queries_ >= kMaxQueries) {
    out_of_queries_ = true;
    return {platform::kDnsServerFailure, {}};
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
  if (left <= 0) {
    out_of_time_ = true;
    return {platform::kDnsTimeout, {}};
  }
  ++queries_;
  // Each question gets the smaller of 5 s and the time left; with 3 s left the timeout is 3000 ms.
  DnsAnswer answer = resolver_(name, type, static_cast<int>(std::min<long long>(left, kQueryTimeoutMs)));
  // A failure that lands past the deadline is recorded as running out of time, whatever status the
  // resolver reported.
  if (answer.status != kDnsOk && Clock::now() >= deadline_) out_of_time_ = true;
  return answer;
}

int CSPFCheck::BudgetResult() const {
  // Running out of questions outranks running out of time; -1 means neither budget is spent.
  if (out_of_queries_) return kSpfPermError;
  if (out_of_time_) return kSpfTempError;
  return -1;
}

std::string CSPFCheck::FetchRecord(std::string_view domain, int& status) {
  DnsAnswer answer = Ask(domain, DnsType::Txt);
  status = answer.status;
  if (status != kDnsOk) return {};
  std::vector<std::string> texts;
  texts.reserve(answer.records.size());
  for (auto& record : answer.records) texts.push_back(std::move(record.text));
  return JoinSpfRecord(texts);
}

int CSPFCheck::Check(std::string_view domain, std::string_view ip, bool use_automatic_policy,
                     bool& automatic_policy_used) {
  automatic_policy_used = false;
  matched_.clear();
  // Any colon is taken as IPv6, which this checker does not evaluate.
  if (domain.empty() || ip.empty() || ip.find(':') != std::string_view::npos) return kSpfNeutral;
  checked_domain_ = std::string(domain);

  int status = kDnsOk;
  const std::string record = FetchRecord(domain, status);
  int result;
  // The automatic policy applies whenever no record text came back, including after DNS failures,
  // since the status is not consulted here.
  if (record.empty() && use_automatic_policy) {
    automatic_policy_used = true;
    result = Evaluate(domain, ip, kAutomaticPolicy);
  } else if (status == kDnsOk && !record.empty()) {
    result = Evaluate(domain, ip, WithBlank(record));
  } else if (status == kDnsOk || status == kDnsInvalidName || status == kDnsNoRecords) {
    result = kSpfNone;
  } else if (status == kDnsFormatError || status == kDnsNameError) {
    result = kSpfPermError;
  } else {
    result = kSpfTempError;
  }
  const int budget = BudgetResult();
  // The fetch itself may have spent a budget, so it is checked again here.
  return budget >= 0 ? budget : result;
}

int CSPFCheck::Evaluate(std::string_view domain, std::string_view ip, std::string_view record) {
  const int result = EvaluateTerms(domain, ip, record);
  const int budget = BudgetResult();
  return budget >= 0 ? budget : result;
}

int CSPFCheck::EvaluateTerms(std::string_view domain, std::string_view ip, std::string_view record) {
  const std::vector<std::string_view> terms = SpfTerms(record);
  int met_error = kDnsOk;  // a format error seen on the way, which counts as no match
  for (std::size_t i = 0; i < terms.size(); ++i) {
    // Checked before each term so the walk stops as soon as a nested lookup has spent a budget.
    if (BudgetResult() >= 0) return BudgetResult();
    const SpfTerm term = ParseSpfTerm(terms[i]);
    int match = 0;
    switch (term.kind) {
      case SpfTermKind::kVersion:
        // A version term ends the walk only when it is the last term; a format error seen earlier
        // then yields permerror, otherwise neutral.
        if (i + 1 < terms.size()) continue;
        if (met_error == kDnsOk) return kSpfNeutral;
        return met_error == kDnsFormatError || met_error == kDnsNameError ? kSpfPermError : kSpfTempError;
      case SpfTermKind::kRedirect:
        // A redirect is taken wherever it appears and ends this record's walk; later terms are
        // never read.
        return Redirect(term.value, ip);
      case SpfTermKind::kIp4:
        match = Ip4Matches(ip, term.value) ? 1 : 0;
        break;
      case SpfTermKind::kMx:
        match = MatchMx(term.value.empty() ? domain : term.value, ip);
        break;
      case SpfTermKind::kPtr:
        match = MatchPtr(term.value.empty() ? domain : term.value, ip);
        break;
      case SpfTermKind::kA:
        match = MatchA(term.value.empty() ? domain : term.value, ip);
        break;
      case SpfTermKind::kAll:
        match = 1;
        break;
      case SpfTermKind::kInclude: {
        bool matched = false;
        const int failure = Include(term.value, ip, matched);
        // A non-negative return is the whole evaluation's result; for example, a missing included
        // record gives none.
        if (failure >= 0) return failure;
        match = matched ? 1 : 0;
        break;
      }
      case SpfTermKind::kOther:
        continue;
    }
    if (match < 0) {
      const int status = -match;
      if (NoMatchStatus(status)) {
        if (status == kDnsFormatError) met_error = status;
        continue;
      }
      if (BudgetResult() >= 0) return BudgetResult();
      // NXDOMAIN ends with permerror and other failures, such as timeouts, with temperror, unless
      // a spent budget decided first.
      return status == kDnsNameError ? kSpfPermError : kSpfTempError;
    }
    if (match == 0) continue;
    if (term.kind != SpfTermKind::kInclude) {
      // Records the deciding term: qualifier '-' with "all" gives "-all". An include keeps what
      // its inner walk recorded.
      matched_.assign(1, term.qualifier);
      matched_.append(term.mechanism);
    }
    switch (term.qualifier) {
      case '-': return kSpfFail;
      case '~': return kSpfSoftFail;
      case '?': return kSpfNeutral;
      default: return kSpfPass;
    }
  }
  return kSpfNeutral;
}

int CSPFCheck::Redirect(std::string_view target, std::string_view ip) {
  // Redirect counts its lookup before fetching, so with ten already spent the next one is
  // permerror without a question.
  if (++lookups_ > kMaxLookups) return kSpfPermError;
  // Redirecting back to the domain under check is refused as a loop; deeper cycles are stopped by
  // the lookup count.
  if (EqualsIgnoreCase(target, checked_domain_)) return kSpfPermError;
  int status = kDnsOk;
  const std::string record = FetchRecord(target, status);
  if (status != kDnsOk) return FetchFailure(status);
  if (record.empty()) return kSpfNone;
  return EvaluateTerms(target, ip, WithBlank(record));
}

// Returns the evaluation's result when the include ends it, else -1 with `matched` set.
int CSPFCheck::Include(std::string_view target, std::string_view ip, bool& matched) {
  matched = false;
  if (EqualsIgnoreCase(target, checked_domain_)) return kSpfPermError;
  int status = kDnsOk;
  const std::string record = FetchRecord(target, status);
  if (status != kDnsOk) return FetchFailure(status);
  // Unlike Redirect, the lookup is counted after the fetch, so an include over the limit still
  // spends one question.
  if (++lookups_ > kMaxLookups) return kSpfPermError;
  // The included record's own verdict counts only as "matched" or not; a mechanism that
  // decided inside it without matching must not show up as this check's hit.
  std::string before = matched_;
  // Only a pass inside counts as a match; a fail, softfail or neutral there leaves this walk
  // going.
  matched = EvaluateTerms(target, ip, WithBlank(record)) == kSpfPass;
  if (!matched) matched_ = std::move(before);
  return -1;
}

int CSPFCheck::MatchA(std::string_view name, std::string_view ip) {
  const DnsAnswer answer = Ask(name, DnsType::A);
  if (answer.status != kDnsOk) return -answer.status;
  return HoldsAddress(answer, ip) ? 1 : 0;
}

int CSPFCheck::MatchMx(std::string_view name, std::string_view ip) {
  const DnsAnswer exchanges = Ask(name, DnsType::Mx);
  if (exchanges.status != kDnsOk) return -exchanges.status;
  for (const platform::DnsRecord& exchange : exchanges.records) {
    if (exchange.text.empty()) continue;  // null MX
    const int match = MatchA(exchange.text, ip);
    if (match == 1) return 1;
    // An exchange without an address is just not this client; one that cannot be asked
    // about leaves the answer open.
    if (match < 0 && -match != kDnsNameError && !NoMatchStatus(-match)) return match;
  }
  return 0;
}

int CSPFCheck::MatchPtr(std::string_view domain, std::string_view ip) {
  // Asks the PTR names of the client address under in-addr.arpa.
  const DnsAnswer names = Ask(ReverseDottedIp(ip) + ".in-addr.arpa", DnsType::Ptr);
  if (names.status != kDnsOk) return -names.status;
  // At most ten names are checked, each costing an A question, to bound the work.
  const std::size_t count = std::min<std::size_t>(names.records.size(), kMaxPtrNames);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = names.records[i].text;
    // The name must lie within the domain before its addresses are worth a question.
    if (!NameWithin(name, domain)) continue;
    // A DNS error on one name counts as no match, and the next name is tried.
    if (MatchA(name, ip) == 1) return 1;
  }
  return 0;
}

bool CSPFCheck::AuthorisedHost(std::string_view domain, std::string_view ip) {
  if (ip.find(':') != std::string_view::npos) return false;
  checked_domain_ = std::string(domain);
  matched_.clear();
  return Authorised(domain, ip, 0);
}

bool CSPFCheck::Authorised(std::string_view domain, std::string_view ip, int depth) {
  int status = kDnsOk;
  // A failed fetch returns false below; a successful but empty record simply has no terms.
  const std::string record = WithBlank(FetchRecord(domain, status));
  if (status != kDnsOk) return false;
  for (std::string_view text : SpfTerms(record)) {
    if (BudgetResult() >= 0) return false;
    const SpfTerm term = ParseSpfTerm(text);
    const std::string_view name = term.value.empty() ? domain : term.value;
    switch (term.kind) {
      case SpfTermKind::kPtr:
        if (MatchPtr(name, ip) == 1) return true;
        break;
      case SpfTermKind::kRedirect:
      case SpfTermKind::kInclude:
        // Self-references and the domain under check are skipped to stop loops, and depth 8 bounds
        // other cycles. These nested lookups spend only the question and time budgets, not
        // kMaxLookups.
        if (depth < kMaxAuthorisedDepth && !EqualsIgnoreCase(term.value, domain) &&
            !EqualsIgnoreCase(term.value, checked_domain_) && Authorised(term.value, ip, depth + 1))
          return true;
        break;
      case SpfTermKind::kIp4:
        if (Ip4Matches(ip, term.value)) return true;
        break;
      case SpfTermKind::kMx:
        if (MatchMx(name, ip) == 1) return true;
        break;
      case SpfTermKind::kA:
        if (MatchA(name, ip) == 1) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

bool CSPFCheck::HostCheck(std::string_view name, std::string_view ip) {
  const bool has_digit =
      std::any_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
  // Example: "host123.dynamic.example.net" has 27 characters and holds digits, so it gives false
  // without a question.
  if (name.size() > 16 && has_digit) return false;
  // A DNS error in either lookup counts as not matching.
  return MatchA(name, ip) == 1 || MatchMx(name, ip) == 1;
}

}  // namespace fm

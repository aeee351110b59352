// SPF records are published by whoever owns the sender's domain, so the record reader and
// the evaluator must survive any bytes. The input is split at NUL bytes into TXT records;
// every TXT question is answered with them, every other question with fixed records, so
// includes and redirects recurse into the same hostile text. Whatever the input, the
// result is one of the seven codes and the work stays within the question budget.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "antispam/spf_check.h"
#include "antispam/spf_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> records;
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t end = input.find('\0', start);
    records.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  const std::string joined = fm::JoinSpfRecord(records);
  if (joined.size() > input.size() + records.size()) std::abort();
  const std::string record = joined + " ";
  for (std::string_view text : fm::SpfTerms(record)) {
    if (text.empty()) std::abort();
    const fm::SpfTerm term = fm::ParseSpfTerm(text);
    if (term.kind == fm::SpfTermKind::kIp4) {
      fm::Ip4Matches("192.0.2.7", term.value);
      fm::Ip4Matches(term.value, "192.0.2.0/24");
    }
  }

  int questions = 0;
  fm::CSPFCheck check([&](std::string_view, fm::platform::DnsType type, int) {
    ++questions;
    fm::platform::DnsAnswer answer;
    switch (type) {
      case fm::platform::DnsType::Txt:
        for (const std::string& record : records) answer.records.push_back({record});
        break;
      case fm::platform::DnsType::Mx: answer.records.push_back({"mx.test", 10}); break;
      case fm::platform::DnsType::Ptr: answer.records.push_back({"host.test"}); break;
      default: answer.records.push_back({"192.0.2.7"}); break;
    }
    return answer;
  });
  bool automatic = false;
  const int result = check.Check("fuzz.test", "192.0.2.8", true, automatic);
  if (result < fm::kSpfPass || result > fm::kSpfTempError) std::abort();
  if (questions > fm::CSPFCheck::kMaxQueries) std::abort();
  check.AuthorisedHost("fuzz.test", "192.0.2.8");
  return 0;
}

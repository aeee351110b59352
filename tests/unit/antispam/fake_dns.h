#pragma once
// A DNS zone in memory for the anti-spam tests: answers from a table, NXDOMAIN for names
// it does not hold, a chosen status for names marked as failing, and a count of every
// question asked.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text_util.h"
#include "platform/dns_query.h"

namespace fm::test {

class FakeDns {
 public:
  using Type = platform::DnsType;

  FakeDns& Add(std::string name, Type type, std::string text, int preference = 0) {
    records_[{ToLowerAscii(name), type}].push_back({std::move(text), preference});
    names_[ToLowerAscii(name)] = true;
    return *this;
  }
  // The name exists (other types are "no records") but has no record of its own.
  FakeDns& Exists(std::string name) {
    names_[ToLowerAscii(name)] = true;
    return *this;
  }
  FakeDns& Fail(std::string name, int status) {
    failing_[ToLowerAscii(name)] = status;
    return *this;
  }

  platform::DnsAnswer Answer(std::string_view name, Type type) {
    ++questions;
    asked.emplace_back(name);
    // What the real layer refuses to ask about.
    for (char c : name)
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
        return {platform::kDnsInvalidName, {}};
    const std::string key = ToLowerAscii(name);
    if (auto failing = failing_.find(key); failing != failing_.end()) return {failing->second, {}};
    if (auto found = records_.find({key, type}); found != records_.end()) return {platform::kDnsOk, found->second};
    if (names_.count(key) != 0) return {platform::kDnsNoRecords, {}};
    return {platform::kDnsNameError, {}};
  }

  int questions = 0;
  std::vector<std::string> asked;

 private:
  std::map<std::pair<std::string, Type>, std::vector<platform::DnsRecord>> records_;
  std::map<std::string, bool> names_;
  std::map<std::string, int> failing_;
};

}  // namespace fm::test

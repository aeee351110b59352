// domain.dat and user.dat come from disk and may be damaged or hand-edited: any bytes must
// decode without a crash, and whatever decodes must settle after one save and reload, so
// that repeated saves of a damaged record never keep changing it.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  fm::DomainRecord domain;
  if (fm::DecodeDomainRecord(bytes, domain) != (size >= fm::kDomainRecordSize)) std::abort();
  if (size >= fm::kDomainRecordSize) {
    fm::DomainRecord once, twice;
    const std::string saved = fm::EncodeDomainRecord(domain);
    if (saved.size() != fm::kDomainRecordSize || !fm::DecodeDomainRecord(saved, once)) std::abort();
    // Only the writer's clamping of negative limits may change the record.
    fm::DomainRecord expected = domain;
    if (expected.maxusers < 0) expected.maxusers = 0;
    if (expected.maxmessagesize < 0) expected.maxmessagesize = 0;
    if (expected.maxmbxsize < 0) expected.maxmbxsize = 0;
    if (!(once == expected)) std::abort();
    if (!fm::DecodeDomainRecord(fm::EncodeDomainRecord(once), twice) || !(once == twice)) std::abort();
  }

  fm::UserRecord user;
  if (fm::DecodeUserRecord(bytes, user) != (size >= fm::kUserRecordSize)) std::abort();
  if (size >= fm::kUserRecordSize) {
    fm::UserRecord once;
    const std::string saved = fm::EncodeUserRecord(user);
    if (saved.size() != fm::kUserRecordSize || !fm::DecodeUserRecord(saved, once)) std::abort();
    if (!(once == user)) std::abort();
  }
  return 0;
}

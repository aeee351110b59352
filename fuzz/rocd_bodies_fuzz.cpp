// The body readers of the remote-operation requests: the fixed login layouts, the web-session
// record and any sequence of fields a request layout is built from. None may read outside
// the body or accept a field that runs past it.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "admin/rocd_frame.h"
#include "admin/rocd_login.h"
#include "admin/web_session.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fm::rocd::LoginRequest login;
  if (fm::rocd::DecodeLoginRequest(input, login) && login.account.size() >= 98) std::abort();
  fm::rocd::DigestLoginRequest digest;
  if (fm::rocd::DecodeDigestLoginRequest(input, digest) && digest.digest.size() != 32) std::abort();
  fm::SessionRecord record;
  if (fm::DecodeSessionRecord(input, record) && fm::EncodeSessionRecord(record).size() != fm::kSessionRecordSize)
    std::abort();

  // The first byte picks the field kinds (two bits each) the rest is read as.
  if (input.empty()) return 0;
  const unsigned char plan = static_cast<unsigned char>(input[0]);
  fm::rocd::BodyReader reader(input.substr(1));
  std::size_t consumed = 0;
  for (int i = 0; i < 4 && reader.Ok(); ++i) {
    std::uint32_t number = 0;
    std::string text;
    switch ((plan >> (2 * i)) & 3) {
      case 0: reader.Number(number); break;
      case 1: reader.Text(text); break;
      case 2: reader.Fixed(33, text); break;
      default: reader.Rest(text); break;
    }
    if (reader.Ok() && reader.Offset() < consumed) std::abort();
    consumed = reader.Offset();
    if (consumed > input.size() - 1) std::abort();
  }
  return 0;
}

// The first bytes a stranger sends to a TLS port go straight into OpenSSL through
// TlsServerSession; whatever they are, the session must fail cleanly or go on, never
// crash or leak. The input is fed in pieces of changing size, as a network would
// deliver it, so record reassembly is exercised along with the parsers.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "platform/tls_server.h"

namespace {

// One context for the whole run: a fresh EC key and a self-signed certificate, made in
// memory so the fuzzer needs no files.
std::shared_ptr<SSL_CTX> MakeContext() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) std::abort();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fuzz.test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  if (X509_sign(cert, key, EVP_sha256()) <= 0) std::abort();
  std::string error;
  std::shared_ptr<SSL_CTX> context = fm::platform::MakeServerContext(cert, key, nullptr, error);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!context) std::abort();
  return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<SSL_CTX> context = MakeContext();
  using fm::platform::TlsServerSession;

  std::string_view input(reinterpret_cast<const char*>(data), size);
  TlsServerSession session(context);
  std::string output;
  std::string plaintext;
  // Piece sizes cycle through small primes and a whole-record size, so the same input
  // meets both byte-wise and bulk delivery at different offsets.
  static constexpr std::size_t kPieces[] = {1, 2, 3, 7, 64, 517, 16389};
  std::size_t piece = 0;
  while (!input.empty()) {
    const std::size_t length = std::min(input.size(), kPieces[piece++ % std::size(kPieces)]);
    session.Feed(input.substr(0, length));
    input.remove_prefix(length);

    auto status = session.Handshake();
    session.TakeOutput(output);
    if (status == TlsServerSession::HandshakeStatus::kError) break;
    if (status == TlsServerSession::HandshakeStatus::kDone) {
      plaintext.clear();
      auto read = session.Read(plaintext, 100);
      if (plaintext.size() > 100) std::abort();
      if (read == TlsServerSession::ReadStatus::kData) session.Write(plaintext);
      session.TakeOutput(output);
      if (read == TlsServerSession::ReadStatus::kError ||
          read == TlsServerSession::ReadStatus::kClosed)
        break;
    }
    output.clear();
  }
  session.Shutdown();
  session.TakeOutput(output);
  return 0;
}

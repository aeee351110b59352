#include "delivery/dkim_signer.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/event_log.h"
#include "core/field_block.h"
#include "core/text_util.h"
#include "delivery/dkim_canonical.h"
#include "mime/header_fields.h"
#include "mime/mime_codecs.h"
#include "platform/certificate_cache.h"
#include "platform/crypto.h"
#include "platform/file_util.h"
#include "platform/pfx_file.h"
#include "platform/unique_fd.h"

namespace fm {
namespace {

constexpr std::size_t kMaxKeyFileBytes = 10240;
// A PFX or PEM file holding one key (and perhaps its certificate chain) is a few kB.
constexpr std::size_t kMaxKeyBytes = platform::CertificateCache::kMaxFileBytes;
constexpr std::size_t kBodyBlock = 65536;
// Where the "h=" list and the signature are folded onto the next line, so that no header
// line grows past the length mail lines are expected to keep to.
constexpr std::size_t kLineLength = 76;
constexpr std::string_view kFold = "\r\n  ";
constexpr std::string_view kAddressTrim = " \t\r\n<>";

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

struct DkimSettings {
  std::string selector;
  std::string domain;
  std::string pfx_path;
  std::string password;
  std::string pem_path;
  bool sha256 = true;
  DkimCanon canon = DkimCanon::kRelaxed;
};

// The domain of the Sender's address, or of From's when there is no Sender; "" when
// there is none or it could not name a key file.
std::string SigningDomain(std::string_view header) {
  std::string address = HeaderValue(header, "Sender");
  if (address.empty()) address = HeaderValue(header, "From");
  const std::size_t open = address.rfind('<');
  if (open != std::string::npos) {
    const std::size_t close = address.find('>', open);
    address = address.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  }
  const std::size_t at = address.rfind('@');
  if (at == std::string::npos) return "";
  std::string domain = ToLowerAscii(TrimView(std::string_view(address).substr(at + 1), kAddressTrim));
  // The domain becomes part of a file name: nothing in it may lead out of the folder.
  for (const char c : domain)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20) return "";
  return domain;
}

// Reads the domain's key file; false when there is none or signing is turned off in it.
bool ReadSettings(const std::string& program_folder, const std::string& domain, DkimSettings& settings) {
  const std::string path = program_folder + "/domainkeys/" + domain + ".domainkey.txt";
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd || !platform::ReadAt(fd.get(), 0, kMaxKeyFileBytes, text)) return false;
  const FieldMap fields = IndexFields(text);
  const auto field = [&fields](std::string_view name) {
    const auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
  };
  if (StartsWithIgnoreCase(field("DKIM"), "no")) return false;
  const auto resolve = [&program_folder](std::string path_text) {
    if (!path_text.empty() && path_text.front() != '/') path_text = program_folder + "/" + path_text;
    return path_text;
  };
  settings.selector = field("dk_s");
  settings.domain = field("dk_d");
  if (settings.domain.empty()) settings.domain = domain;
  settings.pfx_path = resolve(field("PFXPath"));
  settings.password = field("PFXPassword");
  settings.pem_path = resolve(field("Thumbprint"));
  const std::string rsa_type = field("RSAType");
  settings.sha256 = rsa_type.empty() || LeadingInt(rsa_type) > 0;
  settings.canon = EqualsIgnoreCase(field("Algorithm"), "simple") ? DkimCanon::kSimple : DkimCanon::kRelaxed;
  return true;
}

// The code of OpenSSL's last error (0 only when it left none), clearing its queue so
// the error does not surface later in an unrelated call on this thread.
std::uint32_t OpenSslError() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  return static_cast<std::uint32_t>(code);
}

// Reads a key file; on failure `code` is the system error.
bool ReadKeyBytes(const std::string& path, std::string& bytes, std::uint32_t& code) {
  switch (platform::ReadWholeFile(path, bytes, kMaxKeyBytes)) {
    case platform::ReadStatus::kOk:
      return true;
    case platform::ReadStatus::kMissing:
      code = ENOENT;
      return false;
    case platform::ReadStatus::kTooLarge:
      code = EFBIG;
      return false;
    case platform::ReadStatus::kError:
      code = static_cast<std::uint32_t>(errno);
      return false;
  }
  return false;
}

Key LoadPfxKey(const std::string& path, const std::string& password, std::uint32_t& code) {
  std::string bytes;
  if (!ReadKeyBytes(path, bytes, code)) return nullptr;
  platform::PfxParts parts;
  if (platform::ParsePfx(bytes, password, parts) != platform::PfxStatus::kOk) {
    code = OpenSslError();
    return nullptr;
  }
  if (parts.key == nullptr) code = EINVAL;  // a PFX with certificates only
  return Key(std::exchange(parts.key, nullptr));
}

Key LoadPemKey(const std::string& path, const std::string& password, std::uint32_t& code) {
  std::string bytes;
  if (!ReadKeyBytes(path, bytes, code)) return nullptr;
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  if (bio == nullptr) {
    code = OpenSslError();
    return nullptr;
  }
  // With a pass phrase given (even an empty one) OpenSSL never asks for one on a
  // terminal, which a server has none of.
  Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(password.c_str())));
  BIO_free(bio);
  if (!key) code = OpenSslError();
  return key;
}

// The RSA key the settings name; null (with `code` set) when it cannot be loaded.
Key LoadKey(const DkimSettings& settings, std::uint32_t& code) {
  code = ENOENT;  // neither a PFX nor a PEM key named
  Key key;
  if (!settings.pfx_path.empty()) {
    key = LoadPfxKey(settings.pfx_path, settings.password, code);
  } else if (!settings.pem_path.empty()) {
    key = LoadPemKey(settings.pem_path, settings.password, code);
  }
  if (!key) {
    if (code == 0) code = EINVAL;  // OpenSSL failed without saying why
    return nullptr;
  }
  // "a=rsa-..." promises PKCS#1 v1.5 with an RSA key; any other key type would sign
  // something else under that name.
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1) {
    code = EINVAL;
    return nullptr;
  }
  return key;
}

// The "bh=" value; false with errno set when the body cannot be read.
bool HashBody(int fd, long long offset, const DkimSettings& settings, std::string& body_hash) {
  platform::Digest digest(settings.sha256 ? platform::Digest::kSha256 : platform::Digest::kSha1);
  DkimBodyCanonicalizer canonical(settings.canon,
                                  [&digest](std::string_view piece) { digest.Update(piece); });
  std::string block;
  for (auto at = static_cast<std::uint64_t>(offset);; at += block.size()) {
    if (!platform::ReadAt(fd, at, kBodyBlock, block)) return false;
    if (block.empty()) break;
    canonical.Add(block);
  }
  canonical.Finish();
  body_hash = EncodeBase64(digest.Final(), 0);
  return true;
}

// The "h=" list, folded onto continuation lines when it grows long (a message may carry
// many To or Cc fields); the fold comes after a colon, where the syntax allows it.
std::string FoldedNames(const std::vector<std::string>& names) {
  std::string list;
  std::size_t column = 4;  // after "  h="
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      list.push_back(':');
      ++column;
      if (column + names[i].size() > kLineLength) {
        list += kFold;
        column = 2;
      }
    }
    list += names[i];
    column += names[i].size();
  }
  return list;
}

// The signature of `hash_input` followed by `own_field` (this signature's own field with
// "b=" still empty), PKCS#1 v1.5; false with `code` set on failure.
bool Sign(EVP_PKEY* key, bool sha256, std::string_view hash_input, std::string_view own_field,
          std::string& signature, std::uint32_t& code) {
  ERR_clear_error();
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t length = 0;
  bool done =
      context &&
      EVP_DigestSignInit(context.get(), nullptr, sha256 ? EVP_sha256() : EVP_sha1(), nullptr, key) == 1 &&
      EVP_DigestSignUpdate(context.get(), hash_input.data(), hash_input.size()) == 1 &&
      EVP_DigestSignUpdate(context.get(), own_field.data(), own_field.size()) == 1 &&
      EVP_DigestSignFinal(context.get(), nullptr, &length) == 1;
  if (done) {
    signature.resize(length);
    done =
        EVP_DigestSignFinal(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length) == 1;
  }
  if (!done) {
    code = OpenSslError();
    if (code == 0) code = EINVAL;  // OpenSSL failed without saying why
    return false;
  }
  signature.resize(length);
  return true;
}

void Report(CEventLog* log, std::string_view what, std::uint32_t code) {
  if (log != nullptr) log->SystemError(code, std::string(what) + std::to_string(code));
}

}  // namespace

std::string SignDkim(const std::string& program_folder, std::string_view header_block, int body_fd,
                     long long body_offset, CEventLog* log) {
  std::string value;
  if (GetHeader(header_block, "DKIM-Signature", value) ||
      GetHeader(header_block, "DomainKey-Signature", value))
    return "";
  const std::string domain = SigningDomain(header_block);
  DkimSettings settings;
  if (domain.empty() || !ReadSettings(program_folder, domain, settings)) return "";

  std::uint32_t code = 0;
  const Key key = LoadKey(settings, code);
  if (!key) {
    Report(log, "Failed to load DKIM Certificate: ", code);
    return "";
  }

  std::string body_hash;
  if (!HashBody(body_fd, body_offset, settings, body_hash)) {
    Report(log, "Failed to prepare DKIM signature: ", static_cast<std::uint32_t>(errno));
    return "";
  }
  const bool simple = settings.canon == DkimCanon::kSimple;
  const DkimSignedHeaders headers = SelectSignedHeaders(header_block, settings.canon);

  std::string field = "DKIM-Signature: v=1; a=";
  field += settings.sha256 ? "rsa-sha256; " : "rsa-sha1; ";
  field += simple ? "c=simple/simple;" : "c=relaxed/relaxed;";
  field += kFold;
  if (!settings.selector.empty()) field += "s=" + settings.selector + "; ";
  field += "d=" + settings.domain + ";";
  field += kFold;
  field += "h=" + FoldedNames(headers.names) + ";";
  field += kFold;
  field += "bh=" + body_hash + ";";
  field += kFold;
  field += "b=";

  // The field hashes in its own canonical form, without the line break that ends it.
  std::string own = CanonicalHeaderField(field + "\r\n", settings.canon);
  own.resize(own.size() - 2);
  std::string signature;
  if (!Sign(key.get(), settings.sha256, headers.hash_input, own, signature, code)) {
    Report(log, "Failed to prepare DKIM signature: ", code);
    return "";
  }
  const std::string encoded = EncodeBase64(signature, 0);
  for (std::size_t at = 0; at < encoded.size(); at += kLineLength) {
    if (at > 0) field += kFold;
    field.append(encoded, at, kLineLength);
  }
  field += "\r\n";
  return field;
}

}  // namespace fm

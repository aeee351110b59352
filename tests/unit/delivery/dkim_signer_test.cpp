#include "delivery/dkim_signer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/event_log.h"
#include "mime/mime_codecs.h"
#include "platform/certificate_cache.h"
#include "platform/unique_fd.h"
#include "support/temp_folder.h"
#include "unit/platform/tls_test_support.h"

namespace fm {
namespace {

using test::TempFolder;

constexpr const char* kPython = "/usr/bin/python3";
constexpr std::string_view kPassword = "s3cret";

// Checks signed messages the way a receiving server would, with dkimpy, the key record
// served from a file instead of DNS: the record file, then the message files. Prints
// "pass", "fail" or the reason it gave up, one line per message.
constexpr std::string_view kVerifyScript = R"(import sys, dkim
record = b"v=DKIM1; k=rsa; p=" + open(sys.argv[1], "rb").read().strip()
for path in sys.argv[2:]:
    try:
        message = open(path, "rb").read()
        print("pass" if dkim.verify(message, dnsfunc=lambda name, timeout=5: record) else "fail")
    except Exception as error:
        print("error", error)
)";

bool HaveDkimpy() {
  static const bool have = std::system("/usr/bin/python3 -c 'import dkim' >/dev/null 2>&1") == 0;
  return have;
}

// One RSA key for the whole binary: generating a 2048-bit key takes a while.
EVP_PKEY* SigningKey() {
  static const test::KeyPtr key(EVP_RSA_gen(2048));
  return key.get();
}

std::string PemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

// The "p=" of the key record: the DER SubjectPublicKeyInfo in base64.
std::string PublicKeyRecord(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key, &der);
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return EncodeBase64(bytes, 0);
}

// What the transmitter sends: bare LF line ends made CR LF.
std::string WithCrLf(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
    out.push_back(text[i]);
  }
  return out;
}

// The value of the tag `name` in a DKIM-Signature field, with the folding left in.
std::string Tag(const std::string& field, const std::string& name) {
  const std::size_t at = field.find(" " + name + "=");
  if (at == std::string::npos) return "";
  const std::size_t start = at + name.size() + 2;
  return field.substr(start, field.find(';', start) - start);
}

constexpr std::string_view kHeader =
    "Received: from client.example.com by mail.example.com\r\n"
    "From: Anna Example <anna@Example.com>\r\n"
    "To: bob@example.org\r\n"
    "Subject: Plans   for\r\n"
    "\tthe  weekend \r\n"
    "Date: Mon, 3 Jun 2024 10:00:00 +0000\r\n"
    "Message-ID: <1@example.com>\r\n"
    "X-Mailer: Ferrymail test\r\n"
    "\r\n";

class DkimSignerTest : public testing::Test {
 protected:
  void SetUp() override {
    home_.Write("keys/dkim.pem", PemOf(SigningKey()));
    test::CertPtr cert = test::MakeCertificate(SigningKey(), "example.com");
    home_.Write("keys/dkim.pfx", test::MakePfx(SigningKey(), cert.get(), std::string(kPassword)));
    home_.Write("keys/record.txt", PublicKeyRecord(SigningKey()));
    home_.Write("verify.py", std::string(kVerifyScript));
  }

  void WriteKeyFile(const std::string& domain, const std::string& text) {
    home_.Write("domainkeys/" + domain + ".domainkey.txt", text);
  }

  // Stores `body` behind a queue envelope (which the signature must not cover) and signs
  // it with `header`.
  std::string Sign(std::string_view header, const std::string& body, CEventLog* log = nullptr) {
    const std::string envelope = "X-Sender: <anna@example.com>\r\nX-Rcpt-To: <bob@example.org>\r\n\r\n";
    home_.Write("queue/message.eml", envelope + body);
    const platform::UniqueFd fd(::open((home_ / "queue/message.eml").c_str(), O_RDONLY | O_CLOEXEC));
    return SignDkim(home_.path(), header, fd.get(), static_cast<long long>(envelope.size()), log);
  }

  struct Sent {
    std::string signature;
    std::string_view header;
    std::string body;
  };

  // dkimpy's verdicts on the messages as transmitted, the signature in front of the
  // header; one run of it for all, as starting it takes longer than verifying.
  std::vector<std::string> VerifyAll(const std::vector<Sent>& messages) {
    std::string command =
        std::string(kPython) + " " + (home_ / "verify.py") + " " + (home_ / "keys/record.txt");
    for (std::size_t i = 0; i < messages.size(); ++i) {
      std::string name = "sent/";
      name += std::to_string(i);
      name += ".eml";
      home_.Write(name, messages[i].signature + WithCrLf(messages[i].header) + WithCrLf(messages[i].body));
      command += ' ';
      command += home_ / name;
    }
    std::vector<std::string> verdicts;
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe) return verdicts;
    std::string line;
    for (int c; (c = std::fgetc(pipe.get())) != EOF;) {
      if (c != '\n') {
        line.push_back(static_cast<char>(c));
        continue;
      }
      verdicts.push_back(line);
      line.clear();
    }
    return verdicts;
  }

  std::string Verify(const std::string& signature, std::string_view header, const std::string& body) {
    const std::vector<std::string> verdicts = VerifyAll({{signature, header, body}});
    return verdicts.size() == 1 ? verdicts[0] : "no verdict";
  }

  TempFolder home_;
};

TEST_F(DkimSignerTest, SignaturesVerifyInEveryFormAndForEveryBody) {
  if (!HaveDkimpy()) GTEST_SKIP() << "python3-dkim is not installed";
  struct Setup {
    const char* name;
    std::string key_file;
    const char* algorithm;
    const char* canonicalization;
  };
  const Setup setups[] = {
      {"relaxed, PEM key", "dk_s: mail2024\r\ndk_d: example.com\r\nThumbprint: keys/dkim.pem\r\n",
       "rsa-sha256", "relaxed/relaxed"},
      {"simple, PFX",
       "dk_s: mail2024\r\nPFXPath: " + (home_ / "keys/dkim.pfx") +
           "\r\nPFXPassword: s3cret\r\nAlgorithm: Simple\r\nKeyLocation: 1\r\nRSAType: 1\r\n",
       "rsa-sha256", "simple/simple"},
      {"relaxed, sha1", "DK_S: mail2024\r\nthumbprint: keys/dkim.pem\r\nRSAType: 0\r\nAlgorithm: relaxed\r\n",
       "rsa-sha1", "relaxed/relaxed"},
      {"simple, sha1",
       "dk_s: mail2024\nThumbprint: keys/dkim.pem\nRSAType: -1\nAlgorithm: SIMPLE\nDKIM: yes\n", "rsa-sha1",
       "simple/simple"},
  };
  const std::string bodies[] = {
      "Hello Bob,\r\n\r\nsee you Saturday.\r\n",
      "Trailing empty lines follow.\r\n\r\n\r\n\r\n",
      "Blanks at line ends \t \r\nand   runs \t of them\r\n \r\n",
      ".\r\n..two dots\r\n.leading dot\r\n",
      "",
      "Bare\nline\n\nfeeds\n\n",
      "No line break at the end",
      std::string(70000, 'x') + "\r\n" + std::string(70000, '\n') + "   \tlast line  \n\n",
  };
  std::vector<Sent> sent;
  for (const Setup& setup : setups) {
    WriteKeyFile("example.com", setup.key_file);
    for (const std::string& body : bodies) {
      SCOPED_TRACE(testing::Message() << setup.name << ", body \"" << body.substr(0, 40) << "\"");
      const std::string signature = Sign(kHeader, body);
      ASSERT_FALSE(signature.empty());
      EXPECT_EQ(Tag(signature, "a"), setup.algorithm);
      EXPECT_EQ(Tag(signature, "c"), setup.canonicalization);
      sent.push_back({signature, kHeader, body});
    }
  }
  const std::vector<std::string> verdicts = VerifyAll(sent);
  ASSERT_EQ(verdicts.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(verdicts[i], "pass") << setups[i / std::size(bodies)].name << ", body \""
                                   << sent[i].body.substr(0, 40) << "\"\n"
                                   << sent[i].signature;
  }
}

TEST_F(DkimSignerTest, FieldLayout) {
  WriteKeyFile("example.com", "dk_s: mail2024\r\ndk_d: mail.example.com\r\nThumbprint: keys/dkim.pem\r\n");
  const std::string signature = Sign(kHeader, "Hi\r\n");
  const std::string start =
      "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed;\r\n"
      "  s=mail2024; d=mail.example.com;\r\n"
      "  h=from:to:subject:date:message-id;\r\n"
      "  bh=";
  ASSERT_TRUE(signature.starts_with(start)) << signature;
  // The relaxed body hash of "Hi\r\n".
  EXPECT_EQ(Tag(signature, "bh"), "j+uJ1+KwQjMpdNiCngwvlv2FTzZnzkokoCYASnN36NE=");
  const std::size_t b = signature.find("\r\n  b=");
  ASSERT_NE(b, std::string::npos);
  ASSERT_TRUE(signature.ends_with("\r\n"));
  // 2048 bits of signature: 344 base64 characters, in lines of 76 after "b=".
  const std::string lines = signature.substr(b + 6, signature.size() - b - 8);
  std::vector<std::size_t> lengths;
  for (std::size_t at = 0;;) {
    const std::size_t end = lines.find("\r\n  ", at);
    lengths.push_back((end == std::string::npos ? lines.size() : end) - at);
    if (end == std::string::npos) break;
    at = end + 4;
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{76, 76, 76, 76, 40}));
}

TEST_F(DkimSignerTest, DomainWithoutSelectorOrOwnDomainUsesTheSigningDomain) {
  WriteKeyFile("example.com", "Thumbprint: " + (home_ / "keys/dkim.pem") + "\r\n");
  const std::string signature = Sign(kHeader, "Hi\r\n");
  EXPECT_TRUE(
      signature.starts_with("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed;\r\n"
                            "  d=example.com;\r\n"
                            "  h=from:"))
      << signature;
}

TEST_F(DkimSignerTest, RepeatedFieldsAreListedAndVerify) {
  if (!HaveDkimpy()) GTEST_SKIP() << "python3-dkim is not installed";
  WriteKeyFile("example.com", "dk_s: s1\r\nThumbprint: keys/dkim.pem\r\n");
  const std::string header =
      "From: anna@example.com\r\n"
      "To: bob@example.org\r\n"
      "Subject: Two recipients\r\n"
      "To: carl@example.net\r\n"
      "\r\n";
  const std::string signature = Sign(header, "Hi\r\n");
  EXPECT_EQ(Tag(signature, "h"), "from:to:subject:to");
  EXPECT_EQ(Verify(signature, header, "Hi\r\n"), "pass") << signature;
  // The verifier does tell the two apart: with them swapped the signature fails.
  const std::string swapped =
      "From: anna@example.com\r\n"
      "To: carl@example.net\r\n"
      "Subject: Two recipients\r\n"
      "To: bob@example.org\r\n"
      "\r\n";
  EXPECT_EQ(Verify(signature, swapped, "Hi\r\n"), "fail");

  // Many recipients: the list folds onto continuation lines and still verifies.
  std::string crowded = "From: anna@example.com\r\n";
  for (int i = 0; i < 30; ++i) crowded += "Cc: person" + std::to_string(i) + "@example.org\r\n";
  crowded += "\r\n";
  const std::string folded = Sign(crowded, "Hi\r\n");
  for (std::size_t at = 0, end; (end = folded.find("\r\n", at)) != std::string::npos; at = end + 2)
    EXPECT_LE(end - at, 80u) << folded;  // "  b=" and 76 characters of signature
  EXPECT_NE(Tag(folded, "h").find("\r\n  cc"), std::string::npos) << folded;
  EXPECT_EQ(Verify(folded, crowded, "Hi\r\n"), "pass") << folded;
}

TEST_F(DkimSignerTest, SenderChoosesTheKeyBeforeFrom) {
  const std::string header =
      "From: Anna <anna@example.com>\r\n"
      "Sender: \"Lists\" <owner@Lists.Example.net>\r\n"
      "Subject: News\r\n"
      "\r\n";
  WriteKeyFile("example.com", "dk_s: s1\r\nThumbprint: keys/dkim.pem\r\n");
  EXPECT_EQ(Sign(header, "Hi\r\n"), "");

  WriteKeyFile("lists.example.net", "dk_s: s1\r\nThumbprint: keys/dkim.pem\r\n");
  const std::string signature = Sign(header, "Hi\r\n");
  EXPECT_EQ(Tag(signature, "d"), "lists.example.net");
  EXPECT_EQ(Tag(signature, "h"), "from:sender:subject");
  if (HaveDkimpy()) {
    EXPECT_EQ(Verify(signature, header, "Hi\r\n"), "pass") << signature;
  }
}

TEST_F(DkimSignerTest, LeavesMessagesUnsigned) {
  WriteKeyFile("example.com", "dk_s: s1\r\nThumbprint: keys/dkim.pem\r\n");
  WriteKeyFile("off.example.com", "dk_s: s1\r\nThumbprint: keys/dkim.pem\r\nDKIM: No\r\n");
  WriteKeyFile("none.example.com", "DKIM: nONE\r\ndk_s: s1\r\nThumbprint: keys/dkim.pem\r\n");
  struct Case {
    const char* why;
    const char* header;
  };
  const Case cases[] = {
      {"signed already", "DKIM-Signature: v=1; d=example.com\r\nFrom: anna@example.com\r\n\r\n"},
      {"signed the old way", "From: anna@example.com\r\ndomainkey-signature: a=rsa-sha1\r\n\r\n"},
      {"no key file", "From: anna@example.org\r\n\r\n"},
      {"signing off", "From: anna@off.example.com\r\n\r\n"},
      {"signing off, any word starting no", "From: anna@none.example.com\r\n\r\n"},
      {"no address", "From: Anna Example\r\n\r\n"},
      {"no From or Sender", "To: anna@example.com\r\n\r\n"},
      {"a domain leading out of the folder", "From: x@../domainkeys/example.com\r\n\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sign(c.header, "Hi\r\n"), "") << c.why;
  EXPECT_NE(Sign("From: anna@example.com\r\n\r\n", "Hi\r\n"), "");
}

TEST_F(DkimSignerTest, KeysThatCannotBeLoadedAreReported) {
  TempFolder log_home;
  CConfig config{log_home.path()};
  CEventLog log(config);
  home_.Write("keys/garbage.pfx", std::string("\x30\x82\x01\x00not a pfx at all", 20));
  home_.Write("keys/garbage.pem", "-----BEGIN PRIVATE KEY-----\nnonsense\n-----END PRIVATE KEY-----\n");
  test::KeyPtr ec_key = test::NewTestKey();
  home_.Write("keys/ec.pem", PemOf(ec_key.get()));
  struct Case {
    const char* why;
    std::string key_file;
    std::string code;  // in the log text; "" for any
  };
  const Case cases[] = {
      {"garbage PFX", "PFXPath: keys/garbage.pfx\r\nPFXPassword: x\r\n", ""},
      {"wrong password", "PFXPath: keys/dkim.pfx\r\nPFXPassword: wrong\r\n", ""},
      {"missing PFX", "PFXPath: keys/missing.pfx\r\n", "2"},
      {"garbage PEM", "Thumbprint: keys/garbage.pem\r\n", ""},
      {"missing PEM", "Thumbprint: /nonexistent/key.pem\r\n", "2"},
      {"no key named", "dk_s: s1\r\n", "2"},
      {"not an RSA key", "Thumbprint: keys/ec.pem\r\n", "22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    WriteKeyFile("example.com", "dk_s: s1\r\n" + c.key_file);
    EXPECT_EQ(Sign(kHeader, "Hi\r\n", &log), "");
    const std::string journal = log.GetJournal(9);
    const std::size_t newest = journal.find("\r\n") + 2;
    const std::string line = journal.substr(newest, journal.find("\r\n", newest) - newest);
    const std::string text = "\tFailed to load DKIM Certificate: " + (c.code.empty() ? "" : c.code + "\t");
    EXPECT_NE(line.find(text), std::string::npos) << line;
    EXPECT_EQ(line.find("Failed to load DKIM Certificate: 0\t"), std::string::npos) << line;
    EXPECT_EQ(Sign(kHeader, "Hi\r\n"), "");  // without a log to report to
  }
}

TEST_F(DkimSignerTest, LoadsPfxFilesFromOlderSystems) {
  if (!platform::CertificateCache::LoadPfxProviders()) GTEST_SKIP() << "no OpenSSL legacy provider";
  test::CertPtr cert = test::MakeCertificate(SigningKey(), "example.com");
  home_.Write("keys/old.pfx",
              test::MakePfx(SigningKey(), cert.get(), std::string(kPassword), test::PfxKind::kLegacy));
  WriteKeyFile("example.com", "dk_s: s1\r\nPFXPath: keys/old.pfx\r\nPFXPassword: s3cret\r\n");
  const std::string signature = Sign(kHeader, "Hi\r\n");
  ASSERT_NE(signature, "");
  if (HaveDkimpy()) {
    EXPECT_EQ(Verify(signature, kHeader, "Hi\r\n"), "pass") << signature;
  }
}

TEST_F(DkimSignerTest, UnreadableBodyIsReported) {
  TempFolder log_home;
  CConfig config{log_home.path()};
  CEventLog log(config);
  WriteKeyFile("example.com", "dk_s: s1\r\nThumbprint: keys/dkim.pem\r\n");
  EXPECT_EQ(SignDkim(home_.path(), kHeader, -1, 0, &log), "");
  EXPECT_NE(log.GetJournal(9).find("\tFailed to prepare DKIM signature: 9\t"), std::string::npos)
      << log.GetJournal(9);
}

}  // namespace
}  // namespace fm

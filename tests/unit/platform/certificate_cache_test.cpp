/*
 * Tests CertificateCache, which loads a password-protected PFX file into a shared TLS server
 * context and hands the same context back on later calls. Each test writes certificates made with
 * the shared test key into a TempFolder, then calls Get with a FakeClock that moves only when a
 * test adds to it, so the recheck interval can be crossed to the millisecond. The tests pin down
 * when the same context comes back, when a changed file is read again, and that each failure gives
 * null plus a reason while any older entry stays. Modification times are set by hand with
 * utimensat, so a rewrite is still seen as a change when it lands in the same filesystem tick.
 */
#include "platform/certificate_cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/temp_folder.h"
#include "tls_test_support.h"

namespace fm::platform {
namespace {

using namespace std::chrono_literals;
using test::TempFolder;

// A clock the test moves by hand.
struct FakeClock {
  // Starts an hour after the clock's epoch, and tests only ever add to it.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  CertificateCache::Clock Function() {
    // The lambda reads now on every call, so a test that moves now is seen by the cache at once,
    // with no new function needed.
    return [this] { return now; };
  }
};

// Gives `path` a modification time no write could produce by accident, so a rewrite in
// the same clock tick as the first write still looks changed.
void SetModified(const std::string& path, time_t seconds) {
  // The first entry is the access time and the second the modification time; the nonzero
  // nanosecond part keeps this time apart from one taken at a whole second.
  timespec times[2] = {{seconds, 0}, {seconds, 123456789}};
  // With AT_FDCWD a relative path resolves against the working directory; an ASSERT inside this
  // helper returns only from the helper, not from the calling test.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The certificate a context serves.
X509* CertOf(const std::shared_ptr<SSL_CTX>& context) {
  // The pointer belongs to the context: it must not be freed, and it stays valid only while the
  // context is alive.
  return SSL_CTX_get0_certificate(context.get());
}

class CertificateCacheTest : public ::testing::Test {
 protected:
  // Writes a fresh certificate for the shared key as `name`; returns the certificate.
  test::CertPtr WritePfx(const std::string& name, const std::string& password,
                         test::PfxKind kind = test::PfxKind::kModern) {
    // Every call makes a new certificate on the same key, so two writes under one name give
    // certificates that X509_cmp tells apart.
    test::CertPtr cert = test::MakeCertificate(test::SharedTestKey(), name);
    folder_.Write(name, test::MakePfx(test::SharedTestKey(), cert.get(), password, kind));
    return cert;
  }

  TempFolder folder_;
  FakeClock clock_;
  // Members are built in declaration order, so clock_ exists before cache_ takes its function, and
  // it is destroyed after cache_.
  CertificateCache cache_{clock_.Function()};
};

TEST_F(CertificateCacheTest, LoadsAModernPfx) {
  test::CertPtr cert = WritePfx("mail.pfx", "s3cret");
  std::string error;
  std::shared_ptr<SSL_CTX> context = cache_.Get(folder_ / "mail.pfx", "s3cret", &error);
  ASSERT_NE(context, nullptr) << error;
  EXPECT_EQ(X509_cmp(CertOf(context), cert.get()), 0);
  // A loaded context also has TLS 1.2 as its lowest allowed protocol version.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(context.get()), TLS1_2_VERSION);
}

TEST_F(CertificateCacheTest, LoadsALegacyPfx) {
  // When the legacy provider cannot be loaded the test is skipped rather than failed.
  if (!CertificateCache::LoadPfxProviders()) GTEST_SKIP() << "no OpenSSL legacy provider";
  test::CertPtr cert = WritePfx("old.pfx", "s3cret", test::PfxKind::kLegacy);
  std::string error;
  std::shared_ptr<SSL_CTX> context = cache_.Get(folder_ / "old.pfx", "s3cret", &error);
  ASSERT_NE(context, nullptr) << error;
  EXPECT_EQ(X509_cmp(CertOf(context), cert.get()), 0);
}

TEST_F(CertificateCacheTest, KeepsTheChainOfIntermediates) {
  test::KeyPtr ca_key = test::NewTestKey();
  test::CertPtr ca = test::MakeCertificate(ca_key.get(), "Test Issuing CA");
  test::CertPtr leaf =
      test::MakeCertificate(test::SharedTestKey(), "mail.example.test", ca.get(), ca_key.get());
  // The stack only borrows ca: sk_X509_free releases the stack but not the certificate, which its
  // CertPtr still owns.
  STACK_OF(X509)* chain = sk_X509_new_null();
  sk_X509_push(chain, ca.get());
  folder_.Write("chain.pfx", test::MakePfx(test::SharedTestKey(), leaf.get(), "pw",
                                           test::PfxKind::kModern, chain));
  sk_X509_free(chain);

  std::string error;
  std::shared_ptr<SSL_CTX> context = cache_.Get(folder_ / "chain.pfx", "pw", &error);
  ASSERT_NE(context, nullptr) << error;
  EXPECT_EQ(X509_cmp(CertOf(context), leaf.get()), 0);
  STACK_OF(X509)* served = nullptr;
  // The returned stack is borrowed from the context and holds only the intermediate, not the leaf.
  ASSERT_EQ(SSL_CTX_get0_chain_certs(context.get(), &served), 1);
  ASSERT_EQ(sk_X509_num(served), 1);
  EXPECT_EQ(X509_cmp(sk_X509_value(served, 0), ca.get()), 0);
}

TEST_F(CertificateCacheTest, WrongPasswordGivesNullAndAReasonWithoutThePassword) {
  WritePfx("mail.pfx", "right-password");
  std::string error;
  EXPECT_EQ(cache_.Get(folder_ / "mail.pfx", "wrong-password", &error), nullptr);
  // The reason must name the password as the cause without repeating the password itself.
  EXPECT_NE(error.find("password"), std::string::npos) << error;
  EXPECT_EQ(error.find("wrong-password"), std::string::npos) << error;
  // A failed load leaves no entry behind.
  EXPECT_EQ(cache_.Size(), 0u);

  // A cached right password does not open the door to a wrong one.
  ASSERT_NE(cache_.Get(folder_ / "mail.pfx", "right-password"), nullptr);
  // A cached entry does not skip the password: the wrong one is still refused after the right one
  // was cached.
  EXPECT_EQ(cache_.Get(folder_ / "mail.pfx", "wrong-password", &error), nullptr);
}

TEST_F(CertificateCacheTest, MissingOrBrokenFilesGiveNullAndAReason) {
  std::string error;
  EXPECT_EQ(cache_.Get(folder_ / "none.pfx", "pw", &error), nullptr);
  // The reason names the file that is missing.
  EXPECT_NE(error.find("none.pfx"), std::string::npos) << error;

  folder_.Write("junk.pfx", "this is not DER at all");
  error.clear();
  EXPECT_EQ(cache_.Get(folder_ / "junk.pfx", "pw", &error), nullptr);
  EXPECT_FALSE(error.empty());

  // One byte over kMaxFileBytes, so the size alone rejects the file.
  folder_.Write("huge.pfx", std::string(CertificateCache::kMaxFileBytes + 1, '\x30'));
  error.clear();
  EXPECT_EQ(cache_.Get(folder_ / "huge.pfx", "pw", &error), nullptr);
  EXPECT_FALSE(error.empty());

  // A directory path fails too, and none of the four failures adds an entry.
  EXPECT_EQ(cache_.Get(folder_.path(), "pw", &error), nullptr);
  EXPECT_EQ(cache_.Size(), 0u);
}

TEST_F(CertificateCacheTest, RepeatedGetReturnsTheSameContext) {
  WritePfx("mail.pfx", "pw");
  std::shared_ptr<SSL_CTX> first = cache_.Get(folder_ / "mail.pfx", "pw");
  ASSERT_NE(first, nullptr);
  clock_.now += 1s;
  // Within the interval, and again after it with the file unchanged, the same pointer comes back
  // and the entry count stays at 1.
  EXPECT_EQ(cache_.Get(folder_ / "mail.pfx", "pw"), first);
  clock_.now += 10s;  // looked at again, unchanged
  EXPECT_EQ(cache_.Get(folder_ / "mail.pfx", "pw"), first);
  EXPECT_EQ(cache_.Size(), 1u);
}

TEST_F(CertificateCacheTest, ChangedFileIsPickedUpOnlyAfterTheRecheckInterval) {
  WritePfx("mail.pfx", "pw");
  // A fixed time before the first load, so the rewrite's later time is sure to differ from it.
  SetModified(folder_ / "mail.pfx", 1'000'000'000);
  std::shared_ptr<SSL_CTX> old_context = cache_.Get(folder_ / "mail.pfx", "pw");
  ASSERT_NE(old_context, nullptr);

  test::CertPtr renewed = WritePfx("mail.pfx", "pw");
  SetModified(folder_ / "mail.pfx", 1'000'000'100);
  // One millisecond short of kRecheckInterval, the cache does not look at the file and still
  // returns the old context although the file has changed.
  clock_.now += CertificateCache::kRecheckInterval - 1ms;
  EXPECT_EQ(cache_.Get(folder_ / "mail.pfx", "pw"), old_context);

  // Reaching the interval exactly is enough for a recheck, so the new certificate is loaded.
  clock_.now += 1ms;
  std::shared_ptr<SSL_CTX> new_context = cache_.Get(folder_ / "mail.pfx", "pw");
  ASSERT_NE(new_context, nullptr);
  EXPECT_NE(new_context, old_context);
  EXPECT_EQ(X509_cmp(CertOf(new_context), renewed.get()), 0);
  EXPECT_EQ(cache_.Get(folder_ / "mail.pfx", "pw"), new_context);
  // The reload replaces the entry rather than adding a second one.
  EXPECT_EQ(cache_.Size(), 1u);
  // Sessions still holding the old context keep it usable.
  EXPECT_NE(CertOf(old_context), nullptr);
}

TEST_F(CertificateCacheTest, ANanosecondChangeOfModificationTimeCausesAReload) {
  WritePfx("mail.pfx", "pw");
  SetModified(folder_ / "mail.pfx", 1'000'000'000);
  std::shared_ptr<SSL_CTX> first = cache_.Get(folder_ / "mail.pfx", "pw");
  ASSERT_NE(first, nullptr);
  // Same seconds, other nanoseconds.
  timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 1}};
  // Only the nanoseconds move, from 0 to 1, and a reload is still expected.
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ / "mail.pfx").c_str(), times, 0), 0);
  clock_.now += CertificateCache::kRecheckInterval;
  std::shared_ptr<SSL_CTX> second = cache_.Get(folder_ / "mail.pfx", "pw");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
}

TEST_F(CertificateCacheTest, DeletedFileKeepsServingTheCachedContext) {
  WritePfx("mail.pfx", "pw");
  std::shared_ptr<SSL_CTX> context = cache_.Get(folder_ / "mail.pfx", "pw");
  ASSERT_NE(context, nullptr);
  // Each recheck finds no file, yet the cached context keeps being returned for as long as the
  // test runs.
  std::filesystem::remove(folder_ / "mail.pfx");
  clock_.now += 1h;
  EXPECT_EQ(cache_.Get(folder_ / "mail.pfx", "pw"), context);
  clock_.now += 1h;
  EXPECT_EQ(cache_.Get(folder_ / "mail.pfx", "pw"), context);
}

TEST_F(CertificateCacheTest, BrokenReplacementFailsThatCallAndKeepsTheOldEntry) {
  WritePfx("mail.pfx", "pw");
  std::shared_ptr<SSL_CTX> context = cache_.Get(folder_ / "mail.pfx", "pw");
  ASSERT_NE(context, nullptr);
  folder_.Write("mail.pfx", "half a file");
  SetModified(folder_ / "mail.pfx", 1'000'000'000);

  clock_.now += CertificateCache::kRecheckInterval;
  std::string error;
  // The first call after the interval reports the broken file even though an older entry exists.
  EXPECT_EQ(cache_.Get(folder_ / "mail.pfx", "pw", &error), nullptr);
  EXPECT_FALSE(error.empty());
  // Until the next look the old certificate is served; then the file is tried again.
  EXPECT_EQ(cache_.Get(folder_ / "mail.pfx", "pw"), context);
  test::CertPtr fixed = WritePfx("mail.pfx", "pw");
  SetModified(folder_ / "mail.pfx", 1'000'000'200);
  // A new modification time plus another full interval makes the fixed file load.
  clock_.now += CertificateCache::kRecheckInterval;
  std::shared_ptr<SSL_CTX> reloaded = cache_.Get(folder_ / "mail.pfx", "pw");
  ASSERT_NE(reloaded, nullptr);
  EXPECT_EQ(X509_cmp(CertOf(reloaded), fixed.get()), 0);
}

}  // namespace
}  // namespace fm::platform

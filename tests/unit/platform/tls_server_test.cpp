/*
 * Drives TlsServerSession entirely in memory. A TestClient built on plain OpenSSL with memory BIOs
 * produces the client's bytes; the test passes them to the server with Feed, advances it with
 * Handshake or Read, and hands whatever TakeOutput returns back to the client. Tests cover TLS 1.2
 * and 1.3, input split into single bytes or packed as several records, read limits, garbage and
 * TLS 1.1 clients, close_notify in both directions, refused renegotiation and session resumption.
 * MakeServerContext is checked for key mismatches and for the options it sets.
 */
#include "platform/tls_server.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "tls_test_support.h"

namespace fm::platform {
namespace {

using HandshakeStatus = TlsServerSession::HandshakeStatus;
using ReadStatus = TlsServerSession::ReadStatus;

// Builds the context once per test binary from a self-signed certificate for the shared key, then
// returns copies of the same shared_ptr. Every server session therefore shares one context,
// including the two connections of the resumption test.
std::shared_ptr<SSL_CTX> ServerContext() {
  static std::shared_ptr<SSL_CTX> context = [] {
    test::CertPtr cert = test::MakeCertificate(test::SharedTestKey(), "mail.example.test");
    std::string error;
    auto made = MakeServerContext(cert.get(), test::SharedTestKey(), nullptr, error);
    // An exception thrown inside a static initializer leaves it uninitialized, so the next call
    // tries to build the context again.
    if (!made) throw std::runtime_error("MakeServerContext: " + error);
    return made;
  }();
  return context;
}

// An ordinary OpenSSL client over memory BIOs: the other end of the tests' connections.
class TestClient {
 public:
  // Both bounds pin what the client offers; equal values force a single version.
  TestClient(int min_version, int max_version) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    // Lets the TLS 1.1 test offer a version OpenSSL 3 would otherwise refuse to offer.
    SSL_CTX_set_security_level(ctx_.get(), 0);
    SSL_CTX_set_min_proto_version(ctx_.get(), min_version);
    SSL_CTX_set_max_proto_version(ctx_.get(), max_version);
    ssl_.reset(SSL_new(ctx_.get()));
    // in_ receives what the server sends and out_ collects what the client sends. SSL_set_bio
    // hands both to ssl_, which frees them.
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_.get(), in_, out_);
    // The client role must be set explicitly because the handshake is driven by SSL_do_handshake,
    // never SSL_connect.
    SSL_set_connect_state(ssl_.get());
    // Sends as server name the name the test certificate is issued for.
    SSL_set_tlsext_host_name(ssl_.get(), "mail.example.test");
  }

  SSL* ssl() { return ssl_.get(); }

  // Advances the client's handshake; true once it is complete on the client's side.
  bool Handshake() {
    ERR_clear_error();
    // Returns false both while waiting for server bytes and on failure; callers tell these apart
    // only through the server's status.
    return SSL_do_handshake(ssl_.get()) == 1;
  }

  void Feed(const std::string& bytes) {
    if (!bytes.empty()) BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
  }

  // Drains everything the client has queued to send, in 4096-byte reads until the BIO is empty.
  std::string TakeOutput() {
    std::string bytes;
    char buffer[4096];
    int got;
    while ((got = BIO_read(out_, buffer, sizeof buffer)) > 0) bytes.append(buffer, got);
    return bytes;
  }

  // An ASSERT in a void helper ends only this helper on failure, not the calling test.
  void Write(const std::string& plaintext) {
    ASSERT_EQ(SSL_write(ssl_.get(), plaintext.data(), static_cast<int>(plaintext.size())),
              static_cast<int>(plaintext.size()));
  }

  // Everything decryptable from what has been fed; sets closed() on close_notify.
  std::string Read() {
    std::string plaintext;
    char buffer[4096];
    std::size_t got = 0;
    // SSL_get_error inspects the thread's error queue, so stale entries are removed before the
    // reads it will classify.
    ERR_clear_error();
    while (SSL_read_ex(ssl_.get(), buffer, sizeof buffer, &got) == 1) plaintext.append(buffer, got);
    // Once reads stop, SSL_get_error with 0 tells a received close_notify (SSL_ERROR_ZERO_RETURN)
    // apart from simply needing more input. closed_ is overwritten on every call.
    closed_ = SSL_get_error(ssl_.get(), 0) == SSL_ERROR_ZERO_RETURN;
    ERR_clear_error();
    return plaintext;
  }
  bool closed() const { return closed_; }

 private:
  std::unique_ptr<SSL_CTX, test::OpenSslFree> ctx_;
  std::unique_ptr<SSL, test::OpenSslFree> ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  bool closed_ = false;
};

// Passes bytes back and forth until both sides are done or the server fails.
HandshakeStatus Connect(TlsServerSession& server, TestClient& client) {
  // If the ten rounds run out, the last server status, usually kWantMore, is returned, and callers
  // asserting kDone report it.
  HandshakeStatus status = HandshakeStatus::kWantMore;
  // Each round lets the client take one step and then the server one step; ten rounds are far more
  // than either version's handshake needs.
  for (int round = 0; round < 10; ++round) {
    // The client steps first so its output, the ClientHello in round one, is ready for the server
    // in the same round.
    const bool client_done = client.Handshake();
    server.Feed(client.TakeOutput());
    status = server.Handshake();
    std::string to_client;
    server.TakeOutput(to_client);
    client.Feed(to_client);
    // The server's output reaches the client before an error returns, so any alert is delivered.
    if (status == HandshakeStatus::kError) return status;
    // client_done is sampled at the start of the round, before the server's latest flight. The
    // loop therefore ends only after the client has reported done in a round and the server has
    // reached kDone.
    if (status == HandshakeStatus::kDone && client_done) return status;
  }
  return status;
}

// Reads until the session has nothing more to give.
std::string ReadAll(TlsServerSession& server) {
  std::string plaintext;
  // Read appends to plaintext, so repeated calls build one string, each taking at most 1 << 20 =
  // 1048576 bytes. The loop stops on kWantMore, kClosed or kError alike.
  while (server.Read(plaintext, 1 << 20) == ReadStatus::kData) {
  }
  return plaintext;
}

// The parameter is the one protocol version the client is pinned to.
class TlsVersionTest : public ::testing::TestWithParam<int> {};

TEST_P(TlsVersionTest, HandshakeThenDataBothWays) {
  TlsServerSession server(ServerContext());
  TestClient client(GetParam(), GetParam());
  ASSERT_EQ(Connect(server, client), HandshakeStatus::kDone);
  EXPECT_TRUE(server.HandshakeDone());
  // The client's negotiated version confirms the server accepted the pinned version itself.
  EXPECT_EQ(SSL_version(client.ssl()), GetParam());

  client.Write("EHLO client.example.test\r\n");
  server.Feed(client.TakeOutput());
  std::string got;
  // Read appends at most 1000 bytes to got and reports kData when it decrypted anything.
  EXPECT_EQ(server.Read(got, 1000), ReadStatus::kData);
  EXPECT_EQ(got, "EHLO client.example.test\r\n");
  // With nothing new fed, a further Read reports kWantMore rather than kData.
  EXPECT_EQ(server.Read(got, 1000), ReadStatus::kWantMore);

  // Write only queues encrypted bytes in the session; nothing reaches the client until TakeOutput
  // hands them over.
  ASSERT_TRUE(server.Write("250 mail.example.test\r\n"));
  std::string to_client;
  ASSERT_TRUE(server.TakeOutput(to_client));
  client.Feed(to_client);
  EXPECT_EQ(client.Read(), "250 mail.example.test\r\n");
  EXPECT_TRUE(server.LastError().empty());
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsVersionTest,
                         ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const ::testing::TestParamInfo<int>& version) {
                           // Only these two versions are instantiated, so the two-way choice
                           // covers every test name.
                           return version.param == TLS1_2_VERSION ? "Tls12" : "Tls13";
                         });

// The server must answer kWantMore and produce no output until the last byte of the ClientHello
// arrives, so it has to buffer partial records.
TEST(TlsServerSessionTest, ClientHelloFedOneByteAtATime) {
  TlsServerSession server(ServerContext());
  TestClient client(TLS1_2_VERSION, TLS1_3_VERSION);
  // One client step yields only the ClientHello; the client then waits for the server.
  client.Handshake();
  const std::string hello = client.TakeOutput();
  ASSERT_GT(hello.size(), 10u);
  std::string to_client;
  // The condition i + 1 < size feeds every byte but the last one.
  for (std::size_t i = 0; i + 1 < hello.size(); ++i) {
    server.Feed(hello.substr(i, 1));
    ASSERT_EQ(server.Handshake(), HandshakeStatus::kWantMore) << "at byte " << i;
    ASSERT_FALSE(server.TakeOutput(to_client)) << "answered before the hello was whole";
  }
  server.Feed(hello.substr(hello.size() - 1));
  // Even the whole hello gives kWantMore, since the handshake then waits for the client's next
  // flight, but now the server has a reply to send.
  EXPECT_EQ(server.Handshake(), HandshakeStatus::kWantMore);
  ASSERT_TRUE(server.TakeOutput(to_client));
  client.Feed(to_client);
  // Connect picks up mid-handshake; the client has already been fed the server's first reply.
  EXPECT_EQ(Connect(server, client), HandshakeStatus::kDone);
}

// TLS 1.3 only: the client finishes as soon as it sends its Finished and can send data straight
// behind it in the same chunk.
TEST(TlsServerSessionTest, ClientDataInTheSameChunkAsItsFinishedIsKept) {
  TlsServerSession server(ServerContext());
  TestClient client(TLS1_3_VERSION, TLS1_3_VERSION);
  client.Handshake();
  server.Feed(client.TakeOutput());
  ASSERT_EQ(server.Handshake(), HandshakeStatus::kWantMore);
  std::string to_client;
  server.TakeOutput(to_client);
  client.Feed(to_client);
  ASSERT_TRUE(client.Handshake());
  client.Write("EHLO eager\r\n");
  server.Feed(client.TakeOutput());  // Finished and the first record together
  // The handshake ends on the Finished, and the data record behind it must stay buffered in the
  // session rather than be lost.
  ASSERT_EQ(server.Handshake(), HandshakeStatus::kDone);
  EXPECT_TRUE(server.HasBufferedInput());
  EXPECT_EQ(ReadAll(server), "EHLO eager\r\n");
}

TEST(TlsServerSessionTest, SeveralRecordsInOneChunk) {
  TlsServerSession server(ServerContext());
  TestClient client(TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_EQ(Connect(server, client), HandshakeStatus::kDone);
  client.Write("one ");
  client.Write("two ");
  client.Write("three");
  server.Feed(client.TakeOutput());
  std::string got;
  // Three records from one Feed come out of a single Read, well within the 1000-byte limit.
  EXPECT_EQ(server.Read(got, 1000), ReadStatus::kData);
  EXPECT_EQ(got, "one two three");
  // That Read decrypted every record, so no raw input is left over.
  EXPECT_FALSE(server.HasBufferedInput());
  EXPECT_EQ(server.Read(got, 1000), ReadStatus::kWantMore);
}

TEST(TlsServerSessionTest, RecordSplitIntoSingleBytes) {
  TlsServerSession server(ServerContext());
  TestClient client(TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_EQ(Connect(server, client), HandshakeStatus::kDone);
  client.Write("split record");
  const std::string record = client.TakeOutput();
  std::string got;
  // A record cannot be decrypted until it is whole, so every byte but the last gives kWantMore.
  for (std::size_t i = 0; i + 1 < record.size(); ++i) {
    server.Feed(record.substr(i, 1));
    ASSERT_EQ(server.Read(got, 1000), ReadStatus::kWantMore) << "at byte " << i;
  }
  server.Feed(record.substr(record.size() - 1));
  EXPECT_EQ(server.Read(got, 1000), ReadStatus::kData);
  EXPECT_EQ(got, "split record");
}

TEST(TlsServerSessionTest, ReadLimitLeavesTheRestForTheNextRead) {
  TlsServerSession server(ServerContext());
  TestClient client(TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_EQ(Connect(server, client), HandshakeStatus::kDone);
  const std::string message(100, 'x');
  client.Write(message + "y");
  client.Write("second record");
  server.Feed(client.TakeOutput());

  std::string got;
  // The limit takes 10 of the first record's 101 bytes. The remaining 91 stay decrypted inside the
  // session, reported by Pending, while the second record is still raw input, reported by
  // HasBufferedInput.
  ASSERT_EQ(server.Read(got, 10), ReadStatus::kData);
  EXPECT_EQ(got, std::string(10, 'x'));
  EXPECT_EQ(server.Pending(), 91u);
  EXPECT_TRUE(server.HasBufferedInput());
  // No Feed in between: everything left comes out of the session itself.
  ASSERT_EQ(server.Read(got, 91), ReadStatus::kData);
  EXPECT_EQ(got, message + "y");
  EXPECT_EQ(server.Pending(), 0u);
  EXPECT_TRUE(server.HasBufferedInput());  // the second record, not yet decrypted
  // Because Read appends, got now ends with the second record's text after the first 101 bytes.
  ASSERT_EQ(server.Read(got, 1000), ReadStatus::kData);
  EXPECT_EQ(got, message + "ysecond record");
  EXPECT_FALSE(server.HasBufferedInput());
  // A zero limit with nothing left to give reports kWantMore.
  EXPECT_EQ(server.Read(got, 0), ReadStatus::kWantMore);
}

TEST(TlsServerSessionTest, GarbageInsteadOfClientHelloIsAnError) {
  // Each input gets a fresh session, and each must end the handshake in kError with a non-empty
  // LastError.
  for (const std::string& garbage :
       {std::string("EHLO client.example.test\r\n"), std::string("\x16\x03\x01\xff\xff", 5) +
                                                          std::string(70000, '\x01'),
        std::string(5, '\0'), std::string("\x16\x03\x03\x00\x04\x01\x00\x00\x00", 9)}) {
    TlsServerSession server(ServerContext());
    server.Feed(garbage);
    EXPECT_EQ(server.Handshake(), HandshakeStatus::kError);
    EXPECT_FALSE(server.LastError().empty());
    std::string alert;
    // Collects whatever alert the server queued; its content is not checked here.
    server.TakeOutput(alert);
    // Stays failed, and nothing else works on a dead session.
    EXPECT_EQ(server.Handshake(), HandshakeStatus::kError);
    std::string got;
    EXPECT_EQ(server.Read(got, 100), ReadStatus::kError);
    EXPECT_FALSE(server.Write("x"));
    // Shutdown is still called on the dead session; the test only requires that it returns.
    server.Shutdown();
  }
}

// The client offers only TLS 1.1, below the TLS 1.2 minimum that AppliesTheServerSettings checks
// on the context.
TEST(TlsServerSessionTest, Tls11ClientIsRefusedWithAnAlert) {
  TlsServerSession server(ServerContext());
  TestClient client(TLS1_1_VERSION, TLS1_1_VERSION);
  client.Handshake();
  const std::string hello = client.TakeOutput();
  ASSERT_FALSE(hello.empty()) << "the client offered nothing, so the test proves nothing";
  server.Feed(hello);
  EXPECT_EQ(server.Handshake(), HandshakeStatus::kError);
  std::string alert;
  ASSERT_TRUE(server.TakeOutput(alert));
  EXPECT_EQ(alert[0], '\x15');  // an alert record
  // The error text must mention the protocol problem; LastError is printed if it does not.
  EXPECT_NE(server.LastError().find("protocol"), std::string::npos) << server.LastError();
}

TEST(TlsServerSessionTest, CloseNotifyAfterDataGivesDataThenClosed) {
  TlsServerSession server(ServerContext());
  TestClient client(TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_EQ(Connect(server, client), HandshakeStatus::kDone);
  client.Write("QUIT\r\n");
  // The client's close_notify is queued behind the data record, so both arrive in the same Feed.
  SSL_shutdown(client.ssl());
  server.Feed(client.TakeOutput());
  std::string got;
  EXPECT_EQ(server.Read(got, 1000), ReadStatus::kData);
  EXPECT_EQ(got, "QUIT\r\n");
  // The close_notify gives kClosed after the data, and later reads keep returning kClosed.
  EXPECT_EQ(server.Read(got, 1000), ReadStatus::kClosed);
  EXPECT_EQ(server.Read(got, 1000), ReadStatus::kClosed);

  // The server answers with its own close_notify, which TakeOutput must then carry.
  server.Shutdown();
  std::string to_client;
  ASSERT_TRUE(server.TakeOutput(to_client));
  client.Feed(to_client);
  // The returned text is ignored; the call is made so that closed() reflects the server's
  // close_notify.
  client.Read();
  EXPECT_TRUE(client.closed());
  // Once the session has shut down, Write refuses further data.
  EXPECT_FALSE(server.Write("too late"));
}

TEST(TlsServerSessionTest, ServerShutdownQueuesCloseNotify) {
  TlsServerSession server(ServerContext());
  TestClient client(TLS1_3_VERSION, TLS1_3_VERSION);
  ASSERT_EQ(Connect(server, client), HandshakeStatus::kDone);
  ASSERT_TRUE(server.Write("221 bye\r\n"));
  server.Shutdown();
  server.Shutdown();  // a second call adds nothing
  std::string to_client;
  // One TakeOutput carries both the data record and the close_notify, in that order.
  ASSERT_TRUE(server.TakeOutput(to_client));
  client.Feed(to_client);
  EXPECT_EQ(client.Read(), "221 bye\r\n");
  EXPECT_TRUE(client.closed());
}

TEST(TlsServerSessionTest, Tls12RenegotiationIsRefused) {
  TlsServerSession server(ServerContext());
  TestClient client(TLS1_2_VERSION, TLS1_2_VERSION);
  ASSERT_EQ(Connect(server, client), HandshakeStatus::kDone);
  ASSERT_EQ(SSL_renegotiate(client.ssl()), 1);
  client.Handshake();
  const std::string request = client.TakeOutput();
  ASSERT_FALSE(request.empty());
  server.Feed(request);
  std::string got;
  // The request is turned down with a warning; the connection itself goes on.
  EXPECT_EQ(server.Read(got, 1000), ReadStatus::kWantMore);
  EXPECT_TRUE(got.empty());
  std::string to_client;
  ASSERT_TRUE(server.TakeOutput(to_client));
  EXPECT_EQ(to_client[0], '\x15');  // the no_renegotiation alert
  // Writing still succeeds after the refusal, so the session stays usable.
  EXPECT_TRUE(server.Write("still here"));
}

TEST(TlsServerSessionTest, ReturningClientResumesItsSession) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    // Holds a reference from SSL_get1_session that outlives the first connection's scope.
    SSL_SESSION* saved = nullptr;
    {
      TlsServerSession server(ServerContext());
      TestClient client(version, version);
      ASSERT_EQ(Connect(server, client), HandshakeStatus::kDone);
      client.Read();  // takes in the TLS 1.3 tickets, which follow the handshake
      saved = SSL_get1_session(client.ssl());
      ASSERT_NE(saved, nullptr);
      EXPECT_EQ(SSL_SESSION_is_resumable(saved), 1) << "version " << version;
      // OpenSSL marks a client session unusable when its connection is freed without a
      // proper close, in case the connection was tampered with.
      SSL_shutdown(client.ssl());
    }
    // The second connection takes its context from ServerContext too, so both servers share one
    // context.
    TlsServerSession server(ServerContext());
    TestClient client(version, version);
    EXPECT_EQ(SSL_set_session(client.ssl(), saved), 1);
    // SSL_set_session took its own reference, so the saved one can be released before the
    // handshake.
    SSL_SESSION_free(saved);
    ASSERT_EQ(Connect(server, client), HandshakeStatus::kDone);
    // The client reports reuse only if the server accepted the offered session.
    EXPECT_EQ(SSL_session_reused(client.ssl()), 1) << "version " << version;
  }
}

// With a null context, Handshake reports kError and every query reports nothing available.
TEST(TlsServerSessionTest, NullContextFailsCleanly) {
  TlsServerSession server(nullptr);
  server.Feed("anything");
  EXPECT_EQ(server.Handshake(), HandshakeStatus::kError);
  std::string out;
  EXPECT_FALSE(server.TakeOutput(out));
  EXPECT_FALSE(server.HasBufferedInput());
  EXPECT_EQ(server.Pending(), 0u);
}

TEST(MakeServerContextTest, RefusesAKeyThatDoesNotMatchTheCertificate) {
  // A freshly made key that differs from the shared key the certificate is made for.
  test::KeyPtr other = test::NewTestKey();
  test::CertPtr cert = test::MakeCertificate(test::SharedTestKey(), "mail.example.test");
  std::string error;
  EXPECT_EQ(MakeServerContext(cert.get(), other.get(), nullptr, error), nullptr);
  EXPECT_FALSE(error.empty());
  // error is not cleared between the two calls, so only the null return is checked for a missing
  // certificate.
  EXPECT_EQ(MakeServerContext(nullptr, other.get(), nullptr, error), nullptr);
}

TEST(MakeServerContextTest, AppliesTheServerSettings) {
  std::shared_ptr<SSL_CTX> context = ServerContext();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(context.get()), TLS1_2_VERSION);
  const uint64_t options = SSL_CTX_get_options(context.get());
  EXPECT_NE(options & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);
  EXPECT_NE(options & SSL_OP_NO_COMPRESSION, 0u);
  EXPECT_NE(options & SSL_OP_NO_RENEGOTIATION, 0u);
  // Session tickets stay enabled, matching the resumption test, which takes in TLS 1.3 tickets
  // after the handshake.
  EXPECT_EQ(options & SSL_OP_NO_TICKET, 0u);
}

}  // namespace
}  // namespace fm::platform

/*
 * Checks that a delivery stops before contacting any mail server when the sender or recipient is
 * malformed or when the MX lookup fails. The fixture points the DNS setting at a local port and
 * opens a small message file once. Each Send wraps that descriptor and the two addresses in an
 * OutboundMessage and passes it to the one CSmtpSend client. Temporary and ErrorText are then read
 * back for that attempt.
 */
#include "delivery/smtp_send.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "core/config.h"
#include "core/debug_track.h"
#include "picker_fixture.h"
#include "platform/unique_fd.h"

namespace fm {
namespace {

// Deliveries that end before any server is contacted.
class SmtpSendTest : public ::testing::Test, public test::PickerFixture {
 protected:
  SmtpSendTest() {
    // Nothing answers there: a lookup fails as a DNS server failure would.
    context().Config().SetString("system/dnsserver", "127.0.0.1:9", false);
    home().Write("message.eml", "Subject: x\r\n\r\nbody\r\n");
    // The descriptor is opened once in the constructor and reused by every Send in the fixture.
    file_.reset(::open((home() / "message.eml").c_str(), O_RDONLY | O_CLOEXEC));
  }

  bool Send(const std::string& sender, const std::string& recipient) {
    OutboundMessage message;
    message.file = file_.get();
    message.sender = sender;
    message.recipient = recipient;
    return client_.Send(message);
  }

  platform::UniqueFd file_;
  CDebugTrack trace_;
  // This member is declared after trace_, so the trace already exists when the client is built
  // from it. Reordering these members would change that.
  CSmtpSend client_{context(), trace_};
};

TEST_F(SmtpSendTest, FailuresBeforeAnyConnection) {
  struct Case {
    const char* sender;
    const char* recipient;
    bool temporary;
    const char* error;
  };
  // A CR LF inside either address is refused as an invalid address, so a line break cannot start
  // another SMTP command. A recipient with no usable domain fails as an invalid domain. Only the
  // row whose lookup reaches the unanswered DNS server is reported as temporary.
  const Case cases[] = {
      {"a@local.test", "someone@", false, "invalid domain"},
      {"a@local.test", "someone", false, "invalid domain"},
      {"a@local.test", "x@remote.test>\r\nRCPT TO:<y@remote.test", false, "invalid address"},
      {"a@local.test\r\nRSET", "x@remote.test", false, "invalid address"},
      {"a@local.test", "x@remote.test", true, "no mx record found 0x0000232a"},  // DNS server failure
      {"a@local.test", "x@bad name.test", false, "no mx record found 0x0000007b"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Send(c.sender, c.recipient)) << c.recipient;
    EXPECT_EQ(client_.Temporary(), c.temporary) << c.recipient;
    EXPECT_EQ(client_.ErrorText(), c.error) << c.recipient;
  }
}

}  // namespace
}  // namespace fm

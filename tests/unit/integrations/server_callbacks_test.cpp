/*
 * Tests the table of server callbacks handed to filter agents. ServerCallbacks binds the table to
 * a server context, or to none when given null, and the callbacks then read configuration, the
 * program folder, connection counts and the journal through that context. Text results are copied
 * into a caller buffer and the full length is returned, so a caller can detect a cut copy. Without
 * a context every callback answers with empty or zero results.
 */
#include "integrations/server_callbacks.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/svr_context.h"
#include "net/connection_monitor.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

class ServerCallbacksTest : public ::testing::Test {
 protected:
  // Unbinds the context before the fixture's members are destroyed, so the callbacks do not keep
  // pointing at a destroyed context.
  ~ServerCallbacksTest() override { ServerCallbacks(nullptr); }
  test::TempFolder home;
  CSvrContext context{home.path()};
};

TEST_F(ServerCallbacksTest, CopiesTextsWithinTheBufferAndReportsTheirFullLength) {
  const fm_server_callbacks* server = ServerCallbacks(&context);
  EXPECT_EQ(server->size, sizeof(fm_server_callbacks));
  EXPECT_EQ(server->version, static_cast<uint32_t>(FM_FILTER_API_VERSION));
  context.Config().SetString("smtpsend/domain", "mail.example.test", false);

  char buffer[64];
  // "mail.example.test" is 17 characters; the return value is that length, not counting the
  // terminating NUL.
  EXPECT_EQ(server->get_config("smtpsend/domain", buffer, sizeof buffer), 17);
  EXPECT_STREQ(buffer, "mail.example.test");
  char small[5];
  // Five bytes hold four characters plus the NUL, so "mail" is copied while 17 is still returned;
  // a result of at least the buffer size means the copy was cut.
  EXPECT_EQ(server->get_config("smtpsend/domain", small, sizeof small), 17);  // cut: 17 >= 5
  EXPECT_STREQ(small, "mail");
  // An unknown key leaves an empty string in the buffer and returns 0; a null key does the same.
  EXPECT_EQ(server->get_config("no/such/key", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(server->get_config(nullptr, buffer, sizeof buffer), 0);
  // A null buffer of size 0 only asks for the length.
  EXPECT_EQ(server->get_config("smtpsend/domain", nullptr, 0), 17);  // just the length

  char folder[4096];
  EXPECT_EQ(server->get_program_folder(folder, sizeof folder), static_cast<int>(home.path().size()));
  EXPECT_EQ(std::string(folder), home.path());
}

TEST_F(ServerCallbacksTest, JournalCountsAndReplyTexts) {
  const fm_server_callbacks* server = ServerCallbacks(&context);
  server->write_journal("probe", "hello from the agent");
  EXPECT_NE(context.EventLog().GetJournal(9).find("filter agent probe: hello from the agent"),
            std::string::npos);

  // The context has no connection table at this point, so the count is 0 instead of a failure.
  EXPECT_EQ(server->connection_count("smtpd", nullptr), 0);  // no connection table yet
  context.SetConnectionMonitor(std::make_shared<CConnectionMonitor>(context.Config(), context.EventLog()));
  context.ConnectionMonitor()->Add("127.0.0.1", "smtpd", "4000", -1);
  context.ConnectionMonitor()->Add("127.0.0.2", "smtpd", "4001", -1);
  context.ConnectionMonitor()->Add("127.0.0.1", "pop3d", "4002", -1);
  // Counts filter by service, then also by address; a null service counts all three entries.
  EXPECT_EQ(server->connection_count("smtpd", nullptr), 2);
  EXPECT_EQ(server->connection_count("smtpd", "127.0.0.1"), 1);
  EXPECT_EQ(server->connection_count(nullptr, nullptr), 3);

  // Reply texts are allocated by the server so that an agent's reply can be released on the server
  // side; a new buffer starts as an empty string.
  char* reply = server->alloc_text(16);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply[0], '\0');
  server->free_text(reply);
  // free_text accepts null.
  server->free_text(nullptr);
}

TEST_F(ServerCallbacksTest, WithoutAServerTheyAnswerEmpty) {
  const fm_server_callbacks* server = ServerCallbacks(nullptr);
  // The buffer starts non-empty to show that get_config still clears it when no server is bound.
  char buffer[8] = "x";
  EXPECT_EQ(server->get_config("smtpd/enabled", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(server->connection_count(nullptr, nullptr), 0);
  // With no context the journal write has nowhere to go and just returns.
  server->write_journal("probe", "nowhere");
}

}  // namespace
}  // namespace fm

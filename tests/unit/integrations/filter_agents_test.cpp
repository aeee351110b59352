/*
 * Tests how the filter-agent list is loaded from conf/filters.txt and how loaded agents are
 * called. The fixture builds a temporary program folder, a server context on it, and a
 * CFilterAgents on that context. Shared test agents write each call they receive to calls.log in
 * that folder, so tests compare that log and the journal to check call order and failures.
 * Environment variables set before a call decide whether a test agent refuses or ends the loop.
 * Loading happens again on each Load call.
 */
#include "integrations/filter_agents.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "core/svr_context.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

using test::TempFolder;

// The compile-time folder that holds the built test agent libraries; every library path in these
// tests is built from it.
const std::string kLib = FM_TEST_AGENT_DIR;

// Members are declared in the order they must be built: context needs the folder path and agents
// needs the context.
class FilterAgentsTest : public ::testing::Test {
 protected:
  // Members are already built when this body runs, so home can be used here. The agents append to
  // the log named here, and the refuse and last switches are cleared so a value left by an earlier
  // test cannot change this one.
  FilterAgentsTest() {
    setenv("FM_TEST_AGENT_LOG", (home / "calls.log").c_str(), 1);
    unsetenv("FM_TEST_AGENT_REFUSE");
    unsetenv("FM_TEST_AGENT_LAST");
  }
  ~FilterAgentsTest() override { unsetenv("FM_TEST_AGENT_LOG"); }

  // Writes the list to the place the loader reads and loads it, replacing whatever was loaded
  // before.
  void Load(const std::string& list) {
    home.Write("conf/filters.txt", list);
    agents.LoadFilterList();
  }
  // Hosted lines need this host library in the program folder under this name; without it they
  // fail with "can't load the agent host".
  void InstallHost() { std::filesystem::copy_file(kLib + "/test_agent_host.so", home / "Siftworker.dll"); }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& agent : agents.Agents()) names.push_back(agent->name);
    return names;
  }
  std::string Journal() { return context.EventLog().GetJournal(9); }
  std::string Calls() const { return home.Read("calls.log"); }
  // Port, service and flag are fixed so that only the address varies between calls.
  bool Refused(const std::string& ip) {
    return agents.RefuseConnection(AdmissionInfo{ip, 40000, 25, "smtpd", false});
  }

  TempFolder home;
  CSvrContext context{home.path()};
  CFilterAgents agents{context};
};

TEST_F(FilterAgentsTest, MissingListLoadsNothing) {
  agents.LoadFilterList();
  EXPECT_TRUE(agents.Agents().empty());
  EXPECT_FALSE(Refused("127.0.0.1"));
}

// Each line that cannot load leaves its reason in the system-error journal; the usable
// line among them still loads.
TEST_F(FilterAgentsTest, UnusableLinesLoadNothingAndSayWhy) {
  struct Case {
    std::string line;
    std::string reason;
  };
  // Each line fails for a different reason; the list is scanned past every failure so the last,
  // good line still loads.
  const Case kCases[] = {
      {"nolib <" + kLib + "/no-such-agent.so>", "can't load " + kLib + "/no-such-agent.so"},
      {"noproc <" + kLib + "/test_agent_no_proc.so>", "exports no GetFilterVersion or no SvrFilterProc"},
      {"v2 <" + kLib + "/test_agent_version2.so>",
       "built for filter interface version 2, this server speaks 1"},
      {"bad line", "no <library path> on the line"},
      {"hosted <x> 1;0;param", "hosted agent with mask 0"},
      {"hosted <x> 1;0x22;", "hosted agent without parameter text"},
      {"nohost <x> 1;0x22;param", "can't load the agent host"},
  };
  std::string list = "; agents\n";
  for (const Case& c : kCases) list += c.line + "\n";
  list += "good <" + kLib + "/test_agent_a.so>\n";
  Load(list);
  EXPECT_EQ(Names(), std::vector<std::string>{"good"});
  const std::string journal = Journal();
  for (const Case& c : kCases)
    EXPECT_NE(journal.find(c.reason), std::string::npos) << c.reason << "\n" << journal;
  EXPECT_NE(journal.find("filter agent \"v2\" (filters.txt line 4) not loaded"), std::string::npos)
      << journal;
}

TEST_F(FilterAgentsTest, RelativePathsAreTakenFromTheProgramFolder) {
  std::filesystem::create_directories(home / "agents");
  std::filesystem::copy_file(kLib + "/test_agent_a.so", home / "agents/a.so");
  // The path in angle brackets is relative, so it is resolved against the program folder, and the
  // stored library path is the full one.
  Load("a <agents/a.so>\n");
  ASSERT_EQ(Names(), std::vector<std::string>{"a"});
  EXPECT_EQ(agents.Agents()[0]->library, home / "agents/a.so");
}

TEST_F(FilterAgentsTest, AgentsAreCalledInLineOrderUntilOneRefusesOrEndsTheLoop) {
  Load("a <" + kLib + "/test_agent_a.so>\nb <" + kLib + "/test_agent_b.so>\n");
  ASSERT_EQ(Names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(Refused("127.0.0.5"));
  // With no refusal both agents see the connection event, a before b, and each logs its name, the
  // event number 8 and the address.
  EXPECT_EQ(Calls(), "a 8 127.0.0.5\nb 8 127.0.0.5\n");

  setenv("FM_TEST_AGENT_REFUSE", "127.0.0.9", 1);
  // a refuses the address, so b is not called: the log gains only one line.
  EXPECT_TRUE(Refused("127.0.0.9"));
  EXPECT_EQ(Calls(), "a 8 127.0.0.5\nb 8 127.0.0.5\na 8 127.0.0.9\n");
  // The agent's reply text reaches the journal.
  EXPECT_NE(Journal().find("filter agent a: a refused 127.0.0.9"), std::string::npos) << Journal();

  unsetenv("FM_TEST_AGENT_REFUSE");
  setenv("FM_TEST_AGENT_LAST", "a", 1);
  EXPECT_FALSE(Refused("127.0.0.7"));
  EXPECT_EQ(Calls().substr(Calls().size() - 14), "a 8 127.0.0.7\n");
}

TEST_F(FilterAgentsTest, MessageEventReachesEveryMessageAgent) {
  Load("a <" + kLib + "/test_agent_a.so>\nb <" + kLib + "/test_agent_b.so>\n");
  const std::string path = home / "queue/x.out", sender = "s@example.test", rcpt = "<r@example.test>",
                    ip = "", user = "";
  // The message event is logged with number 16 and the recipient text rather than an address.
  agents.MessageProcessing(MessageInfo{path, sender, rcpt, ip, user, false, 10});
  EXPECT_EQ(Calls(), "a 16 <r@example.test>\nb 16 <r@example.test>\n");
}

TEST_F(FilterAgentsTest, HostedMaskGivesTheEventsAndBit1CallsInit) {
  // Hosted lines name an agent for the host library instead of a library path; the number before
  // the first ";" marks them hosted, then the mask, then the parameter.
  InstallHost();
  Load(
      "h1 <agent-one> 1;0x22;first\n"        // events 8 and 16, no InitFilterDll call
      "h2 <agent-two> 1;0x3;second\n"        // InitFilterDll, then event 8 only
      "h3 <agent-three> 1;0x21;decline\n");  // InitFilterDll declines: dropped
  ASSERT_EQ(Names(), (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(agents.Agents()[0]->event_mask, FM_EVENT_CONNECTION | FM_EVENT_MESSAGE);
  EXPECT_EQ(agents.Agents()[1]->event_mask, FM_EVENT_CONNECTION);
  EXPECT_EQ(agents.Agents()[0]->parameter, "first");
  // Only lines whose mask has bit 0x1 get an init call, which is passed the parameter; h1 has no
  // such bit, and h3's decline drops it from the list.
  EXPECT_EQ(Calls(), "h2 init second\nh3 init decline\n");
  EXPECT_NE(Journal().find("InitFilterDll declined"), std::string::npos);

  EXPECT_FALSE(Refused("127.0.0.5"));
  const std::string path = "/q/x.out", sender = "", rcpt = "<r@x>", ip = "", user = "";
  agents.MessageProcessing(MessageInfo{path, sender, rcpt, ip, user, true, 0});
  // h2's mask gives only the connection event, so only h1 receives the message event.
  EXPECT_EQ(Calls(), "h2 init second\nh3 init decline\nh1 8 127.0.0.5\nh2 8 127.0.0.5\nh1 16 <r@x>\n");
}

TEST_F(FilterAgentsTest, ReloadReplacesTheList) {
  Load("a <" + kLib + "/test_agent_a.so>\n");
  Load("b <" + kLib + "/test_agent_b.so>\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"b"});
  // The first list's agent a is gone after the second load, so only b is called.
  Refused("127.0.0.1");
  EXPECT_EQ(Calls(), "b 8 127.0.0.1\n");
}

}  // namespace
}  // namespace fm

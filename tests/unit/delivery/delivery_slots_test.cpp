// How a claimed message holds delivery slots: one per destination, handed back as soon as
// the last recipient there is done (its own attempt ended, or processing sent it
// elsewhere before any remote attempt), and whatever is left when the holder goes.

#include "delivery/delivery_slots.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/text_util.h"
#include "delivery/outbound_limits.h"
#include "delivery/smtp_helper.h"
#include "unit/delivery/helper_fixture.h"

namespace fm {
namespace {

namespace fs = std::filesystem;

// One delivery at a time per domain, as "_smtpsend_delivery_connection" "*:1" would allow;
// every hand-back is noted with whether the claimed file was still being processed.
class OnePerDomain : public IOutboundLimits {
 public:
  bool Acquire(std::string_view, std::string_view recipient) override {
    int& running = running_[DomainOf(recipient)];
    if (running >= 1) return false;
    ++running;
    return true;
  }
  void Release(std::string_view, std::string_view recipient) override {
    --running_[DomainOf(recipient)];
    released.push_back(std::string(recipient) + (fs::exists(claimed) ? " during processing" : " afterwards"));
  }
  int Running(std::string_view domain) { return running_[std::string(domain)]; }

  std::string claimed;
  std::vector<std::string> released;

 private:
  static std::string DomainOf(std::string_view address) { return ToLowerAscii(address.substr(address.rfind('@') + 1)); }
  std::map<std::string, int> running_;
};

class DeliverySlotsTest : public test::HelperFixture {
 protected:
  // Queues and claims a message for `recipients` as the picker does, the slots taken.
  std::string Claim(const std::string& stem, const std::string& recipients) {
    const std::string queued = Queue("queue", stem, recipients);
    const std::string claimed = queued.substr(0, queued.size() - 4) + ".out";
    fs::rename(queued, claimed);
    return claimed;
  }
  OnePerDomain limits_;
};

TEST_F(DeliverySlotsTest, EachRecipientHandsBackItsSlotWhenItsOwnAttemptEnds) {
  limits_.claimed = Claim("0202601010000000001", "<x@one.example>, <y@two.example>, <anna@local.test>");
  CDeliverySlots slots(limits_, "0.0.0.0");
  // anna's slot stands for one taken for a recipient that processing resolves to something
  // other than a remote delivery (here a local mailbox).
  for (const char* recipient : {"x@one.example", "y@two.example", "anna@local.test"})
    ASSERT_TRUE(slots.Acquire(recipient));
  {
    CSmtpHelper helper(limits_.claimed, context(), "0.0.0.0", "", nullptr, &slots);
    helper.Run();
    // Remote delivery fails for now here: both wait in "delay", their slots already back.
    EXPECT_EQ(helper.Delayed(), (std::vector<std::string>{"x@one.example", "y@two.example"}));
  }
  EXPECT_EQ(limits_.released, (std::vector<std::string>{"anna@local.test during processing",
                                                         "x@one.example during processing",
                                                         "y@two.example during processing"}));
  EXPECT_EQ(slots.Held(), 0u);
}

TEST_F(DeliverySlotsTest, OneSlotPerDestinationUntilItsLastRecipientIsDone) {
  // A message sends its recipients at one destination one after another: it takes one slot
  // there, and with one delivery at a time a second message to the domain starts as soon
  // as the first one's last recipient there is done, not when the whole message is.
  CDeliverySlots first(limits_, "0.0.0.0");
  for (const char* recipient : {"a@busy.example", "b@BUSY.example", "c@other.example"})
    ASSERT_TRUE(first.Acquire(recipient));
  EXPECT_EQ(first.Slots(), 2u);
  EXPECT_EQ(limits_.Running("busy.example"), 1);
  CDeliverySlots second(limits_, "0.0.0.0");
  EXPECT_FALSE(second.Acquire("d@busy.example"));
  first.Release("A@Busy.example");
  first.Release("nobody@busy.example");  // not one of its recipients: nothing changes
  EXPECT_FALSE(second.Acquire("d@busy.example"));
  first.Release("b@busy.example");
  EXPECT_TRUE(second.Acquire("d@busy.example"));
  EXPECT_EQ(limits_.Running("other.example"), 1);
  EXPECT_EQ(first.Held(), 1u);
}

TEST_F(DeliverySlotsTest, SlotsStillHeldGoBackWithTheHolder) {
  for (const std::vector<std::string>& kept :
       {std::vector<std::string>{}, std::vector<std::string>{"a@busy.example"}}) {
    {
      CDeliverySlots slots(limits_, "0.0.0.0");
      ASSERT_TRUE(slots.Acquire("a@busy.example"));
      ASSERT_TRUE(slots.Acquire("b@other.example"));
      slots.KeepOnly(kept);
      EXPECT_EQ(slots.Held(), kept.size());
      EXPECT_EQ(limits_.Running("other.example"), 0);
    }
    EXPECT_EQ(limits_.Running("busy.example"), 0);
  }
}

}  // namespace
}  // namespace fm

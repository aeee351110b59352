/*
 * Gives SMTP policy tests a PolicyTest base and a scripted FakeChecks. The constructor sets the
 * relay, relay-address and blocklist settings, then resets the envelope for a client at a fixed
 * outside address. Helpers add domains, users and aliases and mark the client authenticated.
 * PolicyEnv is built from the fixture's config, mail store and FakeChecks. Tests steer each check
 * by setting FakeChecks fields before the call and read its counters afterwards.
 */
#pragma once
// A mail store with settings for the sender and recipient policy tests, a client and an
// envelope as a fresh session would have them, and checks whose answers a test sets.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "smtp/smtp_checks.h"
#include "smtp/smtp_envelope.h"
#include "smtp/smtp_policy.h"
#include "store/domain.h"
#include "store/domain_collection.h"
#include "store/user.h"
#include "store/user_collection.h"
#include "unit/store/mail_store_fixture.h"

namespace fm::test {

// Answers as configured and records what it was asked.
class FakeChecks : public ISmtpChecks {
 public:
  // Answers the overrides return unchanged; a test sets them before calling the policy code.
  bool traffic_by_address = false;
  bool traffic_by_user = false;
  bool greylist_passes = true;
  std::optional<SpfOutcome> spf;
  RblOutcome rbl;
  DbWhiteList dbwlist = DbWhiteList::kNotConfigured;
  std::vector<std::string> auto_safe;  // "recipient|sender"

  // Call counters and the last fallback flag let a test prove whether a check was reached.
  int greylist_calls = 0;
  int spf_calls = 0;
  int rbl_calls = 0;
  int dbwlist_calls = 0;
  bool spf_fallback_asked = false;
  std::vector<std::string> spam_tasks;

  bool TrafficOverLimitByAddress(std::string_view, std::uint64_t, std::uint64_t) override {
    return traffic_by_address;
  }
  bool TrafficOverLimitByUser(std::string_view, std::uint64_t, std::uint64_t) override { return traffic_by_user; }
  bool GreylistPasses(std::string_view, std::string_view, std::string_view) override {
    ++greylist_calls;
    return greylist_passes;
  }
  std::optional<SpfOutcome> CheckSpf(std::string_view, std::string_view, bool fallback) override {
    ++spf_calls;
    spf_fallback_asked = fallback;
    return spf;
  }
  RblOutcome CheckBlocklists(std::string_view, std::string_view, bool) override {
    ++rbl_calls;
    return rbl;
  }
  DbWhiteList CheckDbWhiteList(std::string_view) override {
    ++dbwlist_calls;
    return dbwlist;
  }
  // Matches only the exact "recipient|sender" string, so case and spacing must agree with what the
  // policy passes.
  bool InAutoSafeList(std::string_view recipient, std::string_view sender) override {
    for (const std::string& entry : auto_safe)
      if (entry == std::string(recipient) + "|" + std::string(sender)) return true;
    return false;
  }
  // Tasks are recorded in order instead of being run.
  void QueueSpamTask(const std::string& task) override { spam_tasks.push_back(task); }
};

class PolicyTest : public ::testing::Test {
 protected:
  // domains_ is built from store(), which reads fixture_, so fixture_ must stay declared first.
  // ResetEnvelope runs last so the envelope is filled from the client just configured.
  PolicyTest() : domains_(store()) {
    client_.ip = "203.0.113.5";
    // A client from outside that may not relay, as on a default public server.
    config().SetInt("smtpd/relay/flag", 1, false);
    config().SetString("_smtpd_relay_ipaddress", "", false);
    config().SetInt("rbls/enabled", 0, false);
    ResetEnvelope(client_, envelope_);
  }

  CConfig& config() { return fixture_.config(); }
  CStore& store() { return fixture_.store(); }
  CMailStore& mail_store() { return fixture_.mail_store(); }

  CDomain* AddDomain(const std::string& name, uint32_t flags = 0, const std::string& option = "",
                     int32_t maxmbxsize = 0, int32_t enabled = 1) {
    return domains_.Add(name, 0, 0, maxmbxsize, enabled, 0, option, flags);
  }
  CUser* AddUser(CDomain* domain, const std::string& name, uint32_t flags = 0, int32_t maxmbxsize = 0,
                 int32_t enabled = 1) {
    return domain->get_Users().Add(name, "First", "Last", "secret1", enabled, 0, maxmbxsize, flags);
  }
  CUser* AddAlias(CDomain* domain, const std::string& name, const std::string& members, uint32_t flags = 0) {
    return domain->get_Users().AddAlias(name, members, 1, flags);
  }
  // ResetEnvelope is called again so the envelope is rebuilt from the client now marked
  // authenticated.
  void Authenticate(const std::string& user) {
    client_.authenticated = true;
    client_.auth_user = user;
    ResetEnvelope(client_, envelope_);
  }

  MailStoreFixture fixture_;
  CDomainCollection domains_;
  FakeChecks checks_;
  // env_ is initialised from config(), mail_store() and checks_. These depend on fixture_ and
  // checks_ being declared above it, so the member order must be kept.
  PolicyEnv env_{config(), mail_store(), checks_};
  SmtpClient client_;
  SmtpEnvelope envelope_;
};

}  // namespace fm::test

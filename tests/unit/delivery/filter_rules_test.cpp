#include "delivery/filter_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace fm {
namespace {

using namespace std::literals;

std::vector<std::string> NamesOf(const std::vector<FilterRule>& rules) {
  std::vector<std::string> names;
  for (const FilterRule& rule : rules) names.push_back(rule.name);
  return names;
}

TEST(FilterRulesTest, ReadsEveryField) {
  std::vector<FilterParseError> errors;
  const std::vector<FilterRule> rules = ParseFilterRules(
      "filtername: Big mail from the boss\n"
      "condition: from contains \"boss@example.com\"\n"
      "condition: header \"X-Note\" is \"say \\\"hi\\\" \\\\ \\d\"\n"
      "condition: size >= 2M\n"
      "MATCH: Any\n"
      "enabled: no\n"
      "actiontype: copy\n"
      "actionvalue:  assistant@example.com  \n",
      &errors);
  EXPECT_TRUE(errors.empty());
  ASSERT_EQ(rules.size(), 1u);
  const FilterRule& rule = rules[0];
  EXPECT_EQ(rule.name, "Big mail from the boss");
  EXPECT_TRUE(rule.match_any);
  EXPECT_FALSE(rule.enabled);
  EXPECT_EQ(rule.action, FilterAction::kCopy);
  EXPECT_EQ(rule.value, "assistant@example.com");
  ASSERT_EQ(rule.conditions.size(), 3u);
  EXPECT_EQ(rule.conditions[0].subject, FilterSubject::kHeader);
  EXPECT_EQ(rule.conditions[0].field, "From");
  EXPECT_EQ(rule.conditions[0].op, FilterOperator::kContains);
  EXPECT_EQ(rule.conditions[0].text, "boss@example.com");
  EXPECT_EQ(rule.conditions[1].field, "X-Note");
  EXPECT_EQ(rule.conditions[1].text, "say \"hi\" \\ \\d");  // unknown escapes keep their backslash
  EXPECT_EQ(rule.conditions[2].subject, FilterSubject::kSize);
  EXPECT_EQ(rule.conditions[2].op, FilterOperator::kGreaterOrEqual);
  EXPECT_EQ(rule.conditions[2].bytes, 2u * 1024 * 1024);
  EXPECT_EQ(FilterActionName(FilterAction::kRefuse), "refuse");
  EXPECT_EQ(static_cast<int>(FilterAction::kRefuse), 6);
  EXPECT_EQ(FilterActionName(static_cast<FilterAction>(99)), "");
}

TEST(FilterRulesTest, ParsesRuleSets) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> rules;
    std::vector<std::pair<int, std::string>> errors;  // line and a part of the message
  };
  const std::string good = "filtername: Good\nactiontype: delete\n";
  const Case cases[] = {
      {"empty text", "", {}, {}},
      {"comments, CRLF, case of names, several blank lines",
       "\xEF\xBB\xBF# rules\r\nFilterName: A\r\n  # aside\r\nACTIONTYPE: Delete\r\n\r\n "
       "\t\r\n\r\nfiltername: B\r\n"
       "actiontype: refuse\r\nactionvalue: Not wanted here\r\n",
       {"A", "B"},
       {}},
      {"no conditions and a pass", "filtername: All\nactiontype: pass\n", {"All"}, {}},
      {"a bad rule leaves the others",
       good + "\nfiltername: Bad\nstop: yes\nactiontype: delete\n\n" +
           "filtername: Also good\nactiontype: hold\nactionvalue: boss@example.com\n",
       {"Good", "Also good"},
       {{5, "unknown field \"stop\""}}},
      {"each problem of a rule reported",
       "filtername: Bad\nmatch: some\nenabled: maybe\nno colon here\nactiontype: delete\nactiontype: hold\n",
       {},
       {{2, "match must be all or any"},
        {3, "enabled must be yes or no"},
        {4, "expected \"name: value\""},
        {6, "actiontype is given twice"}}},
      {"no filtername", "\n\ncondition: size > 1\nactiontype: delete\n", {}, {{3, "no filtername"}}},
      {"empty filtername", "filtername:  \nactiontype: delete\n", {}, {{1, "filtername is empty"}}},
      {"no actiontype", "filtername: X\ncondition: size > 1\n", {}, {{1, "no actiontype"}}},
      {"unknown actiontype",
       "filtername: X\nactiontype: discard\n",
       {},
       {{2, "unknown actiontype \"discard\""}}},
      {"forward without a target",
       "filtername: X\nactiontype: forward\n",
       {},
       {{2, "forward needs an actionvalue"}}},
      {"move with an empty target",
       "filtername: X\nactiontype: move\nactionvalue:\n",
       {},
       {{2, "move needs an actionvalue"}}},
      {"refuse spelt otherwise",
       "filtername: X\nActionType: refuse\n",
       {},
       {{2, "exactly as \"actiontype: refuse\""}}},
      {"refuse in capitals", "filtername: X\nactiontype: REFUSE\n", {}, {{2, "exactly as"}}},
      {"unknown subject",
       "filtername: X\ncondition: body contains \"x\"\nactiontype: delete\n",
       {},
       {{2, "condition: unknown subject \"body\""}}},
      {"unknown operator",
       "filtername: X\ncondition: subject has \"x\"\nactiontype: delete\n",
       {},
       {{2, "unknown operator \"has\""}}},
      {"size with a text operator",
       "filtername: X\ncondition: size contains \"1\"\nactiontype: delete\n",
       {},
       {{2, "size takes >, <, >= or <="}}},
      {"text with a size operator",
       "filtername: X\ncondition: subject > \"1\"\nactiontype: delete\n",
       {},
       {{2, "compares sizes only"}}},
      {"value without quotes",
       "filtername: X\ncondition: subject is hello\nactiontype: delete\n",
       {},
       {{2, "must be in quotes"}}},
      {"unclosed quote",
       "filtername: X\ncondition: subject is \"hello\nactiontype: delete\n",
       {},
       {{2, "no closing"}}},
      {"text after the value",
       "filtername: X\ncondition: subject is \"a\" \"b\"\nactiontype: delete\n",
       {},
       {{2, "unexpected text"}}},
      {"no value",
       "filtername: X\ncondition: subject is\nactiontype: delete\n",
       {},
       {{2, "a value must follow"}}},
      {"empty condition",
       "filtername: X\ncondition:\nactiontype: delete\n",
       {},
       {{2, "the condition is empty"}}},
      {"bad size",
       "filtername: X\ncondition: size > 10G\nactiontype: delete\n",
       {},
       {{2, "number of bytes"}}},
      {"size overflows",
       "filtername: X\ncondition: size > 99999999999999999M\nactiontype: delete\n",
       {},
       {{2, "number of bytes"}}},
      {"header without a name",
       "filtername: X\ncondition: header is \"x\"\nactiontype: delete\n",
       {},
       {{2, "header needs a field name"}}},
      {"broken regular expression",
       "filtername: X\ncondition: subject matches \"(\"\nactiontype: delete\n",
       {},
       {{2, "does not compile"}}},
  };
  for (const Case& c : cases) {
    std::vector<FilterParseError> errors;
    const std::vector<FilterRule> rules = ParseFilterRules(c.text, &errors);
    EXPECT_EQ(NamesOf(rules), c.rules) << c.name;
    ASSERT_EQ(errors.size(), c.errors.size()) << c.name << ": " << (errors.empty() ? "" : errors[0].text);
    for (std::size_t i = 0; i < errors.size(); ++i) {
      EXPECT_EQ(errors[i].line, c.errors[i].first) << c.name << ": " << errors[i].text;
      EXPECT_NE(errors[i].text.find(c.errors[i].second), std::string::npos)
          << c.name << ": " << errors[i].text;
    }
  }
}

FilterMessage SampleMessage() {
  FilterMessage message;
  message.header =
      "From: \"The Boss\" <Boss@Example.com>\r\n"
      "To: alice@example.org,\r\n"
      " bob@example.org\r\n"
      "To: carol@example.org\r\n"
      "Cc: team@example.org\r\n"
      "Subject: =?utf-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=\r\n"  // "Grüße aus Köln"
      "X-Spam-Flag: YES\r\n"
      "X-Place: =?iso-8859-1?Q?K=F6ln?=\r\n"
      "\r\n";
  message.sender = "bounces@lists.example.com";
  message.recipients = {"alice@example.org", "bob@example.org"};
  message.size = 150000;
  return message;
}

TEST(FilterRulesTest, EvaluatesConditions) {
  struct Case {
    std::string conditions;  // the condition and match lines of one rule
    bool matches;
  };
  const Case cases[] = {
      {"condition: subject contains \"grüße aus köln\"", true},
      {"condition: subject contains \"=?utf-8?\"", false},
      {"condition: header \"X-Place\" is \"KÖLN\"", false},  // ASCII letters only fold
      {"condition: header \"X-Place\" is \"KöLN\"", true},
      {"condition: from contains \"boss@example.com\"", true},
      {"condition: from startswith \"\\\"the boss\\\"\"", true},
      {"condition: from endswith \"EXAMPLE.COM>\"", true},
      {"condition: from endswith \"example\"", false},
      {"condition: to is \"alice@example.org, bob@example.org\"", true},  // unfolded, blank kept
      {"condition: to is \"carol@example.org\"", true},                   // any To field
      {"condition: to isnot \"carol@example.org\"", false},
      {"condition: to notcontains \"dave\"", true},
      {"condition: cc like \"*@example.org\"", true},
      {"condition: cc like \"team@*.com\"", false},
      {"condition: header \"x-spam-flag\" is \"yes\"", true},
      {"condition: header \"X-Spam-Flag\" is \"no\"", false},
      {"condition: header \"X-Missing\" is \"\"", true},
      {"condition: header \"X-Missing\" notcontains \"x\"", true},
      {"condition: header \"X-Missing\" contains \"x\"", false},
      {"condition: sender endswith \"@LISTS.example.com\"", true},
      {"condition: sender notcontains \"lists\"", false},
      {"condition: recipient is \"bob@example.org\"", true},
      {"condition: recipient is \"carol@example.org\"", false},  // in the header only
      {"condition: recipient notcontains \"carol\"", true},
      {"condition: subject matches \"^GR(Ü|UE)SSE\"", false},
      {"condition: subject matches \"^GR(Ü|UE)ßE\\s\"", true},  // caseless beyond ASCII
      {"condition: from matches \"boss@example\\.com>$\"", true},
      {"condition: size > 100K", true},
      {"condition: size > 150000", false},
      {"condition: size >= 150000", true},
      {"condition: size <= 149999", false},
      {"condition: size < 1m", true},
      {"condition: subject contains \"köln\"\ncondition: size > 1M", false},
      {"condition: subject contains \"köln\"\ncondition: size > 1M\nmatch: any", true},
      {"condition: subject contains \"paris\"\ncondition: size > 1M\nmatch: any", false},
      {"", true},
      {"match: any", true},
  };
  const FilterMessage message = SampleMessage();
  for (const Case& c : cases) {
    std::vector<FilterParseError> errors;
    const std::vector<FilterRule> rules = ParseFilterRules(
        "filtername: R\n" + c.conditions + (c.conditions.empty() ? "" : "\n") + "actiontype: delete\n",
        &errors);
    ASSERT_TRUE(errors.empty()) << c.conditions << ": " << errors[0].text;
    EXPECT_EQ(EvaluateFilterRules(rules, message).action,
              c.matches ? FilterAction::kDelete : FilterAction::kPass)
        << c.conditions;
  }
}

TEST(FilterRulesTest, FirstEnabledMatchingRuleDecides) {
  const std::vector<FilterRule> rules = ParseFilterRules(
      "filtername: Switched off\nenabled: no\nactiontype: delete\n\n"
      "filtername: Not for us\ncondition: subject contains \"paris\"\nactiontype: bounce\n\n"
      "filtername: Boss\ncondition: from contains \"boss\"\nactiontype: forward\nactionvalue: "
      "a@example.org\n\n"
      "filtername: Everything\nactiontype: hold\nactionvalue: boss@example.com\n");
  ASSERT_EQ(rules.size(), 4u);
  const FilterOutcome outcome = EvaluateFilterRules(rules, SampleMessage());
  EXPECT_EQ(outcome.action, FilterAction::kForward);
  EXPECT_EQ(outcome.rule, "Boss");
  EXPECT_EQ(outcome.value, "a@example.org");

  const FilterOutcome none = EvaluateFilterRules({}, SampleMessage());
  EXPECT_EQ(none.action, FilterAction::kPass);
  EXPECT_EQ(none.rule, "");

  FilterMessage bare;  // no header, the null sender, no recipients: all compare as empty
  EXPECT_EQ(EvaluateFilterRules(ParseFilterRules("filtername: E\ncondition: sender is \"\"\n"
                                                 "condition: recipient is \"\"\ncondition: subject is \"\"\n"
                                                 "actiontype: hold\nactionvalue: boss@example.com\n"),
                                bare)
                .rule,
            "E");
}

TEST(FilterRulesTest, HostileInputStaysBounded) {
  // A pattern that backtracks exponentially on a long run of "a" not followed by the end.
  const std::vector<FilterRule> hostile =
      ParseFilterRules("filtername: H\ncondition: subject matches \"^(a+)+$\"\nactiontype: delete\n");
  ASSERT_EQ(hostile.size(), 1u);
  FilterMessage message;
  const std::string header = "Subject: " + std::string(30000, 'a') + "!\r\n\r\n";
  message.header = header;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(EvaluateFilterRules(hostile, message).action, FilterAction::kPass);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

  // Ten thousand rules against a 2 MB header full of NULs and repeated fields: the last rule decides.
  std::string many;
  for (int i = 0; i < 10000; ++i)
    many += "filtername: R" + std::to_string(i) + "\ncondition: to contains \"nobody" + std::to_string(i) +
            "\"\nactiontype: delete\n\n";
  many += "filtername: Last\ncondition: header \"X-Big\" startswith \"x\"\nactiontype: hold\nactionvalue: boss@example.com\n";
  const std::vector<FilterRule> rules = ParseFilterRules(many);
  ASSERT_EQ(rules.size(), 10001u);
  std::string big;
  while (big.size() < 2000000) big += "To: someone\0else@example.org\r\nX-Big: x\0y\r\n"s;
  big += "\r\n";
  message.header = big;
  EXPECT_EQ(EvaluateFilterRules(rules, message).rule, "Last");
}

}  // namespace
}  // namespace fm

#include "antispam/spam_verdict.h"

#include <gtest/gtest.h>

#include <string>

namespace fm {
namespace {

// One row of the verdict table. An empty level means no check at all. The rule and keyword lists
// are CRLF-separated lines, with rules written as pattern:score. An empty description_part always
// passes, because find of an empty string returns zero.
struct Case {
  std::string name;
  std::string level;
  std::string extra_header;
  std::string body;
  std::string low_rules;
  std::string high_rules;
  std::string domain_keywords;
  std::string user_keywords;
  bool checked, spam;
  std::string description_part;
};

TEST(SpamVerdict, LevelsNotesAndRules) {
  // The body holds three links. In the spf-pass case the {$fn_httplink}:2 rule is expected to show
  // a score of 6, which is 2 for each link. The description is expected to name the last link.
  const std::string links = "<body>http://a.test http://b.test http://c.test</body>";
  // The low-level rows fix the boundary: a rule score of 5 marks spam and a score of 3 does not.
  // Upper-case CASINO still hits {$fn_body:casino}, and a friend:-200 rule outweighs an RBL
  // listing.
  const Case cases[] = {
      {"off", "", "", "casino", "casino:9", "", "", "", false, false, ""},
      {"low casino", "yes", "", "CASINO", "{$fn_body:casino}:5", "", "", "", true, true,
       "SPAM-RULES: {$fn_body:casino}/5; "},
      {"low below threshold", "yes", "", "casino", "{$fn_body:casino}:3", "", "", "", true, false, ""},
      {"exclusive", "exclusive", "", "", "", "", "", "", true, true,
       "User exclusive anti-spam - Sender is not in contacts and trusted users; "},
      {"spf fail", "yes", "X-FMS-AntiSpam: spf=fail\r\n", "", "", "", "", "", true, true, "SPF is fail; "},
      {"spf softfail", "high", "X-FMS-AntiSpam: spf=softfail\r\n", "", "", "", "", "", true, true, "SPF is fail; "},
      {"rbl listed", "yes", "X-FMS-RBLS-Status: listed\r\n", "", "", "", "", "", true, true, "list on RBLS; "},
      {"whitelist beats rbl", "yes", "X-FMS-RBLS-Status: listed\r\n", "friend", "friend:-200\r\ncasino:9", "", "",
       "", true, false, ""},
      {"low spf pass ignores all but links", "yes", "X-FMS-AntiSpam: spf=pass\r\n", "casino " + links,
       "{$fn_body:casino}:9\r\n{$fn_httplink}:2", "", "", "", true, true, "{$fn_httplink}/6;  - http://c.test"},
      {"low spf pass no links", "yes", "X-FMS-AntiSpam: spf=pass\r\n", "casino", "{$fn_body:casino}:9", "", "",
       "", true, false, ""},
      {"high without spf", "high", "", "clean", "", "casino:1", "", "", true, true, "SPF/MX/A is not passed; "},
      {"high with trust", "high", "X-FMS-AntiSpam: rcpt=a; trust=safelist;\r\n", "clean", "", "casino:1", "", "",
       true, false, ""},
      {"high with mxa", "high", "X-FMS-AntiSpam: mxa=true\r\n", "clean", "", "", "", "", true, false, ""},
      {"definite spam", "yes", "", "jackpot", "jackpot:200", "", "", "", true, true, "jackpot/200; "},
      {"domain keyword", "yes", "", "buy viagra", "", "", "nothing\r\n{$fn_bodyw:viagra}", "", true, true,
       "domain-spamkeywords: {$fn_bodyw:viagra};"},
      {"user keyword", "yes", "", "buy viagra", "", "", "", "viagra", true, true, "user-spamkeywords: viagra;"},
  };
  for (const Case& c : cases) {
    const std::string header = "From: a@b.test\r\nTo: bob@local.test\r\nSubject: s\r\n" + c.extra_header;
    const SpamMessage message = ReadSpamMessage(header + "\r\n" + c.body);
    SpamRuleContext context;
    context.recipient = "bob@local.test";
    const SpamVerdictInput input{c.level, c.low_rules, c.high_rules, 5, 5, c.domain_keywords, c.user_keywords};
    const SpamVerdictResult result = SpamVerdict(input, message, context);
    EXPECT_EQ(result.checked, c.checked) << c.name;
    EXPECT_EQ(result.spam, c.spam) << c.name;
    if (c.checked) {
      // Every checked message carries this prefix, whether or not it was judged spam.
      EXPECT_TRUE(result.description.starts_with("SPAM-RULES: ")) << c.name;
    }
    EXPECT_NE(result.description.find(c.description_part), std::string::npos) << c.name << ": " << result.description;
  }
}

// Keywords are CRLF-separated. word999x is the thousandth entry and still matches, while word5000x
// lies past the first thousand and is ignored.
TEST(SpamVerdict, TenThousandKeywordsReadOnlyTheFirstThousand) {
  std::string keywords;
  for (int i = 0; i < 10000; ++i) keywords += "word" + std::to_string(i) + "x\r\n";
  const SpamMessage late = ReadSpamMessage("Subject: s\r\n\r\nword5000x");
  const SpamMessage early = ReadSpamMessage("Subject: s\r\n\r\nword999x");
  SpamRuleContext context;
  const SpamVerdictInput input{"yes", "", "", 5, 5, "", keywords};
  EXPECT_FALSE(SpamVerdict(input, late, context).spam);
  EXPECT_TRUE(SpamVerdict(input, early, context).spam);
}

}  // namespace
}  // namespace fm

/*
 * Tests how spam rule lines are parsed and scored against a message read by ReadSpamMessage.
 * ParseSpamRule splits a line into its function text and its score. EvaluateSpamRule matches the
 * rule against the message and context and sets score to this rule's contribution. It stops early
 * once the running total plus that contribution reaches the threshold. Rule files are kept between
 * calls and read again when they change, within a scan time limit taken from the context.
 */
#include "antispam/spam_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "core/pattern_match.h"

namespace fm {
namespace {

SpamMessage Message(std::string header, std::string body) {
  // The header already ends with CRLF, so the added one makes the blank line before the body.
  return ReadSpamMessage(header + "\r\n" + body);
}

const std::string kHeader =
    "From: Ann <ann@example.org>\r\nTo: bob@local.test\r\nSubject: Hello there\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n";

// The text after the last colon becomes the score when it is a number and the colon is not inside
// braces. Otherwise the whole line is the function, with score 1. Surrounding spaces, a CR and a
// plus sign are allowed.
TEST(SpamRules, ParseTakesTheScoreAfterTheLastColonWithoutBrace) {
  struct Case {
    std::string line, function;
    int score;
  };
  const Case cases[] = {
      {"{$fn_httplink}:5", "{$fn_httplink}", 5},
      {"{$fn_body:casino}:3", "{$fn_body:casino}", 3},
      {"{$fn_body:casino}", "{$fn_body:casino}", 1},
      {"cheap pills:-200", "cheap pills", -200},
      {"free money", "free money", 1},
      {"http://x.test/a", "http://x.test/a", 1},  // no number after the colon
      {"  {$fn_bcc}:+2 \r", "{$fn_bcc}", 2},
      {"", "", 1},
  };
  for (const Case& c : cases) {
    const SpamRule rule = ParseSpamRule(c.line);
    EXPECT_EQ(rule.function, c.function) << c.line;
    EXPECT_EQ(rule.score, c.score) << c.line;
  }
}

struct RuleCase {
  std::string rule;
  std::string header;
  std::string body;
  bool match;
  int score;
};

// Each case gets a fresh context and a threshold of 1000, so no rule stops early. The score is
// checked only on a match.
void RunCases(const std::vector<RuleCase>& cases) {
  for (const RuleCase& c : cases) {
    SpamRuleContext context;
    context.recipient = "bob@local.test";
    context.trusted_domains = {"trusted.test"};
    int score = 0;
    const SpamMessage message = Message(c.header, c.body);
    EXPECT_EQ(EvaluateSpamRule(ParseSpamRule(c.rule), message, context, score, 0, 1000), c.match) << c.rule;
    if (c.match) {
      EXPECT_EQ(score, c.score) << c.rule;
    }
  }
}

// Text matching ignores case, and the w forms need whole words, so win misses winner. subjectbody
// treats the subject and body as one text, so "there visit" runs from one into the other.
// Expressions also ignore case, and unknown or unbalanced functions are searched as plain text.
TEST(SpamRules, TextFunctions) {
  RunCases({
      {"{$fn_body:casino}:3", kHeader, "Visit our CASINO today", true, 3},
      {"{$fn_body:casino}:3", kHeader, "nothing here", false, 0},
      {"{$fn_bodyw:win}:2", kHeader, "you are a winner", false, 0},
      {"{$fn_bodyw:win}:2", kHeader, "you win!", true, 2},
      {"{$fn_subject:hello}", kHeader, "x", true, 1},
      {"{$fn_subjectw:hell}", kHeader, "x", false, 0},
      {"{$fn_headers:example.org}", kHeader, "x", true, 1},
      {"{$fn_headersw:example}", kHeader, "x", true, 1},
      {"{$fn_subjectbody:there visit}", kHeader, "visit", true, 1},
      {"{$fn_subjectbodyw:there}", kHeader, "visit", true, 1},
      {"{$fn_regbody:c[a4]sino}:4", kHeader, "c4sino night", true, 4},
      {"{$fn_regsubject:^hel+o}", kHeader, "x", true, 1},
      {"{$fn_regheaders:^To: bob@}", kHeader, "x", false, 0},  // no multiline mode
      {"{$fn_regsubjectbody:there v}", kHeader, "visit", true, 1},
      {"{$fn_regbody:([}", kHeader, "anything", false, 0},  // broken expression
      {"free money:4", kHeader, "get FREE MONEY now", true, 4},
      {"hello", kHeader, "body", true, 1},  // plain text searches the subject too
      {"{$fn_unknown:x}", kHeader, "has {$fn_unknown:x} literally", true, 1},
      {"{$fn_body:casino", kHeader, "{$fn_body:casino here", true, 1},  // unbalanced: text
  });
}

TEST(SpamRules, StructureFunctions) {
  const std::string multipart =
      "From: a@b.test\r\nTo: bob@local.test\r\nSubject: s\r\n"
      "Content-Type: multipart/mixed; boundary=\"xx\"\r\n";
  const std::string with_image =
      "--xx\r\nContent-Type: text/plain\r\n\r\n  \r\n--xx\r\nContent-Type: image/jpeg; name=\"pic.JPG\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nAAAA\r\n--xx--\r\n";
  // hasatt matches attachment names by pattern without case; here the text part of the message
  // holds only spaces. badheader matches when From, To (or CC) or Subject is missing, or when From
  // has no address. bcc matches when the recipient is in no To line, unless X-Originating-List
  // names that address. rcharset matches a charset the pattern does not.
  RunCases({
      {"{$fn_hasatt:*.jpg,*.gif}:2", multipart, with_image, true, 2},
      {"{$fn_hasatt:*.exe}", multipart, with_image, false, 0},
      {"{$fn_attnullbody:*.jpg}:5", multipart, with_image, true, 5},
      {"{$fn_badcrlf}", "From: a@b\nTo: b@c\r\nSubject: s\r\n", "x", true, 1},
      {"{$fn_badcrlf}", kHeader, "x", false, 0},
      {"{$fn_badheader}", "To: b@c\r\nSubject: s\r\n", "x", true, 1},
      {"{$fn_badheader}", "From: a@b\r\nSubject: s\r\n", "x", true, 1},
      {"{$fn_badheader}", "From: a@b\r\nTo: b@c\r\n", "x", true, 1},
      {"{$fn_badheader}", "From: a@b\r\nCC: c@d\r\nSubject: s\r\n", "x", false, 0},
      {"{$fn_badheader}", "From: nobody\r\nTo: b@c\r\nSubject: s\r\n", "x", true, 1},
      {"{$fn_badheader}", kHeader, "x", false, 0},
      {"{$fn_nomime}", kHeader + "X-UUConvertor: 1\r\n", "x", true, 1},
      {"{$fn_nomime}", kHeader, "x", false, 0},
      {"{$fn_bcc}", kHeader, "x", false, 0},
      {"{$fn_bcc}", "From: a@b\r\nTo: other@local.test\r\nSubject: s\r\n", "x", true, 1},
      {"{$fn_bcc}", "From: a@b\r\nTo: list@l.test\r\nX-Originating-List: <list@l.test>\r\n", "x", false, 0},
      {"{$fn_charset:utf-8}", kHeader, "x", true, 1},
      {"{$fn_charset:iso-*}", kHeader, "x", false, 0},
      {"{$fn_rcharset:iso-*}", kHeader, "x", true, 1},
      {"{$fn_emaillink}", kHeader, "mail <a href=\"mailto:x@y.test?Subject=buy\">", true, 1},
      {"{$fn_emaillink}", kHeader, "mail x@y.test ?subject", false, 0},
  });
}

TEST(SpamRules, LinksCountUntrustedHostsAndStopAtTheThreshold) {
  const std::string body =
      "<html><body><a href=\"http://spam.test/a\">x</a> https://www.trusted.test/b "
      "www.other.test, http://mail.trusted.test:8080/x HTTP://third.test</body></html>";
  SpamRuleContext context;
  context.trusted_domains = {"trusted.test"};
  const SpamMessage message = Message("Content-Type: text/html\r\n", body);
  int score = 0;
  ASSERT_TRUE(EvaluateSpamRule(ParseSpamRule("{$fn_httplink}:2"), message, context, score, 0, 1000));
  EXPECT_EQ(score, 6);  // spam.test, www.other.test, third.test
  EXPECT_EQ(context.last_link, "http://third.test");
  // Early stop: with a running total of 3 and a threshold of 5, one hit is enough.
  ASSERT_TRUE(EvaluateSpamRule(ParseSpamRule("{$fn_httplink}:2"), message, context, score, 3, 5));
  // The score is replaced, not added to. Here 3 + 2 reaches the threshold of 5 after the first
  // hit.
  EXPECT_EQ(score, 2);
}

TEST(SpamRules, RuleFilesCountMatchingLines) {
  const std::string path = ::testing::TempDir() + "spam_words.txt";
  {
    std::ofstream file(path);
    // Spaces, angle brackets and the trailing comma do not take part in matching, and the empty
    // line is skipped. So casino, pills and lottery hit, giving 3 × 2 = 6.
    file << "casino\r\n<pills>\r\n\r\n  lottery, \r\nabsent\r\n";
  }
  const std::string regex_path = ::testing::TempDir() + "spam_regex.txt";
  {
    std::ofstream file(regex_path);
    // The broken ([ line is skipped, so c.sino and lott[e]ry give 2 × 5 = 10.
    file << "c.sino\r\nlott[e]ry\r\n([\r\n";
  }
  const SpamMessage message = Message(kHeader, "casino pills and a lottery");
  struct Case {
    std::string rule;
    int total, threshold;
    bool match;
    int score;
  };
  const Case cases[] = {
      {"{$fn_fbody:" + path + "}:2", 0, 1000, true, 6},
      {"{$fn_fbody:" + path + "}:2", 0, 3, true, 4},  // stops at the second hit
      {"{$fn_fbodyw:" + path + "}:1", 0, 1000, true, 3},
      {"{$fn_fsubject:" + path + "}:1", 0, 1000, false, 0},
      {"{$fn_fregbody:" + regex_path + "}:5", 0, 1000, true, 10},
      {"{$fn_fbody:/nonexistent/file}:5", 0, 1000, false, 0},
  };
  // With threshold 3, the scan stops once 2 + 2 = 4 reaches it, so the score is 4. A missing file
  // gives no match and a score of 0.
  for (const Case& c : cases) {
    SpamRuleContext context;
    int score = 0;
    EXPECT_EQ(EvaluateSpamRule(ParseSpamRule(c.rule), message, context, score, c.total, c.threshold), c.match)
        << c.rule;
    EXPECT_EQ(score, c.score) << c.rule;
  }
  std::remove(path.c_str());
  std::remove(regex_path.c_str());
}

// Word files take a faster path for plain lines; it must answer as the shared matcher does.
TEST(SpamRules, WordFileLinesMatchAsTheSharedMatcher) {
  const std::string folder = ::testing::TempDir();
  const std::string bodies[] = {"Win a CASINO night! 0day deals, e-mail me: win-win", "winner takes all", "",
                                "x{$w:casino}y", "caf\xc3\xa9 Ca*No? win"};
  const std::string lines[] = {"casino", "CASINO", "win",    "Win!",   "0day",  "day",    "ca*no", "c?sino",
                               "*win*",  "win*",   "e-mail", "{$w:win}", "ca*No?", "caf\xc3\xa9", "ALL", "s a"};
  for (const std::string& body : bodies) {
    const SpamMessage message = Message(kHeader, body);
    for (std::size_t i = 0; i < std::size(lines); ++i) {
      const std::string& line = lines[i];
      // A file per line: a rewrite within one clock tick and of the same size would look unchanged.
      const std::string path = folder + "spam_words_each" + std::to_string(i) + ".txt";
      std::ofstream(path) << line << "\r\n";
      for (const bool word : {false, true}) {
        SpamRuleContext context;
        int score = 0;
        const bool hit = EvaluateSpamRule(ParseSpamRule("{$fn_fbody" + std::string(word ? "w" : "") + ":" + path + "}"),
                                          message, context, score, 0, 1000);
        // The word form must agree with the shared matcher given the line wrapped in {$w:...}. The
        // plain form must agree with the matcher given the line as it stands, wildcards and
        // directives included.
        EXPECT_EQ(hit, MatchContains(word ? "{$w:" + line + "}" : line, message.body))
            << (word ? "word " : "") << line << " in " << body;
      }
      std::remove(path.c_str());
    }
  }
}

// A scan that outlives its limit ends with no match, however many lines matched so far.
TEST(SpamRules, FileScanOverItsTimeLimitDoesNotMatch) {
  const std::string path = ::testing::TempDir() + "spam_words_long.txt";
  {
    std::ofstream file(path);
    for (int i = 0; i < 100; ++i) file << "casino\r\n";
  }
  const SpamMessage message = Message(kHeader, "casino");
  // With a limit of 60000 ms, the hundred matching lines give a match. A limit of -1 counts as
  // already passed, so the same scan gives none.
  for (const int limit : {60000, -1}) {
    SpamRuleContext context;
    context.file_scan_limit_ms = limit;
    int score = 0;
    EXPECT_EQ(EvaluateSpamRule(ParseSpamRule("{$fn_fbody:" + path + "}"), message, context, score, 0, 1000),
              limit > 0)
        << limit;
  }
  std::remove(path.c_str());
}

// Rule files are kept between messages; a changed file is read again at its next check,
// at once with no interval between checks, else once the interval has passed.
TEST(SpamRules, ChangedRuleFilesAreReadAgain) {
  const std::string path = ::testing::TempDir() + "spam_words_changing.txt";
  const SpamMessage message = Message(kHeader, "casino pills and a lottery");
  // Each sleep lets the interval pass before the next check. The second write changes the size, so
  // the change shows even within one clock tick. fbodyw finds casino and pills, fregbody also
  // finds lottery through l.ttery, and after the file is removed fbody scores 0.
  for (const int recheck_ms : {0, 50}) {
    auto hits = [&](const std::string& function) {
      SpamRuleContext context;
      context.file_recheck_ms = recheck_ms;
      int score = 0;
      EvaluateSpamRule(ParseSpamRule("{$fn_" + function + ":" + path + "}:1"), message, context, score, 0, 1000);
      return score;
    };
    std::ofstream(path) << "casino\r\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * recheck_ms));
    EXPECT_EQ(hits("fbody"), 1) << recheck_ms;
    EXPECT_EQ(hits("fregbody"), 1) << recheck_ms;
    std::ofstream(path) << "casino\r\npills\r\nl.ttery\r\n";  // another size
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * recheck_ms));
    EXPECT_EQ(hits("fbodyw"), 2) << recheck_ms;
    EXPECT_EQ(hits("fregbody"), 3) << recheck_ms;
    std::remove(path.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * recheck_ms));
    EXPECT_EQ(hits("fbody"), 0) << recheck_ms;
  }
}

TEST(SpamRules, TrustedDomainsTakeTheSenderDomainAndItsParent) {
  const std::string header =
      "X-Originating-Sender: <a@mail.shop.example.test>\r\nFrom: b@news.com.test\r\n";
  // {$sender_domain} yields the X-Originating-Sender domain and its parent, then the From domain;
  // com.test is not added.
  const std::vector<std::string> domains = TrustedLinkDomains("{$sender_domain}\r\nbank.test\r\n", header);
  const std::vector<std::string> want = {"mail.shop.example.test", "shop.example.test", "news.com.test",
                                         "bank.test"};
  EXPECT_EQ(domains, want);
  // A host is trusted when it equals a listed domain or ends in a dot followed by one, ignoring
  // case.
  EXPECT_TRUE(IsTrustedHost("WWW.Bank.Test", domains));
  EXPECT_TRUE(IsTrustedHost("bank.test", domains));
  EXPECT_FALSE(IsTrustedHost("evilbank.test", domains));
  EXPECT_FALSE(IsTrustedHost("com.test", domains));
}

// A 100000-character subject and a 200000-character body, with threshold 5, give no match for
// either rule.
TEST(SpamRules, LongInputStaysBounded) {
  std::string subject(100000, 'x');
  const SpamMessage message = Message("Subject: " + subject + "\r\nTo: a@b\r\n", std::string(200000, 'y'));
  SpamRuleContext context;
  int score = 0;
  EXPECT_FALSE(EvaluateSpamRule(ParseSpamRule("{$fn_subjectbodyw:zzz}"), message, context, score, 0, 5));
  EXPECT_FALSE(EvaluateSpamRule(ParseSpamRule("{$fn_httplink}:5"), message, context, score, 0, 5));
}

}  // namespace
}  // namespace fm

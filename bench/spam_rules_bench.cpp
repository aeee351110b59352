// The scoring of one message for one recipient at delivery: the message split into the
// parts the rules read, then the verdict. Two messages: what the local-delivery benchmark
// sends (smtp-source's 4 KB of filler without a Subject) and a 7 KB HTML newsletter with
// 120 links. Two rule sets: the built-in low-level rules, and every rule function
// (including all word-file and expression-file forms over a 200-word and a 20-expression
// file) with 20 domain and 20 user keyword lines, under an unreachable threshold so that
// every rule runs to its end, as bench/local_delivery.sh's ours+antispam run sets it up.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "antispam/spam_rules.h"
#include "antispam/spam_verdict.h"
#include "core/config.h"

namespace {

// One folder per process id, so two runs at once do not share files; main removes it after every
// benchmark has run.
const std::filesystem::path kFolder =
    std::filesystem::temp_directory_path() / ("ferrymail-spam-bench-" + std::to_string(::getpid()));

std::string FillerMessage() {
  std::string text =
      "From: <sender@outside.example>\r\nTo: <u0@example.test>\r\n"
      "Date: Sun, 13 Dec 2026 19:33:01 +0000 (UTC)\r\n"
      "Message-Id: <6ad9.0003.0000@client.outside.example>\r\n\r\n";
  for (int line = 1; text.size() < 4096; ++line) text += std::to_string(line) + std::string(77, 'X') + "\r\n";
  return text;
}

std::string Newsletter() {
  std::string text =
      "From: \"Deals\" <news@shop.example>\r\nTo: u0@example.test\r\nSubject: Your weekly offers are here\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><h1>This week</h1>\r\n";
  // Link hosts cycle through i modulo 120 while every id is unique; paragraphs stop once the text
  // reaches 7 KB, and the closing tags come after that.
  for (int i = 0; text.size() < 7 * 1024; ++i)
    text += "<p><a href=\"https://track" + std::to_string(i % 120) +
            ".shop.example/c?id=" + std::to_string(i) + "\">Item " + std::to_string(i) +
            "</a> now at a better price, while stocks last.</p>\r\n";
  return text + "</body></html>\r\n";
}

// The file-form rules name the words and expressions files by path, so Setup must have written
// them first; Score calls TheSetup before this.
std::string EveryRule() {
  const std::string words = (kFolder / "words.txt").string();
  const std::string expressions = (kFolder / "expressions.txt").string();
  // One rule per line as rule:score, each scoring 1, separated by CRLF.
  std::string rules =
      "{$fn_httplink}:1\r\n{$fn_emaillink}:1\r\n{$fn_badcrlf}:1\r\n{$fn_badheader}:1\r\n{$fn_nomime}:1\r\n"
      "{$fn_bcc}:1\r\n{$fn_hasatt:*.exe,*.scr,*.pif}:1\r\n{$fn_attnullbody:*.jpg,*.gif,*.pdf,*.png}:1\r\n"
      "{$fn_charset:gb2312}:1\r\n{$fn_rcharset:utf-8}:1\r\n{$fn_body:casino}:1\r\n{$fn_subject:lottery}:1\r\n"
      "{$fn_headers:X-Bulk}:1\r\n{$fn_subjectbody:winner}:1\r\n{$fn_bodyw:viagra}:1\r\n{$fn_subjectw:free}:"
      "1\r\n"
      "{$fn_headersw:spammer}:1\r\n{$fn_subjectbodyw:prize}:1\r\n{$fn_regbody:c[a@]s[i1]no}:1\r\n"
      "{$fn_regheaders:^X-Bulk:}:1\r\n{$fn_regsubject:\\bfree\\s+money\\b}:1\r\n"
      "{$fn_regsubjectbody:v[i1]agra}:1\r\ncheap meds online:1\r\n";
  for (const char* form :
       {"fbody", "fsubject", "fheaders", "fsubjectbody", "fbodyw", "fsubjectw", "fheadersw", "fsubjectbodyw"})
    rules += "{$fn_" + std::string(form) + ":" + words + "}:1\r\n";
  for (const char* form : {"fregbody", "fregheaders", "fregsubject", "fregsubjectbody"})
    rules += "{$fn_" + std::string(form) + ":" + expressions + "}:1\r\n";
  return rules;
}

// Twenty lines of one phrase form; Score passes the same text for both keyword lists.
std::string Keywords() {
  std::string lines;
  for (int i = 0; i < 20; ++i) lines += "{$fn_subjectbody:offer number " + std::to_string(i) + "}\r\n";
  return lines;
}

struct Setup {
  Setup() {
    std::filesystem::create_directories(kFolder);
    // A fixed seed gives the same 200 words on every run; each word has 5 to 10 lowercase letters.
    std::mt19937 random(7);
    std::ofstream words(kFolder / "words.txt");
    for (int i = 0; i < 200; ++i) {
      std::string word(5 + random() % 6, 'a');
      for (char& c : word) c = static_cast<char>('a' + random() % 26);
      words << word << "\r\n";
    }
    std::ofstream expressions(kFolder / "expressions.txt");
    // Each line alternates two patterns, both suffixed with the line number, so no two lines are
    // equal.
    for (int i = 0; i < 20; ++i) expressions << "c[a@]s[i1]no" << i << "\\b|fr[e3]{2}\\s+gift" << i << "\r\n";
  }
  // A member initializer runs before the constructor body; Score reads the low-level rules and
  // trusted domains from it.
  fm::CConfig config{kFolder.string(), fm::CConfig::LoadMode::kLoadOnly};
};

// Built on the first call and shared by all four benchmarks, so the files are written once.
Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void Score(benchmark::State& state, const std::string& message, bool every_rule) {
  Setup& setup = TheSetup();
  // Rules, keywords and input are built once outside the loop, so only parsing, the trusted-domain
  // list and the verdict are timed.
  const std::string rules = every_rule ? EveryRule() : setup.config.GetString("_avs_lowrules");
  const std::string keywords = every_rule ? Keywords() : std::string();
  // The every-rule case raises the fourth value from 5 to 1,000,000.
  const fm::SpamVerdictInput input{"yes", rules, "", every_rule ? 1000000 : 5, 5, keywords, keywords};
  const std::string trusted = setup.config.GetString("_avs_trusteddomain");
  for (auto _ : state) {
    const fm::SpamMessage parsed = fm::ReadSpamMessage(message);
    fm::SpamRuleContext context;
    context.recipient = "u0@example.test";
    context.program_folder = kFolder.string();
    // Derived from the parsed header in each iteration, so its cost counts against the message
    // being scored.
    context.trusted_domains = fm::TrustedLinkDomains(trusted, parsed.header);
    benchmark::DoNotOptimize(fm::SpamVerdict(input, parsed, context));
  }
}

// The message is built once per benchmark, before timing starts, and Score keeps it by reference.
void BM_FillerDefaultRules(benchmark::State& state) { Score(state, FillerMessage(), false); }
void BM_FillerEveryRule(benchmark::State& state) { Score(state, FillerMessage(), true); }
void BM_NewsletterDefaultRules(benchmark::State& state) { Score(state, Newsletter(), false); }
void BM_NewsletterEveryRule(benchmark::State& state) { Score(state, Newsletter(), true); }
BENCHMARK(BM_FillerDefaultRules)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FillerEveryRule)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewsletterDefaultRules)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewsletterEveryRule)->Unit(benchmark::kMicrosecond);

}  // namespace

// A hand-written main instead of BENCHMARK_MAIN so the folder is removed once all benchmarks are
// done.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove_all(kFolder);
  return 0;
}

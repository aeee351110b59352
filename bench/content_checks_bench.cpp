// The end-of-data checks read the whole message: a 10 MB message with a zip attachment
// and 1,000 links (to 1,000 domains) is listed for attachments, its archive is opened, and its text runs
// through the word, number and URI tests (the URI answers come from a resolver that
// answers "no such name" at once, so DNS time is left out). The size gates are raised so
// that every test runs on the 10 MB message.

#include <benchmark/benchmark.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "antispam/attachment_check.h"
#include "antispam/content_check.h"
#include "core/config.h"
#include "core/event_log.h"
#include "mime/mime_codecs.h"

namespace {

const std::filesystem::path kFolder =
    std::filesystem::temp_directory_path() / ("ferrymail-content-bench-" + std::to_string(::getpid()));

std::string ZipOf(std::size_t bytes) {
  const std::string path = (kFolder / "a.zip").string();
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  static std::string payload;
  payload.resize(bytes);
  std::uint32_t state = 12345;  // incompressible, so the archive keeps its size
  for (char& c : payload) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
  zip_file_add(archive, "report.pdf", zip_source_buffer(archive, payload.data(), payload.size(), 0), 0);
  zip_file_add(archive, "notes.txt", zip_source_buffer(archive, "hi", 2, 0), 0);
  zip_close(archive);
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

const std::string& Message() {
  static const std::string message = [] {
    std::filesystem::create_directories(kFolder);
    // The same message as bench/content_accept.sh sends: ISO-8859-1 text (converted to
    // UTF-8 for the word lists) with links to 1,000 different domains.
    std::string text =
        "From: a@x.test\r\nTo: b@local.test\r\nSubject: quarterly figures\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
        "Content-Type: text/plain; charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    for (int i = 0; i < 1000; ++i)
      text += "Siehe http://www.site" + std::to_string(i) + ".test/angebot?id=" + std::to_string(i) +
              " f\xFCr Einzelheiten.\r\n";
    while (text.size() < 4 * 1024 * 1024)
      text += "Eine gew\xF6hnliche Zeile des Berichts, in der nichts zu finden ist.\r\n";
    text += "--b\r\nContent-Type: application/zip; name=\"report.zip\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    text += fm::EncodeBase64(ZipOf(4 * 1024 * 1024 + 512 * 1024));
    text += "\r\n--b--\r\n";
    return text;
  }();
  return message;
}

struct Setup {
  Setup() {
    config.SetInt("avd/safesize", 20480, false);
    config.SetInt("avs/safesize", 20480, false);
    config.SetString("_surbl_servers", "uri.test", false);
    config.SetString("_avs_subject_words", "*lottery*\r\n{$r:\\bfree\\s+money\\b}", false);
    config.SetString("_avs_body_words", "*cheap pills*\r\n{$r:v[i1]agra}", false);
    config.SetString("_avs_number_bl", "+1 555 010 9999", false);
  }
  fm::CConfig config{kFolder.string(), fm::CConfig::LoadMode::kLoadOnly};
  fm::CEventLog log{config};
  std::vector<std::string> recipients{"b@local.test"};
  fm::CContentCheck content{config, log, {},
                            [](std::string_view, std::string_view) {
                              fm::platform::DnsAnswer answer;
                              answer.status = fm::platform::kDnsNameError;
                              return answer;
                            }};
};

void BM_AttachmentCheck10MB(benchmark::State& state) {
  const std::string& message = Message();
  Setup setup;
  for (auto _ : state) benchmark::DoNotOptimize(fm::FindBlockedAttachment(setup.config, message, message.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
  state.counters["message_MiB"] = static_cast<double>(message.size()) / 1048576.0;
}
BENCHMARK(BM_AttachmentCheck10MB)->Unit(benchmark::kMillisecond);

// With the default gates a 10 MB message gets only the attachment-name listing.
void BM_AttachmentNamesDefaultGates10MB(benchmark::State& state) {
  const std::string& message = Message();
  fm::CConfig config{kFolder.string(), fm::CConfig::LoadMode::kLoadOnly};
  for (auto _ : state) benchmark::DoNotOptimize(fm::FindBlockedAttachment(config, message, message.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_AttachmentNamesDefaultGates10MB)->Unit(benchmark::kMillisecond);

void BM_ContentCheck10MB(benchmark::State& state) {
  const std::string& message = Message();
  Setup setup;
  for (auto _ : state)
    benchmark::DoNotOptimize(setup.content.Check({message, message.size(), "192.0.2.1", "a@x.test", &setup.recipients}));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_ContentCheck10MB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove_all(kFolder);
  return 0;
}

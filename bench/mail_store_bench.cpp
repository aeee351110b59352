// The mailbox folder operations every delivery and IMAP4 session stands on: appending a
// message (durably), opening a big folder from its index and from a cold listing, sorting
// its views and updating flags. The folder lives under FERRYMAIL_BENCH_DIR (default: the
// system temporary folder), which should be on the disk the server would use.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "platform/file_util.h"
#include "store/mail.h"
#include "store/mail_collection.h"
#include "store/mail_flags.h"
#include "store/mail_index.h"
#include "store/mail_store.h"
#include "store/mbx_status.h"
#include "store/password_cipher.h"
#include "store/store.h"

namespace {

constexpr int kBigFolder = 100000;

std::filesystem::path BenchRoot() {
  const char* dir = std::getenv("FERRYMAIL_BENCH_DIR");
  return std::filesystem::path(dir != nullptr ? dir : std::filesystem::temp_directory_path().string()) /
         ("ferrymail-store-bench-" + std::to_string(::getpid()));
}

std::string Message(int n, std::size_t body_bytes) {
  std::string text = "From: \"Sender " + std::to_string(n % 97) + "\" <s" + std::to_string(n % 97) +
                     "@example.com>\r\nTo: rcpt@example.net\r\nSubject: message number " + std::to_string((n * 7919) % 100000) +
                     "\r\nDate: Mon, 7 Dec 2026 01:37:22 +0000\r\n\r\n";
  text.append(body_bytes, 'x');
  return text;
}

// A program folder with a store, settings and one folder with its status record.
struct Setup {
  std::filesystem::path root = BenchRoot();
  std::unique_ptr<fm::CStore> store;
  std::unique_ptr<fm::CConfig> config;
  std::unique_ptr<fm::CMailStore> mail;

  Setup() {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "temp");
    store = std::make_unique<fm::CStore>(root.string(), (root / "data").string(),
                                         fm::PasswordCipher("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"));
    config = std::make_unique<fm::CConfig>(root.string(), fm::CConfig::LoadMode::kLoadOnly);
    mail = std::make_unique<fm::CMailStore>(*store, *config, nullptr);
  }
  ~Setup() {
    mail.reset();
    std::filesystem::remove_all(root);
  }
  std::string Folder(const std::string& name) const {
    const std::string folder = (root / "data" / name).string();
    std::filesystem::create_directories(folder);
    fm::MbxStatus status;
    status.flags = fm::kMbxCountsValid;
    fm::MbxStatusFile(folder).Create(status);
    return folder;
  }
};

// A folder of kBigFolder small messages (planted directly, as the appends would leave
// them) with its index written, shared by the benchmarks that read it.
Setup& BigFolder(std::string& folder) {
  static Setup setup;
  static std::string path;
  if (path.empty()) {
    path = setup.Folder("big");
    for (int i = 0; i < kBigFolder; ++i) {
      char name[40];
      std::snprintf(name, sizeof name, "/0202612%02d%02d%02d%02d00000.%d.eml", 1 + i % 28, i % 24, (i / 24) % 60,
                    (i / 1440) % 60, i + 1);
      fm::platform::WriteAll(fm::platform::CreateNewFile(path + name).get(),
                             fm::BuildStoredMessage(Message(i, 200), 0));
    }
    fm::CMailCollection items(path, *setup.mail);
    items.Init(true, true);  // parses every message and writes idx1.dat
  }
  folder = path;
  return setup;
}

void BM_Append4K(benchmark::State& state) {
  Setup setup;
  const std::string folder = setup.Folder("append");
  fm::CMailCollection items(folder, *setup.mail);
  items.Init(false, false);
  int n = 0;
  for (auto _ : state) {
    if (!items.AddText(Message(n++, 4096 - 200), 0, "")) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Append4K)->Iterations(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Four deliveries at once, into one folder (range 1) or each into its own (range 4).
void BM_Append4KParallel(benchmark::State& state) {
  constexpr int kThreads = 4, kEach = 500;
  Setup setup;
  std::vector<std::unique_ptr<fm::CMailCollection>> folders;
  for (int i = 0; i < state.range(0); ++i)
    folders.push_back(std::make_unique<fm::CMailCollection>(setup.Folder(std::string("f").append(std::to_string(i))), *setup.mail));
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        fm::CMailCollection& items = *folders[static_cast<std::size_t>(t) % folders.size()];
        for (int n = 0; n < kEach; ++n) items.AddText(Message(n, 4096 - 200), 0, "");
      });
    for (std::thread& thread : threads) thread.join();
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kEach);
}
BENCHMARK(BM_Append4KParallel)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenFromIndex(benchmark::State& state) {
  std::string folder;
  Setup& setup = BigFolder(folder);
  for (auto _ : state) {
    fm::CMailCollection items(folder, *setup.mail);
    benchmark::DoNotOptimize(items.get_Count(""));
  }
}
BENCHMARK(BM_OpenFromIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenColdListing(benchmark::State& state) {
  std::string folder;
  Setup& setup = BigFolder(folder);
  setup.config->SetInt("storage/mbxindex", 0, false);
  for (auto _ : state) {
    fm::CMailCollection items(folder, *setup.mail);
    benchmark::DoNotOptimize(items.get_Count(""));
  }
  setup.config->SetInt("storage/mbxindex", 1, false);
}
BENCHMARK(BM_OpenColdListing)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void SortBench(benchmark::State& state, const char* sort) {
  std::string folder;
  Setup& setup = BigFolder(folder);
  for (auto _ : state) {
    state.PauseTiming();
    auto items = std::make_unique<fm::CMailCollection>(folder, *setup.mail);
    items->Init(false, false);
    state.ResumeTiming();
    benchmark::DoNotOptimize(items->get_Items(0, sort));
    state.PauseTiming();
    items.reset();
    state.ResumeTiming();
  }
}
void BM_SortBySubject(benchmark::State& state) { SortBench(state, "sort=subject;order=ascent"); }
void BM_SortByDate(benchmark::State& state) { SortBench(state, "sort=date;order=descent"); }
BENCHMARK(BM_SortBySubject)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SortByDate)->Unit(benchmark::kMillisecond)->UseRealTime();

// The index entry alone, as a session updates it for every STORE.
void BM_UpdateFlagsEntry(benchmark::State& state) {
  std::string folder;
  Setup& setup = BigFolder(folder);
  fm::CMailCollection items(folder, *setup.mail);
  items.Init(false, false);
  fm::MailIndexEntry entry;
  items.get_Entry(kBigFolder / 2, "", entry);
  const std::string name(entry.Name());
  int flags = 0;
  for (auto _ : state) items.UpdateFlags(name, (flags++) & 0x6B, false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateFlagsEntry);

// The five digits in the message file too, synced, as a client's STORE costs in full.
void BM_UpdateFlagsFile(benchmark::State& state) {
  std::string folder;
  Setup& setup = BigFolder(folder);
  fm::CMailCollection items(folder, *setup.mail);
  auto mail = items.get_Items(0, "");
  int flags = 0;
  for (auto _ : state) {
    const int value = (flags++) & 0x6B;
    fm::WriteMessageFlags(*mail, value, setup.mail->Flags());
    items.UpdateFlags(mail->get_Name(), value, false);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateFlagsFile)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

#include "delivery/file_picker.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/config.h"
#include "core/event_log.h"
#include "core/exit_codes.h"
#include "core/program_folders.h"
#include "core/svr_context.h"
#include "core/text_util.h"
#include "delivery/queue_folders.h"
#include "delivery/queue_writer.h"
#include "delivery/remote_claim.h"
#include "platform/file_util.h"
#include "store/mail_store.h"

namespace fm {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kEmptyFolderSleep{300};
constexpr milliseconds kIdleTurnSleep{10};
constexpr milliseconds kTurnsSleep{50};
constexpr milliseconds kHeldSleep{50};
constexpr milliseconds kFullPoolSleep{10};
constexpr int kTurnsPerRest = 100;
constexpr std::string_view kClaimedSuffix = ".out";

// The queued files of `folder`, oldest name first (names start with their time).
std::vector<std::string> ListQueued(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() > kQueuedSuffix.size() &&
        EqualsIgnoreCase(name.substr(name.size() - kQueuedSuffix.size()), kQueuedSuffix))
      names.emplace_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string ClaimedPath(const std::string& queued) {
  return queued.substr(0, queued.size() - kQueuedSuffix.size()) + std::string(kClaimedSuffix);
}

}  // namespace

CFilePicker::CFilePicker(CSvrContext& context, PickProcess process, IOutboundLimits& limits,
                         PickerLimits pressure)
    : context_(context),
      process_(std::move(process)),
      limits_(limits),
      pressure_(pressure),
      last_dispatch_(Clock::now().time_since_epoch().count()) {}

CFilePicker::~CFilePicker() { Stop(); }

bool CFilePicker::Start() {
  const std::string& program_folder = context_.ProgramFolder();
  std::vector<Folder> folders;
  for (const char* name : kQueueFolders) {
    const std::string_view folder = name;
    const bool local = folder == "queuel" || folder == "queuell";
    folders.push_back(
        {program_folder + "/" + name, local ? kLocalMessageKind : kOtherMessageKind, folder == "delay"});
  }
  for (std::string& extra : ExtraQueueFolders(context_.Config()))
    folders.push_back({std::move(extra), kOtherMessageKind, false});

  RefreshPoolSize();
  for (Folder& folder : folders) {
    try {
      scanners_.emplace_back([this, folder = std::move(folder)] { Scan(folder); });
    } catch (const std::system_error&) {
      Stop();
      return false;
    }
  }
  return true;
}

void CFilePicker::Stop() {
  stop_.Set();
  for (std::thread& scanner : scanners_) scanner.join();
  scanners_.clear();
  pool_.Stop();
}

bool CFilePicker::Idle() { return pool_.QueuedCount() == 0 && pool_.IdleCount() == pool_.WorkerCount(); }

void CFilePicker::RefreshPoolSize() {
  const int size = PickPoolSize(context_.Config().GetInt("smtpsend/minthreads"));
  // Workers start as messages arrive; a server that delivers nothing keeps none.
  if (pool_.MinWorkers() != size || pool_.MaxWorkers() != size) pool_.SetLimits(size, size);
}

void CFilePicker::Scan(const Folder& folder) {
  FolderWatch watch(folder.path, stop_);
  std::vector<std::string> search;
  std::size_t next = 0;
  // Between listings the names the watch reports are all that is new, so a busy folder is
  // not listed again for every message. It is listed at the start, whenever the watch may
  // have missed a name (or there is none), after a pass that left a file behind (held,
  // postponed, or not yet due), and at least every 300 ms: storage shared over the network
  // reports no files written by other machines.
  bool list = true;
  auto listed_at = std::chrono::steady_clock::now();
  long long turns = 0;
  while (!stop_.IsSet()) {
    if (next == search.size()) {
      search.clear();
      next = 0;
      const auto now = std::chrono::steady_clock::now();
      if (!watch.TakeArrivals(kQueuedSuffix, search) || folder.delay || now - listed_at >= kEmptyFolderSleep)
        list = true;
      if (list) {
        search = ListQueued(folder.path);
        list = false;
        listed_at = now;
      } else {
        std::sort(search.begin(), search.end());
      }
      if (search.empty()) {
        watch.Sleep(kEmptyFolderSleep, true);
        continue;
      }
    }
    const std::string path = folder.path + "/" + search[next++];
    const bool dispatched = Due(folder, path) && Dispatch(folder, path, watch);
    if (dispatched) RefreshPoolSize();
    if (!dispatched && platform::FileExists(path)) list = true;
    if (++turns % kTurnsPerRest == 0) {
      watch.Sleep(kTurnsSleep, false);
    } else if (!dispatched) {
      watch.Sleep(kIdleTurnSleep, false);
    }
  }
}

bool CFilePicker::Due(const Folder& folder, const std::string& path) const {
  if (!folder.delay) return true;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return false;
  const auto written = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
  const auto interval = std::chrono::seconds(context_.Config().GetInt("smtpsend/delivery/retryinterval"));
  return std::chrono::system_clock::now() - written > interval;
}

bool CFilePicker::Dispatch(const Folder& folder, const std::string& found, FolderWatch& pause) {
  if (context_.Config().GetInt("smtpsend/delivery/stop") > 0) {
    pause.Sleep(kHeldSleep, false);
    return false;
  }
  // A file another program dropped in under a name of its own gets a queue name first and
  // is picked under it at once: the name becomes the stored message's name, and the store
  // relies on its shape.
  std::string path = found;
  const std::size_t slash = path.rfind('/');
  if (!IsQueueFileStem(
          std::string_view(path).substr(slash + 1, path.size() - slash - 1 - kQueuedSuffix.size()))) {
    path = RenameToQueueName(found);
    if (path.empty()) return false;
  }
  if (!WaitForRoom(folder.kind, pause)) return false;
  last_dispatch_ = Clock::now().time_since_epoch().count();

  std::string claimed = ClaimedPath(path);
  if (folder.kind == kLocalMessageKind) {
    if (!platform::RenameFileNoReplace(path, claimed)) {
      // Gone: a name both listed and reported by the watch, already claimed.
      if (errno != ENOENT) pause.Sleep(kFullPoolSleep, false);  // taken by someone else
      return false;
    }
    Post(folder, std::move(claimed), "0.0.0.0", "", process_, nullptr);
    return true;
  }
  RemoteClaim claim =
      PrepareRemoteClaim(path, RemoteClaimEnv{context_.Config(), context_.MailStore()->Store(), limits_,
                                              context_.EventLog(), postponed_});
  if (!claim.claim) return false;
  if (!platform::RenameFileNoReplace(path, claimed)) {
    const int error = errno;
    context_.EventLog().SystemError(static_cast<std::uint32_t>(error),
                                    std::to_string(error) + " " + path + ", " + claimed);
    return false;  // the claim's slots go back with it
  }
  Post(folder, std::move(claimed), claim.bind.ip, claim.bind.host, process_, std::move(claim.slots));
  return true;
}

bool CFilePicker::WaitForRoom(int kind, FolderWatch& pause) {
  const std::size_t limit =
      kind == kLocalMessageKind ? pressure_.max_waiting_local : pressure_.max_waiting_other;
  while (pool_.QueuedCount() > limit) {
    if (stop_.IsSet()) return false;
    const Clock::time_point last{Clock::duration(last_dispatch_.load())};
    if (Clock::now() - last > pressure_.max_stall) {
      context_.EventLog().SystemError(0, "Too many files in queue folder, clear now");
      EndProcess(ExitReason::kQueueFolderFull, "Too many files in queue folder, clear now");
    }
    pause.Sleep(kFullPoolSleep, false);
  }
  return true;
}

void CFilePicker::Post(const Folder& folder, std::string claimed, std::string bind_ip, std::string host,
                       PickProcess process, std::unique_ptr<CDeliverySlots> slots) {
  auto* request = new PickRequest;
  request->path = std::move(claimed);
  request->folder = folder.path;
  request->bind_ip = std::move(bind_ip);
  request->host = std::move(host);
  request->priority = folder.kind;
  request->root = &context_;
  request->process = std::move(process);
  request->slots = std::move(slots);
  pool_.Post(request);
}

}  // namespace fm

// Requests on web sessions: 77 list them (administrator), 79 end one, and the upload
// folder of a session: 81 write a file, 85 list, 87 remove one, 89 remove all. A session
// is reached by its owner or the administrator.

#include <algorithm>
#include <cstdint>
#include <limits>

#include "admin/rocd_commands.h"
#include "admin/rocd_frame.h"
#include "admin/web_session.h"
#include "core/text_util.h"

namespace fm::rocd {

namespace {

// The session `id` when the caller may use it: its owner or the administrator.
bool OwnsSession(Call& call, const std::string& id, SessionRecord& record) {
  if (!IsValidSessionId(id) || !call.sessions.Get(id, record)) return false;
  if (call.identity.level == kLevelSystem) return true;
  return EqualsIgnoreCase(record.user, call.identity.user) && EqualsIgnoreCase(record.domain, call.identity.domain);
}

// Reads the session id that starts every request here and checks who asks.
std::shared_ptr<CSessionFile> SessionFiles(Call& call, BodyReader& reader, std::uint32_t& status) {
  std::string id;
  reader.Text(id);
  SessionRecord record;
  if (!reader.Ok()) {
    status = kMalformed;
  } else if (!OwnsSession(call, id, record)) {
    status = kNotFound;
  } else if (auto files = call.sessions.Files(id)) {
    status = kOk;
    return files;
  } else {
    status = kNotAvailable;  // the owner has no upload folder
  }
  return nullptr;
}

}  // namespace

Reply ListSessionsCommand(Call& call) {
  if (!call.body.empty()) return Fail(kMalformed);
  return Success(BodyWriter().Text(call.sessions.List()).Take());
}

Reply EndSessionCommand(Call& call) {
  std::string id;
  BodyReader reader(call.body);
  reader.Text(id);
  if (!reader.Complete()) return Fail(kMalformed);
  SessionRecord record;
  if (!OwnsSession(call, id, record)) return Fail(kNotFound);
  call.sessions.Remove(id);
  return Success();
}

Reply WriteSessionFileCommand(Call& call) {
  BodyReader reader(call.body);
  std::uint32_t status = kOk;
  auto files = SessionFiles(call, reader, status);
  std::string name;
  std::uint32_t append = 0;
  std::string bytes;
  reader.Text(name).Number(append).Text(bytes);
  if (!reader.Complete()) return Fail(kMalformed);
  if (!files) return Fail(status);
  if (!IsPlainFileName(name)) return Fail(kInvalid);
  return files->Write(name, bytes, append != 0) ? Success() : Fail(kFailed);
}

Reply ListSessionFilesCommand(Call& call) {
  BodyReader reader(call.body);
  std::uint32_t status = kOk;
  auto files = SessionFiles(call, reader, status);
  if (!reader.Complete()) return Fail(kMalformed);
  if (!files) return Fail(status);
  const auto entries = files->List();
  BodyWriter writer;
  writer.Number(static_cast<std::uint32_t>(entries.size()));
  for (const auto& entry : entries) {
    const auto size = std::min<std::uint64_t>(entry.size, std::numeric_limits<std::uint32_t>::max());
    writer.Text(entry.name).Number(static_cast<std::uint32_t>(size));
  }
  return Success(writer.Take());
}

Reply RemoveSessionFileCommand(Call& call) {
  BodyReader reader(call.body);
  std::uint32_t status = kOk;
  auto files = SessionFiles(call, reader, status);
  std::string name;
  reader.Text(name);
  if (!reader.Complete()) return Fail(kMalformed);
  if (!files) return Fail(status);
  return files->Remove(name) ? Success() : Fail(kNotFound);
}

Reply ClearSessionFilesCommand(Call& call) {
  BodyReader reader(call.body);
  std::uint32_t status = kOk;
  auto files = SessionFiles(call, reader, status);
  if (!reader.Complete()) return Fail(kMalformed);
  if (!files) return Fail(status);
  files->RemoveAll();
  return Success();
}

}  // namespace fm::rocd

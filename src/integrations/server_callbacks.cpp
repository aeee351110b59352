/*
 * Implements the C function table handed to filter agents. The functions reach the server through
 * g_context, which ServerCallbacks sets atomically, so agents calling from any thread see the
 * latest context; with none set they answer empty or 0. Texts go out through the agent's buffer
 * via CopyOut, and reply texts are allocated with calloc so they can be released with free.
 */
#include "integrations/server_callbacks.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/event_log.h"
#include "core/svr_context.h"
#include "net/connection_monitor.h"

namespace fm {
namespace {

// Release on store and acquire on load make a context set before agents are called visible to
// every reading thread.
std::atomic<CSvrContext*> g_context{nullptr};

// Returns the full length, not the length copied, so an agent can detect a cut text and retry:
// "abc" into a 2-byte buffer writes "a" and returns 3. A null buffer or size 0 copies nothing and
// just reports the length.
int CopyOut(const std::string& value, char* buffer, uint32_t size) {
  if (buffer != nullptr && size > 0) {
    const std::size_t length = std::min<std::size_t>(value.size(), size - 1);
    std::memcpy(buffer, value.data(), length);
    buffer[length] = '\0';
  }
  return static_cast<int>(value.size());
}

int GetConfig(const char* key, char* buffer, uint32_t size) {
  CSvrContext* context = g_context.load(std::memory_order_acquire);
  // A null key or no context reads as an empty value of length 0.
  const std::string value = context != nullptr && key != nullptr ? context->Config().GetString(key) : "";
  return CopyOut(value, buffer, size);
}

int GetProgramFolder(char* buffer, uint32_t size) {
  CSvrContext* context = g_context.load(std::memory_order_acquire);
  return CopyOut(context != nullptr ? context->ProgramFolder() : std::string(), buffer, size);
}

void WriteJournal(const char* agent, const char* text) {
  CSvrContext* context = g_context.load(std::memory_order_acquire);
  if (context == nullptr || text == nullptr) return;
  context->EventLog().SystemError(
      0, std::string("filter agent ") + (agent != nullptr ? agent : "") + ": " + text);
}

int ConnectionCount(const char* service, const char* ip) {
  CSvrContext* context = g_context.load(std::memory_order_acquire);
  if (context == nullptr || context->ConnectionMonitor() == nullptr) return 0;
  return context->ConnectionMonitor()->Count(service != nullptr ? service : "", ip != nullptr ? ip : "");
}

// A request for 0 bytes still gets one zeroed byte, a valid empty text.
char* AllocText(uint32_t size) { return static_cast<char*>(std::calloc(size == 0 ? 1 : size, 1)); }

void FreeText(char* text) { std::free(text); }

constexpr fm_server_callbacks kCallbacks = {sizeof(fm_server_callbacks),
                                            FM_FILTER_API_VERSION,
                                            GetConfig,
                                            GetProgramFolder,
                                            WriteJournal,
                                            ConnectionCount,
                                            AllocText,
                                            FreeText};

}  // namespace

const fm_server_callbacks* ServerCallbacks(CSvrContext* context) {
  // Each call replaces the context for all agents; the table is static and the same for every
  // caller.
  g_context.store(context, std::memory_order_release);
  return &kCallbacks;
}

}  // namespace fm

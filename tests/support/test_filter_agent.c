/*
 * Filter agents for the tests, one source built in several variants:
 *   TEST_AGENT_TAG      the name written in the call log ("a", "b", ...)
 *   TEST_AGENT_VERSION  what GetFilterVersion returns (default: this interface's version)
 *   TEST_AGENT_NO_PROC  exports GetFilterVersion without SvrFilterProc
 *   TEST_AGENT_HOST     exports the host entry points (DllEnsureInit, InitFilterDll,
 *                       InvokeFilterDll) instead of the native ones
 * At run time, from the environment:
 *   FM_TEST_AGENT_LOG     a file to which every call appends "<tag> <event> <detail>"
 *   FM_TEST_AGENT_REFUSE  a peer address whose connections are refused (verdict 6)
 *   FM_TEST_AGENT_LAST    the tag of the agent that answers 1 (ends the loop)
 * And on event 16 the file "<program folder>/crash-agent-once", when present, is removed
 * and the agent crashes (SIGSEGV) half a second later, to test what the server keeps when
 * an agent dies.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ferrymail/filter_agent.h"

#ifndef TEST_AGENT_TAG
#define TEST_AGENT_TAG "a"
#endif
#ifndef TEST_AGENT_VERSION
#define TEST_AGENT_VERSION FM_FILTER_API_VERSION
#endif

static void log_call(const char *tag, const char *what, const char *detail) {
  const char *path = getenv("FM_TEST_AGENT_LOG");
  if (path == NULL) return;
  char line[1024];
  int length = snprintf(line, sizeof line, "%s %s %s\n", tag, what, detail);
  if (length <= 0 || length >= (int)sizeof line) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t written = write(fd, line, (size_t)length);
  (void)written;
  close(fd);
}

static void crash_when_asked(const fm_server_callbacks *server) {
  char path[4096];
  int length = server->get_program_folder(path, sizeof path - 32);
  if (length <= 0 || length >= (int)sizeof path - 32) return;
  strcat(path, "/crash-agent-once");
  if (unlink(path) != 0) return;
  /* Later than the reply that accepted the message, which the session sends while the
   * queue picks the message up. */
  usleep(500 * 1000);
  raise(SIGSEGV);
}

__attribute__((unused)) static int handle(const char *tag, uint32_t event, void *record) {
  const char *last = getenv("FM_TEST_AGENT_LAST");
  int verdict = last != NULL && strcmp(last, tag) == 0 ? FM_VERDICT_LAST : FM_VERDICT_CONTINUE;
  if (event == FM_EVENT_CONNECTION) {
    fm_connection_event *connection = (fm_connection_event *)record;
    log_call(tag, "8", connection->peer_ip);
    const char *refuse = getenv("FM_TEST_AGENT_REFUSE");
    if (refuse != NULL && strcmp(refuse, connection->peer_ip) == 0) {
      connection->reply = connection->server->alloc_text(64);
      if (connection->reply != NULL) snprintf(connection->reply, 64, "%s refused %s", tag, connection->peer_ip);
      return FM_VERDICT_REFUSE;
    }
  } else if (event == FM_EVENT_MESSAGE) {
    fm_message_event *message = (fm_message_event *)record;
    log_call(tag, "16", message->recipients);
    crash_when_asked(message->server);
  }
  return verdict;
}

#ifdef TEST_AGENT_HOST

int DllEnsureInit(void) { return 1; }

int InitFilterDll(fm_hosted_agent *agent, const char *parameter, uint32_t *event_mask) {
  log_call(agent->name, "init", parameter);
  *event_mask = 0;
  return strcmp(parameter, "decline") != 0;
}

int InvokeFilterDll(fm_hosted_agent *agent, uint32_t event, void *record) {
  return handle(agent->name, event, record);
}

#else

int GetFilterVersion(uint32_t *event_mask) {
  *event_mask = FM_EVENT_CONNECTION | FM_EVENT_MESSAGE;
  return TEST_AGENT_VERSION;
}

#ifndef TEST_AGENT_NO_PROC
int SvrFilterProc(uint32_t event, void *record) { return handle(TEST_AGENT_TAG, event, record); }
#endif

#endif

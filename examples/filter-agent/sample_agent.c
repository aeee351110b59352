/*
 * A sample Ferrymail filter agent.
 *
 * - Connection admission (event 8): refuses connections from the addresses listed, one
 *   per line, in "<program folder>/conf/sample-agent.txt" (read once, at the first event),
 *   and leaves a reply text that the server writes to its journal.
 * - Message processing (event 16): appends one line per processed message to
 *   "<program folder>/log/sample-agent.log": queue file, sender, recipients.
 *
 * Build:  cc -shared -fPIC -O2 -I<ferrymail>/include -o sample_agent.so sample_agent.c
 * Load:   a line "sample <lib/sample_agent.so>" in conf/filters.txt, then restart.
 */
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "ferrymail/filter_agent.h"

#define MAX_REFUSED 64
#define ADDRESS_SIZE 64

static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static const fm_server_callbacks *g_server;
static char g_refused[MAX_REFUSED][ADDRESS_SIZE];
static int g_refused_count;
static char g_log_path[4096];

/* Runs once, on the first event: the program folder is only known through the server's
 * callbacks, which come with the event records. */
static void load_settings(void) {
  char folder[3800];
  int length = g_server->get_program_folder(folder, sizeof folder);
  if (length <= 0 || length >= (int)sizeof folder) return;
  snprintf(g_log_path, sizeof g_log_path, "%s/log/sample-agent.log", folder);

  char path[4096];
  snprintf(path, sizeof path, "%s/conf/sample-agent.txt", folder);
  FILE *list = fopen(path, "r");
  if (list == NULL) return;
  char line[256];
  while (g_refused_count < MAX_REFUSED && fgets(line, sizeof line, list) != NULL) {
    line[strcspn(line, " \t\r\n")] = '\0';
    size_t size = strlen(line);
    if (size == 0 || line[0] == ';' || size >= ADDRESS_SIZE) continue;
    memcpy(g_refused[g_refused_count++], line, size + 1);
  }
  fclose(list);
  g_server->write_journal("sample", "refusal list loaded");
}

static void ensure_settings(const fm_server_callbacks *server) {
  /* Every record carries the same table; the store is atomic as threads race to it. */
  __atomic_store_n(&g_server, server, __ATOMIC_RELEASE);
  pthread_once(&g_once, load_settings);
}

static int on_connection(fm_connection_event *event) {
  ensure_settings(event->server);
  for (int i = 0; i < g_refused_count; ++i) {
    if (strcmp(event->peer_ip, g_refused[i]) != 0) continue;
    char *reply = event->server->alloc_text(128);
    if (reply != NULL) {
      snprintf(reply, 128, "refused %s on %s port %d", event->peer_ip, event->service, event->listen_port);
      event->reply = reply; /* the server journals and frees it */
    }
    return FM_VERDICT_REFUSE;
  }
  return FM_VERDICT_CONTINUE;
}

static int on_message(fm_message_event *event) {
  ensure_settings(event->server);
  if (g_log_path[0] == '\0') return FM_VERDICT_CONTINUE;
  char line[8192];
  int length = snprintf(line, sizeof line, "%s\t%s\t%s\n", event->queue_file, event->sender, event->recipients);
  if (length < 0) return FM_VERDICT_CONTINUE;
  if (length >= (int)sizeof line) length = sizeof line - 1;
  /* One write with O_APPEND per line: lines from concurrent workers never interleave. */
  int fd = open(g_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return FM_VERDICT_CONTINUE;
  ssize_t written = write(fd, line, (size_t)length);
  (void)written;
  close(fd);
  return FM_VERDICT_CONTINUE;
}

int GetFilterVersion(uint32_t *event_mask) {
  *event_mask = FM_EVENT_CONNECTION | FM_EVENT_MESSAGE;
  return FM_FILTER_API_VERSION;
}

int SvrFilterProc(uint32_t event, void *record) {
  switch (event) {
    case FM_EVENT_CONNECTION:
      return on_connection((fm_connection_event *)record);
    case FM_EVENT_MESSAGE:
      return on_message((fm_message_event *)record);
    default:
      return FM_VERDICT_CONTINUE;
  }
}

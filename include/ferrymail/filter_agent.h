/*
 * Ferrymail filter-agent interface.
 *
 * A filter agent is a shared library the server loads at start from the lines of
 * "conf/filters.txt" in its program folder. It sees two events and may give a verdict:
 *
 *   FM_EVENT_CONNECTION (8)  a connection is being admitted, before any byte is read;
 *                            returning FM_VERDICT_REFUSE (6) closes it at once.
 *   FM_EVENT_MESSAGE   (16)  a queued message is being processed for delivery; the
 *                            verdict only decides whether later agents are asked.
 *
 * The events 1, 2 and 4 are reserved: the server raises none of them today.
 *
 * Native agent: a library of its own that exports, with C linkage,
 *
 *   int GetFilterVersion(uint32_t *event_mask);
 *       Called once at load. Set *event_mask to the events wanted (FM_EVENT_* or-ed) and
 *       return FM_FILTER_API_VERSION. Returning 0 declines loading; returning any other
 *       version is refused as built for another interface.
 *   int SvrFilterProc(uint32_t event, void *record);
 *       Called for every event in the mask; `record` points to the event's record below.
 *
 * Hosted agent: run through the host library "Siftworker.dll" in the program folder,
 * which exports DllEnsureInit, InitFilterDll and InvokeFilterDll (see below) and gets the
 * line's parameter text.
 *
 * Threads: the server calls an agent from many threads at once (one per listener for
 * admissions, every delivery worker for messages). An agent must be thread-safe, must not
 * keep a record or its texts after it returns, and should return quickly: admissions of a
 * listener wait for it. Agents run inside the server process: a crash of an agent is a
 * crash of the server (see docs/filter-agents.md for what is then kept).
 */
#ifndef FERRYMAIL_FILTER_AGENT_H
#define FERRYMAIL_FILTER_AGENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version this header describes; GetFilterVersion returns it. */
#define FM_FILTER_API_VERSION 1

/* Events (bits of the event mask). */
#define FM_EVENT_RESERVED_1 0x01u
#define FM_EVENT_RESERVED_2 0x02u
#define FM_EVENT_RESERVED_4 0x04u
#define FM_EVENT_CONNECTION 0x08u
#define FM_EVENT_MESSAGE 0x10u

/* Verdicts returned by SvrFilterProc / InvokeFilterDll. */
#define FM_VERDICT_CONTINUE 0 /* no opinion: the next agent is asked */
#define FM_VERDICT_LAST 1     /* no opinion, and no later agent is asked for this event */
#define FM_VERDICT_REFUSE 6   /* connection event: refuse the connection (ends the loop) */

/*
 * The server's callbacks, handed to the agent in every event record. All are safe to call
 * from any thread while the agent handles an event.
 */
typedef struct fm_server_callbacks {
  uint32_t size;    /* sizeof(fm_server_callbacks) as the server built it */
  uint32_t version; /* FM_FILTER_API_VERSION */
  /* Copies the value of the configuration key `key` (for example "smtpd/listenport") into
   * `buffer` (NUL-terminated, cut to `size` - 1 bytes). Returns the full length of the
   * value, so a return >= size means it was cut; an unknown key reads as "". */
  int (*get_config)(const char *key, char *buffer, uint32_t size);
  /* Copies the program folder (absolute, no trailing "/") into `buffer` like get_config. */
  int (*get_program_folder)(char *buffer, uint32_t size);
  /* Writes `text` to the server's system-error journal and event log as
   * "filter agent <agent>: <text>". */
  void (*write_journal)(const char *agent, const char *text);
  /* Open connections of `service` ("smtpd", "pop3d", "imap4d", "rocd"), only those from
   * `ip` when it is not NULL; with `service` NULL, all connections of the server. */
  int (*connection_count)(const char *service, const char *ip);
  /* Allocates `size` bytes for a reply text (NULL when out of memory). A reply stored in
   * a record's `reply` field is freed by the server after the call. */
  char *(*alloc_text)(uint32_t size);
  /* Frees what alloc_text returned (NULL is fine). */
  void (*free_text)(char *text);
} fm_server_callbacks;

/* FM_EVENT_CONNECTION: a connection being admitted, before its session starts. */
typedef struct fm_connection_event {
  uint32_t size;                      /* sizeof(fm_connection_event) */
  int32_t peer_port;                  /* the client's port */
  const char *peer_ip;                /* the client's numeric address, "127.0.0.1" or "::1" */
  int32_t listen_port;                /* the server port it connected to */
  const char *service;                /* "smtpd", "pop3d", "imap4d" or "rocd" */
  int32_t implicit_tls;               /* 1 on the implicit-TLS listener of the service */
  const fm_server_callbacks *server;  /* the server's callbacks */
  char *reply;                        /* NULL; an agent may store an alloc_text text here,
                                         the server writes it to the journal and frees it */
} fm_connection_event;

/* FM_EVENT_MESSAGE: a queued message being processed for delivery. The queue file is the
 * message as received (envelope header fields X-Sender, X-Rcpt-To, ... first); it may be
 * read but must not be changed, moved or deleted. */
typedef struct fm_message_event {
  uint32_t size;                      /* sizeof(fm_message_event) */
  const char *queue_file;             /* absolute path of the queue file */
  const char *sender;                 /* envelope sender, "" for the null sender */
  const char *recipients;             /* the X-Rcpt-To text: addresses separated by ","
                                         or ";", with or without "<" ">" */
  const char *client_ip;              /* the submitting client's address, may be "" */
  const char *auth_user;              /* the authenticated account, "" when none */
  int32_t delayed;                    /* 1 when this is a retry from the "delay" folder */
  int64_t size_bytes;                 /* size of the queue file */
  const fm_server_callbacks *server;  /* the server's callbacks */
  char *reply;                        /* as in fm_connection_event */
} fm_message_event;

/* Native agent entry points. */
typedef int (*fm_get_filter_version_fn)(uint32_t *event_mask);
typedef int (*fm_svr_filter_proc_fn)(uint32_t event, void *record);

/*
 * Hosted agents. A line "name <path> 1;mask;parameter text" of filters.txt names a hosted
 * agent: the server loads "<program folder>/Siftworker.dll" (a shared object despite its
 * name), calls DllEnsureInit, then, when mask bit FM_HOSTED_INIT is set,
 * InitFilterDll(agent, parameter text, &agent's event mask) (0 drops the agent). The
 * events then come from the mask's other bits, and every event is delivered as
 * InvokeFilterDll(agent, event, record).
 */
#define FM_HOSTED_INIT 0x01u
#define FM_HOSTED_CONNECTION 0x02u /* gives FM_EVENT_CONNECTION */
#define FM_HOSTED_EVENT_1 0x04u
#define FM_HOSTED_EVENT_2 0x08u
#define FM_HOSTED_EVENT_4 0x10u
#define FM_HOSTED_MESSAGE 0x20u /* gives FM_EVENT_MESSAGE */

/* The server's record of one hosted agent; the host may keep state in `host_data`. */
typedef struct fm_hosted_agent {
  uint32_t size;              /* sizeof(fm_hosted_agent) */
  const char *name;           /* the line's name */
  const char *library;        /* the line's library path, the host's to interpret */
  const char *parameter;      /* the line's parameter text */
  void *host_data;            /* NULL at first; owned by the host */
} fm_hosted_agent;

typedef int (*fm_dll_ensure_init_fn)(void);
typedef int (*fm_init_filter_dll_fn)(fm_hosted_agent *agent, const char *parameter, uint32_t *event_mask);
typedef int (*fm_invoke_filter_dll_fn)(fm_hosted_agent *agent, uint32_t event, void *record);

#ifdef __cplusplus
}
#endif

#endif /* FERRYMAIL_FILTER_AGENT_H */

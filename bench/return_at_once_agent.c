/* A filter agent that wants both events and returns at once: what the loop itself costs. */
#include "ferrymail/filter_agent.h"

int GetFilterVersion(uint32_t *event_mask) {
  *event_mask = FM_EVENT_CONNECTION | FM_EVENT_MESSAGE;
  return FM_FILTER_API_VERSION;
}

int SvrFilterProc(uint32_t event, void *record) {
  (void)event;
  (void)record;
  return FM_VERDICT_CONTINUE;
}

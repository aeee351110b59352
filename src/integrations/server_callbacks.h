#pragma once
// The six server entry points handed to filter agents in every event record: reading
// configuration keys and the program folder, writing the journal, counting connections,
// and allocating and freeing reply texts. They are plain C functions, so they reach the
// server through one process-wide context, set while agents are loaded.

#include "ferrymail/filter_agent.h"

namespace fm {

class CSvrContext;

// The table agents get; its functions use `context` from now on (null: they answer
// empty and count 0).
const fm_server_callbacks* ServerCallbacks(CSvrContext* context);

}  // namespace fm

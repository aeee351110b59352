#pragma once
// The body of FerrymailSvr's main: argument check, process set-up, the root and the
// watchdog. Shared with test servers that register their own sessions first.

namespace fm {

// Runs the server when argv[1] is exactly "/s" (never returns then, unless an exception
// ends it: 0); returns 0 at once otherwise, touching nothing.
int RunServer(int argc, char** argv);

}  // namespace fm

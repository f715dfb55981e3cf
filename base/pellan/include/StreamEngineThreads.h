// Threads that stream engines run on their own (the interval timers of the
// cross-sectional and time-series engines). Dropping an engine only tells its
// thread to stop, so that a caller holding a lock the thread may need never
// waits for it; whoever must see them gone (runtime shutdown) waits here,
// holding no such lock.
#pragma once

namespace qrn {

// True when no engine thread runs any more; false when the timeout passed
// first. The threads that have ended are joined before it returns.
bool waitForStreamEngineThreads(int timeoutMilliseconds);
// Drops every built-in stream engine and waits for their threads as above.
bool stopStreamEngines(int timeoutMilliseconds);

}  // namespace qrn

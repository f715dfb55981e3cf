// Threads that stream engines run on their own (the cross-sectional engine's
// interval timer). Dropping an engine only tells its thread to stop, so that a
// caller holding a lock the thread may need never waits for it; whoever must
// see them gone (runtime shutdown) waits here, holding no such lock.
#pragma once

namespace qrn {

// True when no engine thread runs any more; false when the timeout passed first.
bool waitForStreamEngineThreads(int timeoutMilliseconds);

}  // namespace qrn

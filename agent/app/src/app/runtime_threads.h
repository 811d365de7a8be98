#pragma once

// The agent's jobs wait on the network and hand blocking calls to the blocking pool: two event
// loop threads serve them on any machine, where one per processor only adds idle stacks. Console
// and service mode build their runtime with this many.

namespace quarn::app {

inline constexpr unsigned kAgentWorkerThreads = 2;

}  // namespace quarn::app

#pragma once

// The process's memory allocator set up for an agent that idles with a dozen threads: the
// allocator's default gives every thread that allocates an arena of its own (up to eight per
// core), each keeping freed memory resident; two arenas serve this agent's few busy threads.
// Linux stand-in of nothing on Windows (its heap is shared by default): `M_ARENA_MAX` of glibc.

namespace quarn::platform {

// Call once at start, before any thread is started. Never fails (a refusal keeps the default).
void tune_memory_for_few_threads();

}  // namespace quarn::platform

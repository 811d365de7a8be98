#pragma once

// The process's memory set up for an agent that idles with a dozen threads and a pool of SQLite
// connections, in one call made at start.
// - The allocator: its default gives every thread that allocates an arena of its own (up to eight
//   per core), each keeping freed memory resident; two arenas serve this agent's few busy threads.
//   Linux stand-in of nothing on Windows (its heap is shared by default): `M_ARENA_MAX` of glibc.
// - Large blocks (128 KiB and more: process outputs, frames, task texts and the documents read
//   from them) are mapped on their own and go back to the system when freed. glibc's default
//   starts there too, but raises that size to every large block freed (up to 32 MiB), after which
//   such blocks come from the heap, whose freed memory stays resident: a burst of large tasks
//   would leave the agent hundreds of MiB larger until the next trim. `M_MMAP_THRESHOLD` fixed.
// - SQLite: each connection's page cache starts empty and grows by the page, instead of taking a
//   bulk of 20 pages (about 90 KB) at its first transaction; the agent's database is small and
//   its pool keeps up to ten connections open.

namespace quarn::platform {

// Call once at start, before any thread is started and before any database is opened. Never fails
// (a refusal keeps the default).
void tune_memory_for_few_threads();

// Gives back what start-up (or the last burst of work) left in the allocator's free lists: its
// free pages go back to the system. Safe at any time on any thread; takes a few milliseconds;
// never fails.
void release_idle_memory();

namespace detail {
// The allocator's part, per operating system.
void tune_allocator_for_few_threads();
}  // namespace detail

}  // namespace quarn::platform

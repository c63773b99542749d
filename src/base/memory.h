// The heap's hold on memory: how many malloc arenas the process may make
// and giving free pages back after a burst (glibc; no-ops elsewhere).
#pragma once

namespace orim::base {

// The arenas a server process keeps. glibc makes up to eight per core for
// a program with many threads, and each keeps the free memory of whatever
// ran on it, so a burst of threads leaves memory spread over dozens of
// them.
inline constexpr int kMallocArenas = 4;

// Caps the malloc arenas at n unless MALLOC_ARENA_MAX is set (the
// environment wins). Call it early, before the threads start.
void LimitMallocArenas(int n = kMallocArenas);

// Gives the free pages of every arena back to the system (malloc_trim).
void ReleaseFreeMemory();

}  // namespace orim::base

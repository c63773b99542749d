// The heap's hold on memory: how many malloc arenas the process may make
// and giving free pages back after a burst (glibc; no-ops elsewhere); the
// program's own code pages left mapped by its start-up (Linux).
#pragma once

#include <cstddef>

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

// Unmaps from this process the pages of the program's segments that are
// never written (its code and read-only data), for a server once its
// start-up is over: the kernel maps a file's pages around every one first
// touched, so a start that runs a little of everything leaves most of the
// code resident though little of it runs again. The pages stay in the page
// cache; whatever runs next maps its page again (a minor fault). A segment
// that holds a private copy of a page (a debugger's breakpoint) is left as
// it is. Returns the bytes unmapped (0 where this is not Linux).
size_t DropStartupPages();

}  // namespace orim::base

// Threads a latency figure runs through: the reader of an engine's output,
// the I/O threads that write the event websocket. On a machine whose CPUs
// are all busy, a thread woken from its sleep waits for one; by default the
// kernel lets the running thread finish its slice first (a few ms), and
// each hand-off along a line's path pays that again.
//
// ShortSlice asks the kernel (Linux 6.12 and later, fair class) for a short
// slice for the calling thread: a thread that asks for little CPU at a time
// is placed ahead of the busy ones when it wakes, so it runs within about
// that slice. It changes nothing else (priority, nice value, CPU share over
// time), needs no privilege and is a no-op where the kernel has no such
// request. Only for threads that sleep most of the time and run briefly.
#pragma once

namespace orim::base {

// The slice asked for (the kernel's smallest).
inline constexpr long kShortSliceNS = 100'000;

// True when the kernel took the request (an older kernel may accept it and
// ignore it).
bool ShortSlice();

}  // namespace orim::base

// How the process's malloc arenas are shared and when large blocks bypass them.
#pragma once

#include <malloc.h>

#include <algorithm>

namespace sorv_lib {

// Lets every thread of the process share `count` malloc arenas. By default each thread that
// allocates gets an arena of its own (up to eight per processor), and what a thread frees stays
// in its arena: the desktop program's threads (the two runtime pools, curl's and the audio
// threads) grew the core by about 0.1 MB per take that way. Call it first thing in main, before
// any thread starts; an arena that exists stays.
inline void limit_malloc_arenas(int count) {
  ::mallopt(M_ARENA_MAX, std::max(1, count));
}

// Serves every block of `bytes` or more with a mapping of its own, returned to the system when
// freed. By default glibc raises this threshold each time a large mapped block is freed, so the
// later large per-take buffers (audio, FLAC, request and response bodies) land in the heap and
// fragment it: the core grew 6-10 MB over 200 takes that way and stays flat with a fixed
// threshold. Setting it also turns the dynamic raising off.
inline void pin_malloc_mmap_threshold(int bytes) {
  ::mallopt(M_MMAP_THRESHOLD, bytes);
}

}  // namespace sorv_lib

// How many malloc arenas the process's threads share.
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

}  // namespace sorv_lib

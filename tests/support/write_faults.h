// Walks an operation through every write failure, as SQLite's fault-simulation tests do: the
// first run fails the operation's first write, the next run its second, and so on until a run
// in which no write failed (the operation made fewer writes than that), which must succeed.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "platform/memory/faulty_file_system.h"

namespace sorv_test {

using Fault = sorv_lib::platform::FaultyFileSystem::Fault;

struct WriteFaultRun {
  int n = 0;            // the write made to fail (1: the operation's first)
  bool failed = false;  // false: no write failed, the operation made fewer than n writes
  Fault fault = Fault::Persistent;
};

// For n = 1, 2, ...: `arrange()` lays a fresh state, the nth write from then on fails (and,
// with Persistent, every later one), `act()` runs the operation, the file system heals and
// `check(run, outcome)` judges what `act` returned and what is on disk; it may write again (the
// file system is healed then). Returns the number of runs; gives up after `limit` runs.
template <typename Arrange, typename Act, typename Check>
int walk_write_faults(sorv_lib::platform::FaultyFileSystem& files, Fault fault, Arrange&& arrange,
                      Act&& act, Check&& check, int limit = 100) {
  for (int n = 1; n <= limit; ++n) {
    SCOPED_TRACE(std::string(fault == Fault::Once ? "once" : "persistent") + ", write " +
                 std::to_string(n) + " fails");
    files.heal();
    arrange();
    files.fail_nth_write(n, fault);
    auto outcome = act();
    const WriteFaultRun run{n, files.writes_failed() > 0, fault};
    files.heal();
    check(run, outcome);
    if (::testing::Test::HasFatalFailure()) return n;
    if (!run.failed) return n;
  }
  ADD_FAILURE() << "the operation still failed after " << limit << " runs";
  return limit;
}

// Both kinds of fault, one walk each.
template <typename Arrange, typename Act, typename Check>
void walk_both_write_faults(sorv_lib::platform::FaultyFileSystem& files, Arrange&& arrange,
                            Act&& act, Check&& check) {
  for (Fault fault : {Fault::Persistent, Fault::Once}) {
    walk_write_faults(files, fault, arrange, act, check);
  }
}

}  // namespace sorv_test

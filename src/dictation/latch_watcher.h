// The watchers of a latched take: at fixed ticks they measure the most recent audio and stop
// and send a take that went quiet after the user spoke, or discard one that never heard
// speech. Two start with every take (one for each way of latching) and end with it.
#pragma once

#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

namespace sorv_lib {

class Take;

class LatchWatcher {
 public:
  enum class Kind {
    Tap,        // ticks every 0.5 s over the last 2.5 s; acts once the take is tap-latched
    HandsFree,  // ticks every 5 s over the last 20 s; acts on a hands-free take
  };
  // Watches take `number` until it is no longer the current recording take, or until this
  // watcher sent or discarded it. Holds the take while it runs.
  static asio::awaitable<void> watch(std::shared_ptr<Take> take, std::uint64_t number, Kind kind);

 private:
  struct Rule;
  static const Rule& rule_of(Kind kind);
  LatchWatcher(std::shared_ptr<Take> take, std::uint64_t number, const Rule& rule);
  asio::awaitable<void> run();
  // The take went quiet after speech: it is stopped and sent like a released take.
  asio::awaitable<void> send(std::uint64_t elapsed_ms, bool confirmed);
  // The take never heard speech: its audio is dropped.
  asio::awaitable<void> discard(std::uint64_t elapsed_ms);

  std::shared_ptr<Take> take_;
  std::uint64_t number_;
  const Rule& rule_;
};

}  // namespace sorv_lib

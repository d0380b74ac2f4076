// The relay warm-up: while a take records in server mode, an empty POST to
// "{backend}/transcribe/warm" at once and then every 10 s, so the upload finds an open
// connection and the server clock check stays current. Each finished pass leaves the take's
// number as the warmed-take marker, which tells the take whether it was warm. Nothing here
// can fail a take.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "dictation/relay.h"

namespace sorv_lib {

// How the task waits between passes; tests step time by hand with their own.
using WarmWait = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

// Starts the task on the runtime and returns at once. `done`, when given, runs when the task
// ends (tests wait on it).
void spawn_warm_up(RelayEnv env, std::uint64_t take, std::string proxy_url, WarmWait wait = nullptr,
                   std::function<void()> done = nullptr);

// The passes, until the take stops recording or a newer take starts.
asio::awaitable<void> warm_up_task(RelayEnv env, std::string proxy_url, std::uint64_t take,
                                   WarmWait wait);

// The take counts as warm when a warm-up pass of the current take has finished.
bool take_is_warm(const Relay& relay, std::uint64_t current_take);

}  // namespace sorv_lib

// Runs a blocking call on the runtime's blocking pool and lets the awaiting coroutine
// suspend until it is done, so no pool thread waits on the network or a device.
#pragma once

#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "ground/runtime.h"

namespace sorv_lib {

// Not a coroutine itself: the returned awaitable owns `work` until it has run.
template <typename F>
auto await_blocking(Runtime& runtime, F work) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&runtime, work = std::move(work)](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler, runtime.executor());
        runtime.spawn_blocking(
            [work = std::move(work), handler = std::move(handler), executor]() mutable {
              R result = work();
              asio::post(executor,
                         [handler = std::move(handler), result = std::move(result)]() mutable {
                           std::move(handler)(std::move(result));
                         });
            });
      },
      asio::use_awaitable);
}

}  // namespace sorv_lib

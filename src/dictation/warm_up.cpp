/*
 * Keeps the relay connection warm while a take records. spawn_warm_up starts warm_up_task on the
 * runtime. The task loops: it runs one warm_pass when the URL passes the relay check, marks the
 * take as warmed on the relay, waits one interval, and stops once the take is no longer current.
 * Each pass gets a fresh token, sends a POST with a bearer header, checks clock skew against the
 * response date and logs the outcome. take_is_warm compares the relay's warmed-take marker with
 * the current take.
 */
#include "dictation/warm_up.h"

#include <spdlog/spdlog.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/url_rules.h"

namespace sorv_lib {

namespace {

asio::awaitable<void> timer_wait(std::chrono::milliseconds wait) {
  // The timer uses the awaiting coroutine's executor, so the wait suspends the task without
  // blocking a thread.
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
}

long long whole_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

// One pass: a fresh token, the client of the moment, one request. Failures are quiet.
asio::awaitable<void> warm_pass(const RelayEnv& env, const std::string& url) {
  // A missing token or client ends the pass without logging.
  auto token = co_await env.auth->fresh_access_token();
  if (!token) co_return;
  auto client = env.relay->proxy_client();
  if (!client) co_return;
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + *token}};
  request.timeout = env.tuning.warm_limit;
  request.max_body = kRelayBodyCap;  // read and dropped
  const auto start = std::chrono::steady_clock::now();
  auto answer = co_await send_async(*env.runtime, *client, std::move(request));
  if (answer) {
    check_clock_skew(usable_date_header(*answer), env.clock->now_wall(), env.telemetry);
    spdlog::info("warm-up {} in {}ms", answer->status, whole_ms(start));
  } else {
    spdlog::info("warm-up failed after {}ms: {}", whole_ms(start), fmt_app_error(answer.error()));
  }
}

}  // namespace

asio::awaitable<void> warm_up_task(RelayEnv env, std::string proxy_url, std::uint64_t take,
                                   WarmWait wait) {
  if (!wait) wait = timer_wait;
  // A backend the token may not travel to gets no warm-up either.
  const bool allowed = check_relay_url(proxy_url).has_value();
  const std::string url = relay_base_url(proxy_url) + "/transcribe/warm";
  while (true) {
    if (allowed) co_await warm_pass(env, url);
    // The marker is set even when the pass was skipped or failed, so take_is_warm tells only that
    // a pass finished.
    env.relay->set_warmed_take(take);
    co_await wait(env.tuning.warm_interval);
    // The check comes after the wait, so the first pass always runs and the loop ends within one
    // interval of the take stopping. A missing take handle also ends it.
    if (!env.take || !env.take->take_is_current(take)) break;
  }
}

void spawn_warm_up(RelayEnv env, std::uint64_t take, std::string proxy_url, WarmWait wait,
                   std::function<void()> done) {
  // The runtime pointer is copied first because env is moved into the task in the same call.
  auto runtime = env.runtime;
  asio::co_spawn(runtime->executor(),
                 warm_up_task(std::move(env), std::move(proxy_url), take, std::move(wait)),
                 [done = std::move(done)](std::exception_ptr e) {
                   // done runs before any exception is rethrown, so whoever waits on it is
                   // released even when the task threw.
                   if (done) done();
                   if (e) std::rethrow_exception(e);
                 });
}

bool take_is_warm(const Relay& relay, std::uint64_t current_take) {
  return relay.warmed_take() == current_take;
}

}  // namespace sorv_lib

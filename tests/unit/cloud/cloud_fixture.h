// The account features over a real SQLite store, the stand-in auth service and the stand-in
// backend on loopback, and memory doubles for the clock, the files and the window shell.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "auth/session.h"
#include "auth/session_store.h"
#include "cloud/cloud.h"
#include "platform/memory/memory_app_shell.h"
#include "platform/memory/memory_platform.h"
#include "settings/settings.h"
#include "store/history_store.h"
#include "support/stand_in_server.h"
#include "support/test_support.h"

namespace sorv_test {

inline constexpr const char* kAnn = "ann@example.com";
inline constexpr const char* kBob = "bob@example.com";

class CloudFixture : public ::testing::Test {
 protected:
  CloudFixture() {
    auth_.set_now([clock = mp_.clock] { return unix_seconds(*clock); });
    backend_.check_tokens_with(&auth_);
    auth_.add_user(kAnn, "pw-ann");
    auth_.add_user(kBob, "pw-bob");

    session_ = std::make_shared<sorv_lib::SessionStore>(mp_.files, mp_.protector);
    // The session is loaded from the test's fresh temporary folder before the auth session is
    // built on top of it.
    session_->load(dir_.path());
    sorv_lib::AuthSession::Options options;
    options.config = {auth_.url(), "sb_publishable_test_key_0123456789abcdefghijk"};
    options.session = session_;
    options.clock = mp_.clock;
    options.runtime = runtime_;
    options.telemetry = [this](const std::string& name, nlohmann::ordered_json props) {
      record_telemetry(name, std::move(props));
    };
    auth_session_ = std::make_shared<sorv_lib::AuthSession>(std::move(options));

    auto settings = sorv_lib::default_settings();
    // The backend URL gets a trailing slash; `set_proxy_url` can replace or clear it later.
    settings.proxy_url = backend_.url() + "/";
    settings_ =
        std::make_shared<sorv_lib::SettingsHolder>(mp_.files, dir_ / "settings.json", settings);
    auto store = sorv_lib::open_history_store(dir_.path(), mp_.clock);
    // EXPECT rather than ASSERT, as GoogleTest's ASSERT macros cannot be used in a constructor; on
    // failure the store's error text is printed.
    EXPECT_TRUE(store) << (store ? "" : sorv_lib::fmt_app_error(store.error()));
    store_ = *store;
  }

  // Order matters: the cloud is released before the runtime shuts down, and the server clock
  // offset, which is set by a free function and so outlives the fixture, goes back to 0 so the
  // next test does not inherit a skew.
  ~CloudFixture() override {
    cloud_.reset();
    runtime_->shutdown();
    sorv_lib::set_server_clock_offset(0);
  }

  // Whole seconds since the epoch of the clock's wall time; the fraction is cut off by
  // `duration_cast`.
  static std::int64_t unix_seconds(const sorv_lib::platform::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now_wall().time_since_epoch())
        .count();
  }
  std::int64_t now() const { return unix_seconds(*mp_.clock); }

  // The services; a test changes them before the first cloud() call.
  sorv_lib::cloud::CloudServices& services() {
    // Filled on the first call only; later calls return the same object, so whatever a test sets
    // on it before `cloud()` is kept.
    if (!services_ready_) {
      services_ready_ = true;
      services_.runtime = runtime_;
      services_.settings = settings_;
      services_.store = store_;
      services_.session = session_;
      services_.auth = auth_session_;
      // The one memory shell stands in for both the app and the window shell, so the events that
      // the cloud emits can be read back through `events`.
      services_.app = shell_;
      services_.shell = shell_;
      services_.clock = mp_.clock;
      services_.telemetry = [this](const std::string& name, nlohmann::ordered_json props) {
        record_telemetry(name, std::move(props));
      };
      // The language and the opened URLs are read under `mutex_`, because the cloud may call these
      // callbacks from the runtime's threads.
      services_.ui_language = [this] {
        std::lock_guard lock(mutex_);
        return language_;
      };
      // Each URL is recorded, even when `open_fails_` makes the call fail.
      services_.open_url = [this](const std::string& url) -> sorv_lib::Result<void> {
        std::lock_guard lock(mutex_);
        opened_.push_back(url);
        if (open_fails_) return sorv_lib::fail(sorv_lib::AppError::other("no browser here"));
        return {};
      };
      // A fixed origin; the sign-in browser test replaces it in its SetUp.
      services_.web_origin = "http://127.0.0.1:1";
    }
    return services_;
  }
  std::shared_ptr<sorv_lib::cloud::Cloud> cloud() {
    // Built on the first call from the services as they stand at that moment; each later call
    // returns the same instance.
    if (!cloud_) cloud_ = std::make_shared<sorv_lib::cloud::Cloud>(services());
    return cloud_;
  }

  // Signs `email` in: a fresh token pair in the session and the store scoped to the account.
  std::string sign_in(const std::string& email) {
    auto pair = auth_.issue(email);
    EXPECT_TRUE(session_->store_access_token(pair.access));
    EXPECT_TRUE(session_->store_refresh_token(pair.refresh));
    // From here on, the store's rows are the rows of this account; a second `sign_in` switches
    // both the tokens and the rows.
    store_->set_user_key(email);
    return pair.access;
  }
  void set_proxy_url(std::optional<std::string> url) {
    // Read, change, hold: the other settings stay as they were, and `std::nullopt` leaves the
    // cloud with no backend URL.
    auto settings = sorv_lib::settings_snapshot(*settings_);
    settings.proxy_url = std::move(url);
    settings_->hold(settings);
  }

  template <typename T>
  T run(asio::awaitable<T> call) {
    // Blocks the calling thread until the coroutine has finished on the runtime; `get()` returns
    // the coroutine's value or rethrows its exception.
    return asio::co_spawn(runtime_->executor(), std::move(call), asio::use_future).get();
  }

  // Waits (polling, at most 10 s) until the condition holds.
  template <typename F>
  static bool eventually(F&& condition) {
    // 2000 polls 5 ms apart come to 10 s; the condition is checked once more after the last sleep.
    for (int i = 0; i < 2000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
  }

  void record_telemetry(const std::string& name, nlohmann::ordered_json props) {
    std::lock_guard lock(mutex_);
    telemetry_.emplace_back(name, std::move(props));
  }
  std::vector<std::string> telemetry_names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // Only the names, in the order they were recorded.
    for (const auto& [name, props] : telemetry_) out.push_back(name);
    return out;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<std::string> events(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : shell_->events.events_named(name)) {
      // A string payload comes back without its JSON quotes; any other payload comes back as its
      // JSON dump.
      out.push_back(e.payload.is_string() ? e.payload.get<std::string>() : e.payload.dump());
    }
    return out;
  }

  TempDir dir_;
  sorv_lib::platform::MemoryPlatform mp_;
  std::shared_ptr<sorv_lib::Runtime> runtime_ = std::make_shared<sorv_lib::Runtime>(2, 4);
  StandInAuth auth_;
  StandInBackend backend_;
  std::shared_ptr<sorv_lib::SessionStore> session_;
  std::shared_ptr<sorv_lib::AuthSession> auth_session_;
  std::shared_ptr<sorv_lib::SettingsHolder> settings_;
  std::shared_ptr<sorv_lib::HistoryStore> store_;
  std::shared_ptr<sorv_lib::platform::MemoryAppShell> shell_ =
      std::make_shared<sorv_lib::platform::MemoryAppShell>();

  // Guards `language_`, `open_fails_`, `opened_` and `telemetry_`, which the callbacks touch from
  // the runtime's threads while the test reads them.
  std::mutex mutex_;
  std::string language_ = "en";
  bool open_fails_ = false;
  std::vector<std::string> opened_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> telemetry_;

 private:
  bool services_ready_ = false;
  sorv_lib::cloud::CloudServices services_;
  std::shared_ptr<sorv_lib::cloud::Cloud> cloud_;
};

}  // namespace sorv_test

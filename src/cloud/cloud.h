// The account features of one desktop process: the browser sign-in hand-off, the account
// record, account deletion, the team calls, notes sync, the dictionary and snippet sync and
// the formatting lab. `Cloud` holds what they use of the running application (handed over by
// app/ at start-up, or by a test) and the process-wide values they keep: the sign-in
// generation, the refusal streak of the account record, and the vocabulary sync's guard and
// push queue. Thread-safe; shared by the page commands and the background tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/session.h"
#include "auth/session_store.h"
#include "ground/async_mutex.h"
#include "ground/build_config.h"
#include "ground/error.h"
#include "ground/runtime.h"
#include "net/telemetry.h"
#include "platform/app_handle.h"
#include "platform/app_shell.h"
#include "platform/clock.h"
#include "settings/settings.h"
#include "store/history_store.h"

namespace sorv_lib::cloud {

class PortProbe;
struct SigninAttempt;

// Waits of the sign-in hand-off; tests shorten them.
struct SigninTuning {
  std::chrono::milliseconds deadline{std::chrono::seconds(900)};  // per attempt
};

// What the account features use of the running application.
struct CloudServices {
  std::shared_ptr<Runtime> runtime;           // required: tasks and blocking transfers
  std::shared_ptr<SettingsHolder> settings;   // required: proxy_url, formatting fields
  std::shared_ptr<HistoryStore> store;        // notes, dictionary, snippets; null: none open
  std::shared_ptr<SessionStore> session;      // tokens; null: never signed in
  std::shared_ptr<AuthSession> auth;          // fresh tokens, refresh, user lookup
  std::shared_ptr<platform::AppHandle> app;   // events to the pages
  std::shared_ptr<platform::AppShell> shell;  // the main window's raise; null: none
  std::shared_ptr<platform::Clock> clock;     // required: the server clock check
  TelemetrySink telemetry;                    // empty: the process-wide telemetry
  std::function<std::string()> ui_language;   // "en", "es", ...; empty: "en"
  // Opens a web address in the user's default browser and reports the launcher's outcome.
  std::function<Result<void>(const std::string& url)> open_url;
  std::shared_ptr<PortProbe> ports;  // null: the real sockets of this machine
  // The product's web site: the sign-in pages and the only origin that may post a hand-off.
  std::string web_origin = build::kWebOrigin;
  SigninTuning signin;
};

struct SignedInBackend {
  std::string base;  // `proxy_url` without its trailing "/" characters
  std::string token;
};

class Cloud : public std::enable_shared_from_this<Cloud> {
 public:
  explicit Cloud(CloudServices services);
  ~Cloud();  // retires every sign-in attempt and waits for its thread
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  const CloudServices& services() const { return services_; }
  std::string ui_language() const;
  void telemetry(const std::string& name, nlohmann::ordered_json properties) const;
  void emit(const std::string& event, const nlohmann::ordered_json& payload) const;
  // A stored access token valid for more than two minutes more, refreshed when needed; the
  // token lifecycle's own error (normally "not signed in") when there is none.
  asio::awaitable<Result<std::string>> fresh_token() const;
  // The active user key of the store, when it belongs to the signed-in session's account:
  // none without a store, a key or a session, or when the two name different accounts.
  std::optional<std::string> session_user_key() const;
  // What a signed-in backend call starts with: the access token ("not signed in" without
  // one), then the backend address of the settings.
  asio::awaitable<Result<SignedInBackend>> signed_in_backend() const;
  // The same, for a call that acts on the local rows of the account `key`: "not signed in"
  // unless the token and the active key still belong to that account (a sign-out and another
  // sign-in may have come since the rows were read).
  asio::awaitable<Result<SignedInBackend>> backend_for(std::string key) const;
  // Whether the store's active key, and the session's account, still are `key`.
  bool still_signed_in_as(const std::string& key) const;

  // ---- sign-in generation: an attempt is current while the counter holds its number ----
  std::uint64_t signin_generation() const { return signin_generation_.load(); }
  // Advances the counter by one and wakes the waiting attempts; the new value.
  std::uint64_t advance_signin_generation();
  // Keeps an attempt's thread so it can be woken and, at the end, joined. An attempt whose
  // `generation` was passed before it was kept is woken at once: its waits have no time limit.
  void adopt_signin_thread(std::shared_ptr<SigninAttempt> attempt, std::thread thread,
                           std::uint64_t generation);

  // ---- the account record ----
  std::atomic<std::uint32_t> me_rejected_streak{0};

  // ---- vocabulary sync ----
  // The account key of the last pull that was started and has not failed.
  std::mutex reconcile_mutex;
  std::optional<std::string> last_reconciled_key;
  // One push at a time: held across the two PUTs of every push of this process.
  AsyncMutex push_guard;
  // The push queue of the desktop edits: a push task runs, and edits meanwhile ask for one
  // more.
  std::mutex push_queue_mutex;
  bool push_running = false;
  bool push_again = false;

  // ---- notes sync ----
  // How many full notes syncs run. While one runs, a deleted slot keeps its tombstone even
  // after the backend confirmed the delete: a sync that listed the slot before the delete
  // must find the tombstone and not create the slot again.
  std::mutex note_syncs_mutex;
  int full_note_syncs = 0;

 private:
  void reap_signin_threads(bool all);

  CloudServices services_;
  std::atomic<std::uint64_t> signin_generation_{0};

  std::mutex attempts_mutex_;
  struct Running {
    std::shared_ptr<SigninAttempt> attempt;
    std::thread thread;
  };
  std::vector<Running> attempts_;
};

}  // namespace sorv_lib::cloud

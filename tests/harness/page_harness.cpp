// The page test harness: serves the embedded pages on 127.0.0.1 exactly as the desktop shell
// does (same bytes, content types and policy header) and answers the calls that the browser
// test driver forwards from the pages: shell services through the window permission table,
// program commands through the real dispatcher over in-memory platform doubles and a
// temporary data folder ("real" mode) or from answers the test scripted ("scripted" mode).
// Emitted events and every call are recorded for the driver to fetch. Answers travel as the
// dispatcher's own JSON text, so the page sees their keys in the order the command wrote them.
//
// A scripted answer ("/script") wins over everything else in both modes: it stands for a shell
// service ("plugin:...") as well as for a program command, so a test can override one command
// of the real dispatcher. A stand-in auth service runs beside the pages; the driver forwards the
// pages' calls to the hosted auth service there ("/auth/user" adds an account to it).
//
// With --backend ("real" mode) the account features run too, against a stand-in backend whose
// tokens the stand-in auth service issues: "/backend/sign-in" {email} signs an account in (a
// token pair in the session, the store scoped to the account, `proxy_url` at the stand-in
// backend), and "/backend/notes" {status} makes its note routes answer that status (null: as
// usual).
//
// usage: page_harness [--scripted] [--backend]
// prints "DATA <data folder>", then "PORTS <page port> <control port> <auth port>" once the
// servers listen; ends on stdin EOF.
#include <httplib.h>

#include <chrono>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/state.h"
#include "auth/session.h"
#include "auth/session_store.h"
#include "cloud/cloud.h"
#include "commands/dispatch.h"
#include "ground/runtime.h"
#include "platform/memory/memory_platform.h"
#include "settings/settings.h"
#include "store/history_store.h"
#include "support/stand_in_server.h"
#include "support/test_support.h"
#include "window/app_config.h"
#include "window/assets.h"
#include "window/permissions.h"

using nlohmann::json;
using namespace sorv_lib;

namespace {

// Collects the events the core emits, for the driver to deliver to its pages.
class QueueingAppHandle final : public platform::AppHandle {
 public:
  void emit_all(const std::string& event, const nlohmann::ordered_json& payload) override {
    push({{"target", nullptr}, {"event", event}, {"payload", payload}});
  }
  void emit_to(const std::string& window, const std::string& event,
               const nlohmann::ordered_json& payload) override {
    push({{"target", window}, {"event", event}, {"payload", payload}});
  }
  nlohmann::ordered_json drain() {
    std::lock_guard lock(mutex_);
    nlohmann::ordered_json out = std::move(queue_);
    queue_ = nlohmann::ordered_json::array();
    return out;
  }

 private:
  void push(nlohmann::ordered_json e) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(e));
  }
  std::mutex mutex_;
  nlohmann::ordered_json queue_ = nlohmann::ordered_json::array();
};

// Answers of the shell's own services that the pages use, unless a test scripts them: the
// machine's facts, the window actions done, no update available, a restart that "happens".
json shell_service_answer(const std::string& key) {
  if (key == "plugin:os|platform") return "linux";
  if (key == "plugin:os|version") return "12";
  if (key == "plugin:app|version") return "1.47.0";
  if (key == "plugin:app|name") return "Sorvanel";
  if (key == "plugin:app|identifier") return "app.sorv.dictation";
  return nullptr;
}

// The driver's answer to one call: {"ok", "value", "events"}, with `value` (JSON text) as it is.
std::string reply_text(bool ok, std::string_view value, const nlohmann::ordered_json& events) {
  return std::string(R"({"ok":)") + (ok ? "true" : "false") + R"(,"value":)" + std::string(value) +
         R"(,"events":)" + events.dump() + "}";
}
std::string message(std::string_view text) {
  return nlohmann::ordered_json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

int main(int argc, char** argv) {
  bool scripted = false;
  bool with_backend = false;
  for (int i = 1; i < argc; ++i) {
    scripted = scripted || std::string(argv[i]) == "--scripted";
    with_backend = with_backend || std::string(argv[i]) == "--backend";
  }

  sorv_test::TempDir data;
  platform::MemoryPlatform mem;
  auto events = std::make_shared<QueueingAppHandle>();
  auto state = std::make_shared<AppState>();
  state->app = events;
  state->platform = mem.platform();
  state->runtime = std::make_shared<Runtime>(2, 1);
  state->data_dir = data.path();
  state->settings =
      std::make_shared<SettingsHolder>(mem.files, data / "settings.json", default_settings());
  if (auto store = open_history_store(data.path(), mem.clock)) state->store = *store;

  sorv_test::StandInAuth auth;
  auth.set_now([clock = mem.clock] {
    return std::chrono::duration_cast<std::chrono::seconds>(clock->now_wall().time_since_epoch())
        .count();
  });
  std::optional<sorv_test::StandInBackend> backend;
  if (with_backend) {
    backend.emplace();
    backend->check_tokens_with(&auth);
    state->session = std::make_shared<SessionStore>(mem.files, mem.protector);
    state->session->load(data.path());
    AuthSession::Options options;
    options.config = {auth.url(), "sb_publishable_test_key_0123456789abcdefghijk"};
    options.session = state->session;
    options.clock = mem.clock;
    options.runtime = state->runtime;
    options.telemetry = [](const std::string&, nlohmann::ordered_json) {};
    state->auth = std::make_shared<AuthSession>(std::move(options));
    cloud::CloudServices services;
    services.runtime = state->runtime;
    services.settings = state->settings;
    services.store = state->store;
    services.session = state->session;
    services.auth = state->auth;
    services.app = state->app;
    services.clock = mem.clock;
    services.telemetry = [](const std::string&, nlohmann::ordered_json) {};
    services.open_url = [](const std::string&) -> Result<void> {
      return fail(AppError::other("no browser in the page harness"));
    };
    state->cloud = std::make_shared<cloud::Cloud>(std::move(services));
  }

  std::mutex mutex;                                                  // guards the two below
  nlohmann::ordered_json script = nlohmann::ordered_json::object();  // command -> {ok, value}
  json calls = json::array();  // every call that reached the harness

  httplib::Server pages;
  pages.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    // The shell sees the path as the page asked for it, still percent-encoded.
    std::string path = req.target.substr(0, req.target.find('?'));
    auto answer = window::serve_asset(path);
    if (!answer) {
      res.status = 404;
      res.set_content(fmt_app_error(answer.error()), "text/plain");
      return;
    }
    if (answer->policy) res.set_header("Content-Security-Policy", *answer->policy);
    // The bytes as they are, as the shell hands them over: a body set with set_content would be
    // brotli-compressed at its slowest level for every request, about a second of CPU per page.
    auto body = std::make_shared<std::string>(std::move(answer->body));
    res.set_content_provider(body->size(), answer->content_type,
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(body->data() + offset, length);
                             });
  });
  const int page_port = pages.bind_to_any_port("127.0.0.1");
  const std::string page_origin = "http://127.0.0.1:" + std::to_string(page_port);

  httplib::Server control;
  control.Post("/invoke", [&](const httplib::Request& req, httplib::Response& res) {
    json call = json::parse(req.body, nullptr, false);
    if (!call.is_object()) {
      res.status = 400;
      return;
    }
    const std::string cmd = call.value("cmd", "");
    const std::string label = call.value("label", "");
    const std::string url = call.value("url", "");
    json args = call.contains("args") ? call["args"] : json::object();
    {
      std::lock_guard lock(mutex);
      calls.push_back({{"cmd", cmd}, {"args", args}, {"label", label}, {"url", url}});
    }
    bool ok = false;
    std::string value;  // JSON text
    std::optional<nlohmann::ordered_json> scripted_answer;
    {
      std::lock_guard lock(mutex);
      if (script.contains(cmd) && script[cmd].is_object()) scripted_answer = script[cmd];
    }
    auto allowed = window::check_page_call(cmd, label, url, page_origin);
    if (!allowed) {
      value = message(fmt_app_error(allowed.error()));
    } else if (scripted_answer) {
      ok = scripted_answer->value("ok", false);
      value = scripted_answer->value("value", nlohmann::ordered_json()).dump();
    } else if (*allowed == window::PageCall::ShellService) {
      ok = true;
      value = shell_service_answer(cmd).dump();
    } else if (scripted) {
      value = message("no scripted answer for " + cmd);
    } else {
      auto promise = std::make_shared<std::promise<commands::CommandAnswer>>();
      auto future = promise->get_future();
      commands::CommandRequest request;
      request.name = cmd;
      request.args = std::move(args);
      request.window = label;
      request.reply = [promise](commands::CommandAnswer a) { promise->set_value(std::move(a)); };
      if (!commands::dispatch_command(state, std::move(request))) {
        value = message(commands::command_not_found_text(cmd));
      } else if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        value = message("harness: " + cmd + " did not answer");
      } else {
        auto a = future.get();
        ok = a.ok;
        value = std::move(a.json);
      }
    }
    res.set_content(reply_text(ok, value, events->drain()), "application/json");
  });
  // Accounts of the stand-in auth service: {email, password, metadata}.
  control.Post("/auth/user", [&](const httplib::Request& req, httplib::Response& res) {
    json u = json::parse(req.body, nullptr, false);
    if (!u.is_object() || !u.value("email", json()).is_string()) {
      res.status = 400;
      return;
    }
    auto& user = auth.add_user(u["email"].get<std::string>(), u.value("password", ""));
    if (u.contains("metadata") && u["metadata"].is_object()) user.metadata = u["metadata"];
    res.set_content(json{{"id", user.id}}.dump(), "application/json");
  });
  // What the stand-in auth service received: [{method, target, body}].
  control.Get("/auth/requests", [&](const httplib::Request&, httplib::Response& res) {
    json out = json::array();
    for (const auto& r : auth.requests()) {
      out.push_back({{"method", r.method}, {"target", r.target}, {"body", r.body}});
    }
    res.set_content(out.dump(), "application/json");
  });
  control.Post("/script", [&](const httplib::Request& req, httplib::Response& res) {
    auto answers = nlohmann::ordered_json::parse(req.body, nullptr, false);
    if (!answers.is_object()) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(mutex);
    for (auto& [cmd, a] : answers.items()) script[cmd] = a;
    res.set_content("{}", "application/json");
  });
  // The account the local store files rows under, as a sign-in would set it ("real" mode).
  control.Post("/store-user", [&](const httplib::Request& req, httplib::Response& res) {
    auto u = nlohmann::ordered_json::parse(req.body, nullptr, false);
    if (!u.is_object() || !u.contains("email") || !u["email"].is_string() || !state->store) {
      res.status = 400;
      return;
    }
    state->store->set_user_key(u["email"].get<std::string>());
    res.set_content("{}", "application/json");
  });
  // A signed-in account at the stand-in backend (--backend): {email}.
  control.Post("/backend/sign-in", [&](const httplib::Request& req, httplib::Response& res) {
    auto u = nlohmann::ordered_json::parse(req.body, nullptr, false);
    if (!backend || !u.is_object() || !u.contains("email") || !u["email"].is_string()) {
      res.status = 400;
      return;
    }
    const std::string email = u["email"].get<std::string>();
    if (!auth.user(email)) auth.add_user(email, "harness-password");
    const auto pair = auth.issue(email);
    if (!state->session->store_access_token(pair.access) ||
        !state->session->store_refresh_token(pair.refresh)) {
      res.status = 500;
      return;
    }
    state->store->set_user_key(email);
    auto settings = settings_snapshot(*state->settings);
    settings.proxy_url = backend->url() + "/";
    state->settings->hold(settings);
    res.set_content("{}", "application/json");
  });
  // The status every note route of the stand-in backend answers (--backend): {status}, null
  // for the usual answers.
  control.Post("/backend/notes", [&](const httplib::Request& req, httplib::Response& res) {
    auto b = nlohmann::ordered_json::parse(req.body, nullptr, false);
    if (!backend || !b.is_object()) {
      res.status = 400;
      return;
    }
    const auto status = b.value("status", nlohmann::ordered_json());
    backend->answer_notes_with(status.is_number_integer() ? std::optional(status.get<int>())
                                                          : std::nullopt);
    res.set_content("{}", "application/json");
  });
  control.Post("/emit", [&](const httplib::Request& req, httplib::Response& res) {
    auto e = nlohmann::ordered_json::parse(req.body, nullptr, false);
    if (!e.is_object() || !e.contains("event")) {
      res.status = 400;
      return;
    }
    const auto payload = e.value("payload", nlohmann::ordered_json());
    if (e.value("target", nlohmann::ordered_json()).is_string()) {
      state->app->emit_to(e["target"].get<std::string>(), e["event"].get<std::string>(), payload);
    } else {
      state->app->emit_all(e["event"].get<std::string>(), payload);
    }
    res.set_content(nlohmann::ordered_json{{"events", events->drain()}}.dump(), "application/json");
  });
  control.Get("/calls", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex);
    res.set_content(calls.dump(), "application/json");
  });
  // A thread for every connection the browser and the driver keep open: a kept-alive connection
  // holds its thread until it has idled for 5 s, and with the default pool of 8 threads a page's
  // burst of calls waited that long for one.
  pages.new_task_queue = [] { return new httplib::ThreadPool(64); };
  control.new_task_queue = [] { return new httplib::ThreadPool(64); };
  const int control_port = control.bind_to_any_port("127.0.0.1");
  if (page_port <= 0 || control_port <= 0) {
    std::cerr << "page_harness: cannot bind to 127.0.0.1\n";
    return 1;
  }

  std::thread page_thread([&] { pages.listen_after_bind(); });
  std::thread control_thread([&] { control.listen_after_bind(); });
  while (!pages.is_running() || !control.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::cout << "DATA " << data.path().string() << std::endl;
  std::cout << "PORTS " << page_port << " " << control_port << " " << auth.port() << std::endl;

  // The driver ends the harness by closing its standard input.
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  pages.stop();
  control.stop();
  page_thread.join();
  control_thread.join();
  state->cloud.reset();
  state->runtime->shutdown();
  return 0;
}

// A command context over memory doubles and a temporary data folder (with a session store
// that writes "session.json" there and a memory shell for the launcher and the
// launch-at-login entry), telemetry recorded, and a way to invoke a command through the real
// dispatcher and wait for its answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ground/runtime.h"
#include "settings/settings.h"
#include "commands/context.h"
#include "commands/dispatch.h"
#include "commands/quick_mode.h"
#include "desktop/hotkeys.h"
#include "platform/memory/memory_app_shell.h"
#include "platform/memory/memory_platform.h"
#include "platform/memory/recording_app_handle.h"
#include "support/test_support.h"

namespace sorv_test {

struct Invocation {
  bool found = false;             // the name is in the table
  bool answered_at_once = false;  // the answer came before dispatch returned
  std::shared_ptr<std::promise<sorv_lib::commands::CommandAnswer>> promise;
  std::future<sorv_lib::commands::CommandAnswer> answer;

  // Waits for the answer (at most a few seconds).
  sorv_lib::commands::CommandAnswer get() {
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "command did not answer";
      return {};
    }
    return answer.get();
  }
  // The answer's JSON value (the result, or the error's string).
  nlohmann::json value() { return nlohmann::json::parse(get().json); }
};

class CommandFixture : public ::testing::Test {
 protected:
  explicit CommandFixture(std::size_t workers = 2) {
    events = std::make_shared<sorv_lib::platform::RecordingAppHandle>();
    state = std::make_shared<sorv_lib::commands::CommandContext>();
    state->app = events;
    state->platform = mem.platform();
    state->runtime = std::make_shared<sorv_lib::Runtime>(workers, 1);
    state->data_dir = dir.path();
    state->settings = std::make_shared<sorv_lib::SettingsHolder>(mem.files, dir / "settings.json",
                                                                 sorv_lib::default_settings());
    state->shell = shell;
    session = std::make_shared<sorv_lib::SessionStore>(mem.files, mem.protector);
    session->load(dir.path());
    state->session = session;
    state->telemetry = [this](const std::string& name, nlohmann::ordered_json properties) {
      std::lock_guard lock(telemetry_mutex_);
      telemetry_.emplace_back(name, std::move(properties));
    };
  }
  ~CommandFixture() override { state->runtime->shutdown(); }

  // Live hotkeys over these services, reading the state's settings, with the double-Ctrl
  // gesture rotating the quick mode as the application wires it. They hold the state only
  // weakly (the state holds them); `take` and `latch` must outlive them.
  void install_hotkeys(std::shared_ptr<sorv_lib::platform::GlobalShortcuts> shortcuts,
                       std::shared_ptr<sorv_lib::platform::InputHooks> hooks,
                       std::shared_ptr<sorv_lib::desktop::TakeControl> take,
                       std::function<bool()> recording, sorv_lib::desktop::LatchState* latch) {
    std::weak_ptr<sorv_lib::commands::CommandContext> weak = state;
    auto settings = [weak] {
      auto held = weak.lock();
      return held ? sorv_lib::settings_snapshot(*held->settings) : sorv_lib::default_settings();
    };
    sorv_lib::desktop::HandlerContext handler;
    handler.take = std::move(take);
    handler.clock = mem.clock;
    handler.settings = settings;
    handler.recording = std::move(recording);
    handler.spawn = [](std::function<void()> task) { task(); };
    handler.latch = latch;
    sorv_lib::desktop::HotkeysContext context;
    context.shortcuts = std::move(shortcuts);
    context.hooks = std::move(hooks);
    context.handler = std::make_shared<sorv_lib::desktop::HotkeyHandler>(std::move(handler));
    context.settings = settings;
    context.rotate_quick_mode = [weak]() -> sorv_lib::Result<void> {
      auto held = weak.lock();
      if (!held) return {};
      auto rotated = sorv_lib::commands::rotate_quick_mode(held);
      if (!rotated) return sorv_lib::fail(rotated.error());
      return {};
    };
    state->hotkeys = std::make_shared<sorv_lib::desktop::Hotkeys>(std::move(context));
    ASSERT_TRUE(state->hotkeys->apply_hotkeys());
  }

  // Changes the held settings without writing the file (as if start-up had loaded them).
  void change_settings(const std::function<void(sorv_lib::Settings&)>& change) {
    auto settings = sorv_lib::settings_snapshot(*state->settings);
    change(settings);
    state->settings->hold(std::move(settings));
  }
  sorv_lib::Settings current_settings() { return sorv_lib::settings_snapshot(*state->settings); }
  const std::filesystem::path& settings_path() { return state->settings->path(); }

  // The properties of every telemetry event of that name, in the order they were sent.
  std::vector<nlohmann::ordered_json> telemetry_named(const std::string& name) {
    std::lock_guard lock(telemetry_mutex_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [event, properties] : telemetry_) {
      if (event == name) out.push_back(properties);
    }
    return out;
  }

  Invocation invoke(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                    bool bytes_payload = false) {
    Invocation inv;
    inv.promise = std::make_shared<std::promise<sorv_lib::commands::CommandAnswer>>();
    inv.answer = inv.promise->get_future();
    sorv_lib::commands::CommandRequest request;
    request.name = name;
    request.args = std::move(args);
    request.bytes_payload = bytes_payload;
    request.reply = [p = inv.promise](sorv_lib::commands::CommandAnswer a) {
      p->set_value(std::move(a));
    };
    inv.found = sorv_lib::commands::dispatch_command(state, std::move(request));
    inv.answered_at_once =
        inv.answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    return inv;
  }

  // Runs a command and expects it to fail; returns the failure text.
  std::string error_of(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto inv = invoke(name, std::move(args));
    EXPECT_TRUE(inv.found) << name;
    auto answer = inv.get();
    EXPECT_FALSE(answer.ok) << name << " answered " << answer.json;
    auto value = nlohmann::json::parse(answer.json);
    return value.is_string() ? value.get<std::string>() : answer.json;
  }
  // Runs a command and expects it to succeed; returns its answer as sent (key order kept).
  std::string text_of(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto inv = invoke(name, std::move(args));
    EXPECT_TRUE(inv.found) << name;
    auto answer = inv.get();
    EXPECT_TRUE(answer.ok) << name << " failed with " << answer.json;
    return answer.json;
  }
  // Runs a command and expects it to succeed; returns its result.
  nlohmann::json result_of(const std::string& name,
                           nlohmann::json args = nlohmann::json::object()) {
    auto inv = invoke(name, std::move(args));
    EXPECT_TRUE(inv.found) << name;
    auto answer = inv.get();
    EXPECT_TRUE(answer.ok) << name << " failed with " << answer.json;
    return nlohmann::json::parse(answer.json);
  }

  TempDir dir;
  sorv_lib::platform::MemoryPlatform mem;
  std::shared_ptr<sorv_lib::platform::RecordingAppHandle> events;
  // Windows, launcher and launch-at-login entry; its own events are not the state's.
  std::shared_ptr<sorv_lib::platform::MemoryAppShell> shell =
      std::make_shared<sorv_lib::platform::MemoryAppShell>();
  std::shared_ptr<sorv_lib::SessionStore> session;
  std::shared_ptr<sorv_lib::commands::CommandContext> state;

 private:
  std::mutex telemetry_mutex_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> telemetry_;
};

}  // namespace sorv_test

// A command context over memory doubles and a temporary data folder, and a way to invoke a
// command through the real dispatcher and wait for its answer.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ground/runtime.h"
#include "settings/settings.h"
#include "commands/context.h"
#include "commands/dispatch.h"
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
  }
  ~CommandFixture() override { state->runtime->shutdown(); }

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
  std::shared_ptr<sorv_lib::commands::CommandContext> state;
};

}  // namespace sorv_test

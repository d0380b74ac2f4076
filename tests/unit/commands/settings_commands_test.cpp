#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "meeting/running.h"
#include "settings/settings.h"
#include "support/write_faults.h"
#include "unit/commands/command_fixture.h"

using nlohmann::json;
using sorv_lib::settings_snapshot;
using sorv_lib::settings_to_value;

namespace {

class SettingsCommandsTest : public sorv_test::CommandFixture {
 protected:
  // Page arguments arrive as JSON text: numbers are read as the parser reads them.
  static json consent(int value) {
    return json::parse(fmt::format(R"({{"patch": {{"cloud_consent_version": {}}}}})", value));
  }
  // What a new process would load from the data folder.
  sorv_lib::Settings on_disk() {
    auto text = sorv_test::read_file(state->settings->path());
    auto parsed = sorv_lib::parse_settings(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : sorv_lib::Settings{};
  }
};

TEST_F(SettingsCommandsTest, GetSettingsAnswersTheHeldRecordAtOnceInFieldOrder) {
  auto inv = invoke("get_settings", {{"ignored", 1}});
  ASSERT_TRUE(inv.answered_at_once);
  auto answer = inv.get();
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, settings_to_value(settings_snapshot(*state->settings)).dump());
  EXPECT_TRUE(answer.json.starts_with(R"({"cloud_consent_version":0,"hotkey":"Ctrl+Space",)"))
      << answer.json;
  // The opacity reads as the float it is, not as its double expansion.
  EXPECT_NE(answer.json.find(R"("sorv_bar_opacity":0.93,)"), std::string::npos) << answer.json;
}

// The pages ask the core whether there is a backend: the record as start-up loads it from
// the settings file decides, the same way for the page as for the core's own requests.
TEST_F(SettingsCommandsTest, BackendUrlAnswersTheLoadedBackendOrNullForOwnKeys) {
  struct Case {
    json proxy_url;  // as settings.json holds it; a discarded value leaves the key out
    json answer;
  };
  const Case cases[] = {
      {json(json::value_t::discarded), "https://api.sorvanel.app"},
      {nullptr, "https://api.sorvanel.app"},
      {"", nullptr},
      {" \t ", nullptr},
      {" https://relay.example.test// ", "https://relay.example.test"},
  };
  for (const auto& c : cases) {
    json file = json::parse(settings_to_value(sorv_lib::default_settings()).dump());
    file.erase("proxy_url");
    if (!c.proxy_url.is_discarded()) file["proxy_url"] = c.proxy_url;
    ASSERT_TRUE(mem.files->write_file_atomic(settings_path(), file.dump()));
    auto loaded = sorv_lib::load_settings(*mem.files, dir.path());
    ASSERT_TRUE(loaded) << file.dump();
    change_settings([&](sorv_lib::Settings& s) { s = *loaded; });
    auto inv = invoke("backend_url");
    ASSERT_TRUE(inv.answered_at_once) << c.proxy_url.dump();
    EXPECT_EQ(inv.value(), c.answer) << c.proxy_url.dump();
  }
}

TEST_F(SettingsCommandsTest, UpdateSavesTheNormalisedPatchAndAnswersTheSavedRecord) {
  auto inv = invoke("update_settings", {{"patch",
                                         {{"user_email", "  Ada@Example.COM "},
                                          {"proxy_url", " https://api.example.test// "},
                                          {"sorv_bar_opacity", 0.05},
                                          {"theme", "dark"},
                                          {"mic_id", nullptr}}}});
  auto answer = inv.get();
  ASSERT_TRUE(answer.ok) << answer.json;

  auto held = settings_snapshot(*state->settings);
  EXPECT_EQ(held.user_email, "ada@example.com");
  EXPECT_EQ(held.proxy_url, "https://api.example.test");
  EXPECT_FLOAT_EQ(held.sorv_bar_opacity, 0.2f);
  EXPECT_EQ(held.theme, sorv_lib::Theme::Dark);
  EXPECT_EQ(answer.json, settings_to_value(held).dump());
  EXPECT_EQ(on_disk(), held);
  EXPECT_TRUE(events->events_named("sorv:quick-mode").empty());
}

TEST_F(SettingsCommandsTest, ConsentIsResetWhenTheBackendChangesInTheSamePatch) {
  auto result = result_of(
      "update_settings",
      json::parse(R"({"patch": {"cloud_consent_version": 1, "proxy_url": "https://b"}})"));
  EXPECT_EQ(result["cloud_consent_version"], 0);
  EXPECT_EQ(result_of("update_settings", consent(1))["cloud_consent_version"], 1);
}

TEST_F(SettingsCommandsTest, BackendUrlTheTokenMustNotTravelToIsRefused) {
  const std::string refused =
      "proxy_url must be an https:// address (http:// only for a loopback host)";
  struct Case {
    json url;
    std::optional<std::string> stored;  // none: refused
  };
  const Case cases[] = {
      {"https://api.example.test", "https://api.example.test"},
      {"  https://x//", "https://x"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://[::1]:9000", "http://[::1]:9000"},
      {"http://localhost", "http://localhost"},
      {"http://example.com", std::nullopt},
      {"ftp://127.0.0.1", std::nullopt},
      {"no url", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) {
    state->settings->hold(sorv_lib::default_settings());
    std::filesystem::remove(settings_path());
    auto answer =
        invoke("update_settings", {{"patch", {{"proxy_url", c.url}, {"theme", "dark"}}}}).get();
    if (c.stored) {
      ASSERT_TRUE(answer.ok) << c.url << ": " << answer.json;
      EXPECT_EQ(json::parse(answer.json)["proxy_url"], *c.stored);
      EXPECT_EQ(on_disk().proxy_url, c.stored);
    } else {
      EXPECT_EQ(answer.json, json(refused).dump()) << c.url;
      // Nothing of the patch is saved.
      EXPECT_EQ(current_settings(), sorv_lib::default_settings()) << c.url;
      EXPECT_FALSE(std::filesystem::exists(settings_path())) << c.url;
    }
  }
  // Clearing the backend is always allowed.
  EXPECT_TRUE(
      result_of("update_settings", {{"patch", {{"proxy_url", nullptr}}}})["proxy_url"].is_null());
}

TEST_F(SettingsCommandsTest, QuickModeChangeIsAnnouncedToEveryWindow) {
  result_of("update_settings", {{"patch", {{"quick_mode", "prompt"}}}});
  auto sent = events->events_named("sorv:quick-mode");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].window, "");
  EXPECT_EQ(sent[0].payload, "prompt");
  // The same mode again changes nothing and announces nothing.
  result_of("update_settings", {{"patch", {{"quick_mode", "prompt"}}}});
  EXPECT_EQ(events->events_named("sorv:quick-mode").size(), 1u);
}

TEST_F(SettingsCommandsTest, TurningCloudProcessingOffIsRefusedWhileCapturing) {
  const std::string busy =
      "Stop recording and wait for processing to finish before turning off cloud processing.";
  {
    auto s = settings_snapshot(*state->settings);
    s.cloud_consent_version = 1;
    state->settings->hold(s);
  }

  state->recording.set(true);
  EXPECT_EQ(error_of("update_settings", consent(0)), busy);
  EXPECT_FALSE(std::filesystem::exists(state->settings->path()));
  // Turning it on, or any patch without the key, is never refused.
  EXPECT_EQ(result_of("update_settings", consent(1))["cloud_consent_version"], 1);
  result_of("update_settings", {{"patch", {{"theme", "light"}}}});
  state->recording.set(false);

  state->take_started.set(std::chrono::steady_clock::now());
  EXPECT_EQ(error_of("update_settings", consent(0)), busy);
  state->take_started.set(std::nullopt);

  // A meeting start, stop or cancel under way, and a registered meeting of any age.
  state->meeting->operation.store(true);
  EXPECT_EQ(error_of("update_settings", consent(0)), busy);
  state->meeting->operation.store(false);
  state->meeting->write([&](std::optional<sorv_lib::meeting::RunningMeeting>& m) {
    m.emplace();
    m->started = mem.clock->now_monotonic() - std::chrono::hours(9);
  });
  EXPECT_EQ(error_of("update_settings", consent(0)), busy);
  state->meeting->write([](std::optional<sorv_lib::meeting::RunningMeeting>& m) { m.reset(); });

  EXPECT_EQ(result_of("update_settings", consent(0))["cloud_consent_version"], 0);
}

TEST_F(SettingsCommandsTest, BadPatchesFailBeforeAnythingIsSaved) {
  struct Case {
    json args;
    std::string error;
  };
  const std::string prefix = "invalid args `patch` for command `update_settings`: ";
  const Case cases[] = {
      {json::object(), prefix + "command update_settings missing required key patch"},
      {{{"Patch", json::object()}}, prefix + "command update_settings missing required key patch"},
      {json::array(), prefix + "command update_settings missing required key patch"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of("update_settings", c.args), c.error);

  for (const json& bad :
       {json(nullptr), json("x"), json({{"theme", "purple"}}), json({{"polish_enabled", "yes"}}),
        json({{"hotkey", nullptr}, {"theme", 3}})}) {
    auto text = error_of("update_settings", {{"patch", bad}});
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_GT(text.size(), prefix.size()) << text;
  }
  EXPECT_FALSE(std::filesystem::exists(state->settings->path()));
  EXPECT_EQ(settings_snapshot(*state->settings), sorv_lib::default_settings());
}

// Each write of a save failing in turn (once, and for good as on a full disk): the answer is
// the saved record, or the words of a change not saved (never a key the shortcut cannot use),
// and the held record and the file stay as they were.
TEST_F(SettingsCommandsTest, AFailedWriteLeavesTheHeldRecordAndTheFileAloneAndSaysWhy) {
  using sorv_test::WriteFaultRun;
  std::string before;
  sorv_test::walk_both_write_faults(
      *mem.files,
      [&] {
        result_of("update_settings", {{"patch", {{"theme", "light"}}}});
        before = sorv_test::read_file(state->settings->path());
      },
      [&] {
        return invoke("update_settings", {{"patch", {{"theme", "dark"}}}}).get();
      },
      [&](const WriteFaultRun& run, const sorv_lib::commands::CommandAnswer& answer) {
        if (!run.failed) {
          EXPECT_TRUE(answer.ok) << answer.json;
          EXPECT_EQ(settings_snapshot(*state->settings).theme, sorv_lib::Theme::Dark);
          return;
        }
        ASSERT_FALSE(answer.ok);
        EXPECT_EQ(json::parse(answer.json),
                  "settings_not_saved: Your change was not saved: the disk is full. Free some "
                  "space and try again; your previous settings are still in use.");
        EXPECT_EQ(settings_snapshot(*state->settings).theme, sorv_lib::Theme::Light);
        EXPECT_EQ(sorv_test::read_file(state->settings->path()), before);
      });

  // No right to write, in the UI language.
  state->ui_language = [] { return std::string("de"); };
  mem.files->fail_writes("Permission denied (os error 13)");
  EXPECT_EQ(error_of("update_settings", {{"patch", {{"theme", "light"}}}}),
            "settings_not_saved: Ihre Änderung wurde nicht gespeichert: Sorvanel darf nicht in "
            "seinen Datenordner schreiben. Ihre bisherigen Einstellungen gelten weiter.");
  mem.files->heal();
}

}  // namespace

// The system and permission commands through the dispatcher: the launcher and its refusals,
// the constant permission answers, the machine id checked against Python's hmac and
// systemd-id128, the busy check with its stuck marker, and the install id merge read back
// with Python's json.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "commands/system_commands.h"
#include "ground/build_config.h"
#include "meeting/running.h"
#include "support/command.h"
#include "support/log_capture.h"
#include "unit/commands/command_fixture.h"

using nlohmann::json;
using sorv_test::run_command;
using sorv_test::shell_quote;
using namespace std::chrono_literals;

namespace {

// The install id the core reports through state->install_id. resolve_install_id answers it unless
// the page offers a usable different one.
constexpr const char* kCoreId = "6f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";

class SystemCommandsTest : public sorv_test::CommandFixture {
 protected:
  SystemCommandsTest() {
    state->install_id = [] { return std::optional<std::string>(kCoreId); };
  }

  // What Python's hmac makes of each machine id file: the reference for our derivation. One
  // interpreter answers for all the files, one line each.
  static std::vector<json> python_machine_ids(const std::vector<std::filesystem::path>& files) {
    // For each file, the script strips trailing white space and requires exactly 32 hex digits,
    // not all zero; otherwise it prints null. It keys HMAC-SHA256 with the id's bytes over the app
    // id's bytes and keeps 16 bytes. It sets the version-4 and variant bits and prints a quoted
    // UUID, so each line parses as JSON.
    const std::string script =
        "import hmac, hashlib, re, sys, uuid\n"
        "for name in sys.argv[2:]:\n"
        "    text = open(name).read().rstrip()\n"
        "    if not re.fullmatch('[0-9a-fA-F]{32}', text) or int(text, 16) == 0:\n"
        "        print('null'); continue\n"
        "    mac = bytearray(hmac.new(bytes.fromhex(text), bytes.fromhex(sys.argv[1]),\n"
        "                             hashlib.sha256).digest()[:16])\n"
        "    mac[6] = (mac[6] & 0x0F) | 0x40\n"
        "    mac[8] = (mac[8] & 0x3F) | 0x80\n"
        "    print('\"%s\"' % uuid.UUID(bytes=bytes(mac)))\n";
    // The build's app id is the script's first argument; the file paths follow it.
    std::string command =
        "python3 -c " + shell_quote(script) + " " + std::string(sorv_lib::build::kMachineIdAppId);
    for (const auto& file : files) command += " " + shell_quote(file.string());
    auto result = run_command(command);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    std::vector<json> answers;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) answers.push_back(json::parse(line));
    EXPECT_EQ(answers.size(), files.size()) << result.output;
    // Keeps one answer per file even if the interpreter printed fewer lines, after the size check
    // has reported the mismatch.
    answers.resize(files.size());
    return answers;
  }
};

// ---- the launcher -----------------------------------------------------------------------------

TEST_F(SystemCommandsTest, OnlyHttpsAddressesAreHandedToTheLauncher) {
  struct Case {
    std::string url;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"https://sorvanel.app/help", std::nullopt},
      {"https://", std::nullopt},  // the scheme alone passes on to the launcher
      {"HTTPS://sorvanel.app", "only https URLs allowed"},
      {"http://sorvanel.app", "only https URLs allowed"},
      {"https:/x", "only https URLs allowed"},
      {"", "only https URLs allowed"},
  };
  for (const auto& c : cases) {
    auto inv = invoke("open_external_url", {{"url", c.url}});
    EXPECT_TRUE(inv.answered_at_once);
    auto answer = inv.get();
    EXPECT_EQ(answer.json, c.error ? json(*c.error).dump() : "null") << c.url;
  }
  // Only the accepted addresses reached the shell.
  EXPECT_EQ(shell->opened_urls(),
            (std::vector<std::string>{"https://sorvanel.app/help", "https://"}));

  // With no registered schemes, the launcher's own error comes back.
  shell->url_schemes.clear();
  EXPECT_EQ(error_of("open_external_url", {{"url", "https://sorvanel.app"}}),
            "open url: no program handles \"https\" addresses");
}

TEST_F(SystemCommandsTest, SettingsPagesOfOtherDesktopsFindNoHandlerHere) {
  // The in-memory shell handles neither settings scheme by default. Pane names are case-sensitive,
  // so "Microphone" is unknown before any launch.
  EXPECT_EQ(error_of("open_privacy_settings", {{"pane", "microphone"}}),
            "open settings: no program handles \"x-apple.systempreferences\" addresses");
  EXPECT_EQ(error_of("open_mic_settings"),
            "open mic settings: no program handles \"ms-settings\" addresses");
  EXPECT_EQ(error_of("open_privacy_settings", {{"pane", "Microphone"}}),
            "unknown settings pane: Microphone");

  // Where a handler exists, each pane opens its own address.
  shell->url_schemes = {"x-apple.systempreferences", "ms-settings"};
  result_of("open_privacy_settings", {{"pane", "microphone"}});
  result_of("open_privacy_settings", {{"pane", "accessibility"}});
  result_of("open_mic_settings");
  EXPECT_EQ(shell->opened_urls(),
            (std::vector<std::string>{
                "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
                "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
                "ms-settings:privacy-microphone"}));
}

TEST_F(SystemCommandsTest, PermissionQueriesAnswerConstants) {
  // These answers do not depend on any state.
  EXPECT_EQ(text_of("mac_permissions"), R"({"accessibility":true,"microphone":"granted"})");
  EXPECT_EQ(text_of("request_accessibility"), "true");
  EXPECT_EQ(text_of("request_microphone"), "null");
  EXPECT_EQ(text_of("microphone_blocked"), "false");
}

// ---- machine id -------------------------------------------------------------------------------

TEST_F(SystemCommandsTest, MachineIdIsDerivedAsPythonsHmacDerivesIt) {
  const std::string id = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool some;
  };
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Valid means exactly 32 hex digits in either case, not all zero, with or without the trailing
  // line feed.
  const Case cases[] = {
      {"as the system writes it", id + "\n", true},
      {"without the line feed", id, true},
      {"in capitals", upper + "\n", true},
      {"another machine", "0123456789abcdef0123456789abcdef\n", true},
      {"31 digits", id.substr(1) + "\n", false},
      {"33 digits", id + "0\n", false},
      {"not hexadecimal", "3d1219c7c4c5404aaa1f6d2a48adfdzz\n", false},
      {"all zeros", std::string(32, '0') + "\n", false},
      {"with hyphens", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4\n", false},
      {"empty", "", false},
      {"no file", std::nullopt, false},
  };
  // Every case's file first, so that Python derives all the expected ids at once.
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> written;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Every case gets a path, but the no-file case's path is never written.
    files.push_back(dir / fmt::format("machine-id-{}", i));
    if (cases[i].content) {
      sorv_test::write_file(files.back(), *cases[i].content);
      written.push_back(files.back());
    }
  }
  // Expected answers exist only for written files, and next_expected walks them in the same order.
  const auto expected = python_machine_ids(written);
  std::size_t next_expected = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    state->machine_id_file = files[i];
    auto inv = invoke("device_machine_id");
    EXPECT_TRUE(inv.answered_at_once);
    auto answer = inv.value();
    EXPECT_EQ(answer.is_string(), c.some) << answer;
    // The answer must match Python's, null included, for every file that exists.
    if (c.content) {
      EXPECT_EQ(answer, expected[next_expected++]);
    }
    if (c.some) {
      // Never the raw id, in any form.
      std::string plain = answer.get<std::string>();
      // Hyphens are removed, so the raw id cannot pass in UUID layout either.
      std::erase(plain, '-');
      EXPECT_NE(plain, id);
    }
  }
}

TEST_F(SystemCommandsTest, MachineIdMatchesSystemdOnThisMachine) {
  auto reference = run_command(fmt::format("systemd-id128 machine-id --app-specific={} --uuid",
                                           sorv_lib::build::kMachineIdAppId));
  // Exit status 127 is the shell's "command not found".
  if (reference.exit_code == 127) GTEST_SKIP() << "systemd-id128 is not installed";
  auto ours = result_of("device_machine_id");  // the real /etc/machine-id
  // When systemd finds no usable id, ours must be null too.
  if (reference.exit_code != 0) {
    EXPECT_TRUE(ours.is_null()) << "systemd-id128 found no machine id: " << reference.output;
    return;
  }
  while (!reference.output.empty() && reference.output.back() == '\n') reference.output.pop_back();
  EXPECT_EQ(ours, reference.output);
}

// ---- busy -------------------------------------------------------------------------------------

TEST_F(SystemCommandsTest, ATakeIsBusyUntilItsMarkerIsFourHoursOld) {
  struct Case {
    std::optional<std::chrono::seconds> age;  // none: no take
    bool busy;
  };
  // 14,399 s is one second short of four hours, so the marker still counts as a take.
  const Case cases[] = {
      {std::nullopt, false},
      {0s, true},
      {1s, true},
      {14'399s, true},
  };
  for (const auto& c : cases) {
    if (c.age) {
      state->take_started.set(mem.clock->now_monotonic() - *c.age);
    } else {
      state->take_started.set(std::nullopt);
    }
    auto inv = invoke("is_busy");
    EXPECT_TRUE(inv.answered_at_once);
    EXPECT_EQ(inv.value(), c.busy) << (c.age ? c.age->count() : -1);
  }
  // None of these ages is old enough to be treated as stuck.
  EXPECT_TRUE(telemetry_named("heal.busy_flag_stuck").empty());
}

TEST_F(SystemCommandsTest, AMeetingIsBusyWhileItsOperationRunsOrForEightHours) {
  // A meeting start under way counts even without a take.
  state->meeting->operation.store(true);
  EXPECT_EQ(result_of("is_busy"), true);
  state->meeting->operation.store(false);
  struct Case {
    std::chrono::seconds age;
    bool busy;
  };
  // At exactly 28,800 s, eight hours, the meeting no longer counts.
  const Case cases[] = {{1h, true}, {28'799s, true}, {28'800s, false}, {9h, false}};
  for (const auto& c : cases) {
    state->meeting->write([&](std::optional<sorv_lib::meeting::RunningMeeting>& m) {
      m.emplace();
      m->started = mem.clock->now_monotonic() - c.age;
    });
    EXPECT_EQ(result_of("is_busy"), c.busy) << c.age.count();
  }
  state->meeting->write([](std::optional<sorv_lib::meeting::RunningMeeting>& m) { m.reset(); });
  EXPECT_EQ(result_of("is_busy"), false);
}

TEST_F(SystemCommandsTest, AStuckBusyMarkerIsReportedOnceAndCleared) {
  sorv_test::LogCapture log;
  const std::string refused =
      "Stop recording and wait for processing to finish before turning off cloud processing.";
  // Five hours is past the four-hour limit, but only is_busy clears the marker.
  state->take_started.set(mem.clock->now_monotonic() - 5h);
  // While it stands, the marker also holds back turning cloud processing off.
  EXPECT_EQ(error_of("update_settings", {{"patch", {{"cloud_consent_version", 0}}}}), refused);

  // is_busy clears the stale marker and answers false. It reports 5 h as 18000 s in both telemetry
  // and the log.
  EXPECT_EQ(result_of("is_busy"), false);
  EXPECT_EQ(state->take_started.get(), std::nullopt);
  auto sent = telemetry_named("heal.busy_flag_stuck");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dump(), R"({"stuck_for_s":18000,"recording":false})");
  auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "warning busy flag stuck for 18000s — ignoring it so update checks resume"),
            1);
  // With the marker gone, the earlier refused change is accepted.
  EXPECT_EQ(result_of("update_settings",
                      {{"patch", {{"cloud_consent_version", 0}}}})["cloud_consent_version"],
            0);

  // Once per process: a later stuck marker is cleared without a second report.
  state->recording.set(true);
  state->take_started.set(mem.clock->now_monotonic() - 6h);
  EXPECT_EQ(result_of("is_busy"), false);
  EXPECT_EQ(state->take_started.get(), std::nullopt);
  EXPECT_EQ(telemetry_named("heal.busy_flag_stuck").size(), 1u);
}

// ---- install id -------------------------------------------------------------------------------

TEST_F(SystemCommandsTest, ThePagesInstallIdIsAdoptedOnlyWhenItIsAUsableOtherId) {
  const auto record = dir / "install.json";
  // "install.json" as Python's json reads it; null when there is none.
  auto recorded_id = [&]() -> json {
    if (!std::filesystem::exists(record)) return nullptr;
    auto result = run_command(
        "python3 -c 'import json, sys; "
        "print(json.dumps(json.load(open(sys.argv[1]))))' " +
        shell_quote(record.string()));
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return json::parse(result.output);
  };
  const std::string other = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string upper = "ABCDEF01-2345-4678-89AB-CDEF01234567";
  struct Case {
    json webview_id;  // null: the key is absent
    std::string answer;
    bool written;
  };
  // Absent, empty, same, fallback-shaped, 35-character and non-UUID ids all keep the core's id.
  // Surrounding white space is trimmed, and an upper-case id is adopted as sent.
  const Case cases[] = {
      {nullptr, kCoreId, false},
      {"", kCoreId, false},
      {kCoreId, kCoreId, false},
      {"00000000-0000-4000-8000-0123456789ab", kCoreId, false},  // the core's fallback shape
      {other.substr(1), kCoreId, false},                         // 35 characters
      {"0a1b2c3d-4e5f-4a6b-8c7d_9e0f1a2b3c4d", kCoreId, false},  // not a UUID
      {"  " + other + "\n", other, true},
      {upper, upper, true},  // adopted as sent, not lower-cased
  };
  for (const auto& c : cases) {
    // Removing the record makes each case's write, or lack of one, visible on its own.
    std::filesystem::remove(record);
    json args = json::object();
    if (!c.webview_id.is_null()) args["webviewId"] = c.webview_id;
    auto inv = invoke("resolve_install_id", args);
    EXPECT_TRUE(inv.answered_at_once);
    EXPECT_EQ(inv.value(), c.answer) << c.webview_id;
    if (c.written) {
      // The record holds the adopted id and the build's version.
      EXPECT_EQ(recorded_id(),
                (json{{"install_id", c.answer}, {"last_version", sorv_lib::build::kVersion}}));
    } else {
      EXPECT_TRUE(recorded_id().is_null()) << c.webview_id;
    }
  }
  // Two adoptions, one report: the first.
  auto sent = telemetry_named("heal.install_id_merged");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dump(),
            nlohmann::ordered_json({{"reported_id", kCoreId}, {"adopted_id", other}}).dump());
  // An explicit null behaves as an absent key, and the answer is again the core's id.
  EXPECT_EQ(result_of("resolve_install_id", {{"webviewId", nullptr}}), kCoreId);
}

}  // namespace

/*
 * Tests the command layer in four parts: the table of names and where each runs, dispatch through
 * the real dispatcher, the CommandArgs reader with its exact error texts, and the answer encoders.
 * The table, argument and answer tests call the library directly. The dispatch tests go through
 * CommandFixture's invoke, which records whether the reply came before dispatch_command returned.
 * A test-only Page enumeration gets an ArgDecoder specialisation, so the reader's enum path is
 * checked alongside strings, booleans and numbers. The read_required and read_optional helpers
 * turn either a value or an error into one comparable string.
 */
#include <latch>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/dispatch.h"
#include "unit/commands/command_fixture.h"

using nlohmann::json;
using sorv_lib::commands::command_names;
using sorv_lib::commands::command_runs;
using sorv_lib::commands::CommandArgs;
using sorv_lib::commands::CommandRuns;

namespace {

// ---- the table ---------------------------------------------------------------------------

TEST(CommandTable, HoldsNinetyEightUniqueNamesOfWhichSixtyRunAtOnce) {
  // The list size and the size of the set built from it both being 98 proves there are 98 entries
  // and none repeats.
  auto names = command_names();
  ASSERT_EQ(names.size(), 98u);
  std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), 98u);
  int at_once = 0;
  for (auto name : names) {
    // Every name must be 6 to 25 characters long; adding a command with a shorter or longer name
    // breaks this test.
    EXPECT_GE(name.size(), 6u) << name;
    EXPECT_LE(name.size(), 25u) << name;
    if (command_runs(name) == CommandRuns::AtOnce) ++at_once;
  }
  // The other 38 of the 98 are not AtOnce, so adding a command or moving one between modes changes
  // one of these counts.
  EXPECT_EQ(at_once, 60);
}

TEST(CommandTable, RunsEachCommandWhereItsFamilyNeedsIt) {
  struct Case {
    const char* name;
    CommandRuns runs;
  };
  // Commands of one family can still differ, as start_signin runs at once while set_password is
  // spawned.
  const Case cases[] = {
      {"get_settings", CommandRuns::AtOnce},        {"update_settings", CommandRuns::Spawned},
      {"start_signin", CommandRuns::AtOnce},        {"set_password", CommandRuns::Spawned},
      {"set_tray_language", CommandRuns::Spawned},  {"save_credentials", CommandRuns::AtOnce},
      {"list_history", CommandRuns::AtOnce},        {"save_edited_result", CommandRuns::Spawned},
      {"list_mics", CommandRuns::Spawned},          {"cancel_recording", CommandRuns::AtOnce},
      {"sorv_bar_clip", CommandRuns::AtOnce},       {"notes_save_slot", CommandRuns::AtOnce},
      {"notes_delete", CommandRuns::Spawned},       {"team_leave", CommandRuns::Spawned},
      {"meeting_state", CommandRuns::AtOnce},       {"list_meetings", CommandRuns::Spawned},
      {"register_mcp_client", CommandRuns::AtOnce}, {"test_connection", CommandRuns::Spawned},
      {"first_view_painted", CommandRuns::AtOnce},  {"backend_url", CommandRuns::AtOnce},
  };
  for (const auto& c : cases) EXPECT_EQ(command_runs(c.name), c.runs) << c.name;
}

// ---- dispatching --------------------------------------------------------------------------

class DispatchTest : public sorv_test::CommandFixture {};

TEST_F(DispatchTest, NamesOutsideTheTableAreLeftUnansweredForTheShell) {
  // Near misses of get_settings (a typo, a case change, padding, and a 14-character string with a
  // NUL after the 12 real letters), an empty name and a plugin-style name are all outside the
  // table.
  const std::string names[] = {
      "get_setting",         "Get_settings",         "get_settings ", " get_settings", "",
      "plugin:window|close", {"get_settings\0x", 14}};
  for (const auto& name : names) {
    auto inv = invoke(name);
    EXPECT_FALSE(inv.found) << name;
    // Nothing is sent through the reply callback, which leaves the reply to the shell.
    EXPECT_FALSE(inv.answered_at_once) << name;
  }
  // The not-found text quotes the name exactly as given, including its case.
  EXPECT_EQ(sorv_lib::commands::command_not_found_text("Get_settings"),
            "Command Get_settings not found");
}

TEST_F(DispatchTest, AtOnceCommandAnswersBeforeDispatchReturns) {
  // is_msix_package runs at once, so its reply is already ready when invoke checks with a zero
  // wait.
  auto inv = invoke("is_msix_package");
  EXPECT_TRUE(inv.found);
  EXPECT_TRUE(inv.answered_at_once);
  EXPECT_EQ(inv.get().json, "false");
}

// A runtime with one worker, held busy, shows that a spawned command is still pending when
// dispatch returns and answers from the task once the worker is free.
class SpawnTest : public sorv_test::CommandFixture {
 protected:
  // A single worker lets one blocking task take up the whole runtime.
  SpawnTest() : CommandFixture(1) {}
};

TEST_F(SpawnTest, SpawnedCommandIsPendingWhenDispatchReturnsAndAnswersFromTheTask) {
  std::latch release(1);
  std::latch started(1);
  // started makes sure the worker is inside the task before any command is invoked; release keeps
  // it there until the pending checks are done.
  state->runtime->spawn([&] {
    started.count_down();
    release.wait();
  });
  started.wait();

  // A plain task, and a coroutine (the commands that wait on the network).
  auto inv = invoke("stop_recording");
  EXPECT_TRUE(inv.found);
  EXPECT_FALSE(inv.answered_at_once);
  // Without the auth service, signup_locale's coroutine fails with a known text once it gets to
  // run.
  state->auth.reset();
  auto coroutine = invoke("signup_locale");
  EXPECT_TRUE(coroutine.found);
  EXPECT_FALSE(coroutine.answered_at_once);
  // An at-once command invoked after them answers first.
  auto quick = invoke("distribution_channel");
  EXPECT_TRUE(quick.answered_at_once);
  // The 50 ms wait timing out shows the spawned task has not run while the worker is held.
  EXPECT_EQ(inv.answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(coroutine.answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // Freeing the worker lets both queued commands run. Their failure texts show each body ran
  // against a context without dictation or auth.
  release.count_down();
  auto answer = inv.get();
  EXPECT_FALSE(answer.ok);
  // A failure's reply is the error text encoded as a JSON string, quotes included.
  EXPECT_EQ(answer.json, R"("dictation is not available in this process")");
  EXPECT_EQ(coroutine.get().json, R"("the auth service is not available in this process")");
}

// ---- inline system commands ---------------------------------------------------------------

TEST_F(DispatchTest, PackageTestDecidesChannelAndPackageFlagOnEveryCall) {
  // Without a package the answers are "direct" and false. After set_package both change, so
  // neither value is kept from an earlier call.
  EXPECT_EQ(result_of("distribution_channel"), "direct");
  EXPECT_EQ(result_of("is_msix_package"), false);
  mem.system->set_package("Sorvanel_1.47.0.0_x64__abc");
  EXPECT_EQ(result_of("distribution_channel"), "msix");
  EXPECT_EQ(result_of("is_msix_package"), true);
}

TEST_F(DispatchTest, IdleSecondsRoundDownAndSurviveTheTickWrap) {
  struct Case {
    std::optional<std::uint32_t> last_input;
    std::uint32_t now;
    json expected;
  };
  // The results match the elapsed milliseconds taken modulo 2^32 and rounded down to seconds.
  // 1,999 ms gives 1. 0xFFFFFC18 is 2^32 − 1,000, so with now = 1000 the elapsed time is 2,000 ms
  // and the answer is 2.
  const Case cases[] = {
      {std::nullopt, 5000, nullptr},  // the query failed
      {5000, 5000, 0},                // right after a key press
      {5000, 6999, 1},                // 1,999 ms later
      {5000, 65000, 60},
      {0xFFFFFC18u, 1000, 2},  // 1,000 ms before the wrap, 1,000 ms after it
  };
  for (const auto& c : cases) {
    mem.system->set_ticks(c.last_input, c.now);
    // The unknown "extra" key is ignored, and the command answers at once even when the tick query
    // fails and gives null.
    auto inv = invoke("system_idle_seconds", {{"extra", 1}});
    EXPECT_TRUE(inv.answered_at_once);
    EXPECT_EQ(inv.value(), c.expected) << c.now;
  }
}

// ---- argument reading ---------------------------------------------------------------------

enum class Page { Signin, Create };
// The listing order here is the order in which decode_enum's error text names the expected
// variants.
constexpr sorv_lib::commands::EnumVariant<Page> kPages[] = {{"signin", Page::Signin},
                                                            {"create", Page::Create}};

}  // namespace

// This specialisation is what lets CommandArgs::required<Page> and optional<Page> decode a Page
// through decode_enum.
template <>
struct sorv_lib::commands::ArgDecoder<Page> {
  static std::expected<Page, std::string> decode(const json& value) {
    return decode_enum(value, kPages);
  }
};

namespace {

// Reads one argument of type T under `key` and gives its value as JSON, or the error text.
template <typename T>
std::string read_required(const json& args, const char* key, bool bytes = false) {
  // "demo_cmd" only labels the error texts; bytes marks the call as one that carried a bytes
  // payload.
  CommandArgs reader("demo_cmd", args, bytes);
  auto value = reader.required<T>(key);
  if (!value) return "ERR " + sorv_lib::fmt_app_error(value.error());
  // Page has no JSON conversion, so it is spelled out by hand. Other types are dumped as compact
  // JSON, so strings keep their quotes.
  if constexpr (std::is_same_v<T, Page>)
    return *value == Page::Signin ? "signin" : "create";
  else
    return json(*value).dump();
}
template <typename T>
std::string read_optional(const json& args, const char* key) {
  CommandArgs reader("demo_cmd", args, false);
  auto value = reader.optional<T>(key);
  if (!value) return "ERR " + sorv_lib::fmt_app_error(value.error());
  // An empty optional, meaning the key was absent or null, is shown as "none".
  if (!*value) return "none";
  if constexpr (std::is_same_v<T, Page>)
    return **value == Page::Signin ? "signin" : "create";
  else
    return json(**value).dump();
}

TEST(CommandArgs, RequiredArgumentsFailWithTheExactTexts) {
  const std::string prefix = "ERR invalid args `k` for command `demo_cmd`: ";
  // An object without the key and an object with only other keys give the same missing-key text.
  EXPECT_EQ(read_required<std::string>(json::object(), "k"),
            prefix + "command demo_cmd missing required key k");
  EXPECT_EQ(read_required<std::string>({{"other", "x"}}, "k"),
            prefix + "command demo_cmd missing required key k");
  // A null under a required key counts as present but of the wrong type, not as missing.
  EXPECT_EQ(read_required<std::string>({{"k", nullptr}}, "k"),
            prefix + "invalid type: null, expected a string");
  // With a bytes payload the key is refused even though it is present in the arguments.
  EXPECT_EQ(read_required<std::string>({{"k", "x"}}, "k", true),
            prefix +
                "command demo_cmd expected a value for key k but the IPC call used a "
                "bytes payload");
  // Arguments that are not an object count as an object without keys.
  EXPECT_EQ(read_required<std::string>(json::array({"x"}), "k"),
            prefix + "command demo_cmd missing required key k");
  // A bare JSON string is also read as an object without keys.
  EXPECT_EQ(read_required<std::string>(json("k"), "k"),
            prefix + "command demo_cmd missing required key k");
}

TEST(CommandArgs, ValuesOfTheWrongTypeFailWithTheReadersMessage) {
  const std::string prefix = "ERR invalid args `k` for command `demo_cmd`: ";
  struct Case {
    std::string got;
    std::string want;
  };
  // Type mismatches name the JSON kind and the value. Range failures say "invalid value": 2^64 − 1
  // does not fit i64, −1 and 2^32 lie outside u32, and 5.0 is refused as i64 even though it is
  // whole. The enum object form needs exactly one known key whose value is null.
  const Case cases[] = {
      {read_required<std::string>({{"k", 5}}, "k"),
       prefix + "invalid type: integer `5`, expected a string"},
      {read_required<std::string>({{"k", true}}, "k"),
       prefix + "invalid type: boolean `true`, expected a string"},
      {read_required<std::string>({{"k", json::array()}}, "k"),
       prefix + "invalid type: sequence, expected a string"},
      {read_required<bool>({{"k", "true"}}, "k"),
       prefix + "invalid type: string \"true\", expected a boolean"},
      {read_required<bool>({{"k", 1}}, "k"),
       prefix + "invalid type: integer `1`, expected a boolean"},
      {read_required<std::int64_t>({{"k", 5.0}}, "k"),
       prefix + "invalid type: floating point `5.0`, expected i64"},
      {read_required<std::int64_t>({{"k", "5"}}, "k"),
       prefix + "invalid type: string \"5\", expected i64"},
      {read_required<std::int64_t>({{"k", 18446744073709551615ull}}, "k"),
       prefix + "invalid value: integer `18446744073709551615`, expected i64"},
      {read_required<std::uint32_t>({{"k", -1}}, "k"),
       prefix + "invalid value: integer `-1`, expected u32"},
      {read_required<std::uint32_t>({{"k", 4294967296ull}}, "k"),
       prefix + "invalid value: integer `4294967296`, expected u32"},
      {read_required<double>({{"k", json::object()}}, "k"),
       prefix + "invalid type: map, expected f64"},
      {read_required<Page>({{"k", "Signin"}}, "k"),
       prefix + "unknown variant `Signin`, expected one of `signin`, `create`"},
      {read_required<Page>({{"k", 1}}, "k"),
       prefix + "invalid type: integer `1`, expected an enum variant name"},
      {read_required<Page>({{"k", {{"create", 1}}}}, "k"),
       prefix + "invalid type: integer `1`, expected unit variant"},
      {read_required<Page>({{"k", {{"create", nullptr}, {"signin", nullptr}}}}, "k"),
       prefix + "invalid value: map with 2 keys, expected a map with a single key"},
      {read_required<Page>({{"k", {{"nope", nullptr}}}}, "k"),
       prefix + "unknown variant `nope`, expected one of `signin`, `create`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(CommandArgs, AcceptedValues) {
  // Non-ASCII text passes through unchanged.
  EXPECT_EQ(read_required<std::string>({{"k", "ä"}}, "k"), "\"ä\"");
  EXPECT_EQ(read_required<std::int64_t>({{"k", -42}}, "k"), "-42");
  // The largest i64 and the largest u32 (2^32 − 1 = 4294967295) are the accepted edges, one step
  // inside the failing values above.
  EXPECT_EQ(read_required<std::int64_t>({{"k", 9223372036854775807ll}}, "k"),
            "9223372036854775807");
  EXPECT_EQ(read_required<std::uint32_t>({{"k", 4294967295u}}, "k"), "4294967295");
  // The integer 3 decodes as a double and is dumped back as 3.0.
  EXPECT_EQ(read_required<double>({{"k", 3}}, "k"), "3.0");  // integers accepted as numbers
  EXPECT_EQ(read_required<double>({{"k", 2.5}}, "k"), "2.5");
  // Enumerations: the variant's name, or an object with exactly that one key and null.
  EXPECT_EQ(read_required<Page>({{"k", "create"}}, "k"), "create");
  EXPECT_EQ(read_required<Page>({{"k", {{"create", nullptr}}}}, "k"), "create");
}

TEST(CommandArgs, OptionalArgumentsTreatAbsentAndNullAsNotGiven) {
  EXPECT_EQ(read_optional<Page>(json::object(), "k"), "none");
  // An explicit null counts as not given, unlike the required reader, which rejects null with a
  // type error.
  EXPECT_EQ(read_optional<Page>({{"k", nullptr}}, "k"), "none");
  EXPECT_EQ(read_optional<Page>({{"k", "signin"}}, "k"), "signin");
  EXPECT_EQ(read_optional<bool>({{"k", "yes"}}, "k"),
            "ERR invalid args `k` for command `demo_cmd`: invalid type: string \"yes\", "
            "expected a boolean");
  const json empty = json::object();
  // With a bytes payload even an optional read fails rather than answering "none".
  CommandArgs bytes("demo_cmd", empty, true);
  EXPECT_FALSE(bytes.optional<bool>("k").has_value());
}

TEST(CommandArgs, TheFirstFailingArgumentInDeclarationOrderIsReported) {
  // The first is of the wrong type and the second is missing: only the first is reported.
  const json args = {{"a", 1}, {"unused", true}};
  CommandArgs reader("demo_cmd", args, false);
  // The failure for a names only a, and the "unused" key is never read.
  auto a = reader.required<std::string>("a");
  ASSERT_FALSE(a);
  EXPECT_EQ(sorv_lib::fmt_app_error(a.error()),
            "invalid args `a` for command `demo_cmd`: invalid type: integer `1`, expected a "
            "string");
}

// ---- answers ------------------------------------------------------------------------------

TEST(CommandAnswers, ResultsAreCompactAndKeepTheirKeyOrder) {
  nlohmann::ordered_json record;
  record["zeta"] = 1;
  record["alpha"] = "a b";
  record["list"] = {true, nullptr};
  // Because ordered_json keeps insertion order, zeta stays ahead of alpha, and answer_value writes
  // no spaces between tokens.
  auto answer = sorv_lib::commands::answer_value(record);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.json, R"({"zeta":1,"alpha":"a b","list":[true,null]})");
  EXPECT_EQ(sorv_lib::commands::answer_null().json, "null");
}

TEST(CommandAnswers, AResultThatCannotBeEncodedBecomesAJsonErrorFailure) {
  // The lone 0xFF byte is not valid UTF-8, so encoding fails and the reply turns into a failure
  // whose text begins "JSON error: ".
  auto answer = sorv_lib::commands::answer_value(std::string("bad \xFF byte"));
  EXPECT_FALSE(answer.ok);
  auto text = json::parse(answer.json).get<std::string>();
  EXPECT_TRUE(text.starts_with("JSON error: ")) << text;
}

TEST(CommandAnswers, FailuresArePlainJsonStringsOfTheDisplayText) {
  using sorv_lib::AppError;
  // A failure's text is the error's display form, JSON-escaped. An io error gains an "io: "
  // prefix, and missing_key becomes "missing api key for" followed by the provider.
  EXPECT_EQ(sorv_lib::commands::answer_error(AppError::other("only https URLs allowed")).json,
            R"("only https URLs allowed")");
  EXPECT_EQ(sorv_lib::commands::answer_error(AppError::io("disk \"full\"")).json,
            R"("io: disk \"full\"")");
  EXPECT_EQ(sorv_lib::commands::answer_error(AppError::missing_key("Groq")).json,
            R"("missing api key for Groq")");
  // Bytes that are not UTF-8 still give a string.
  auto bad = sorv_lib::commands::answer_error(AppError::io("caf\xE9"));
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(json::parse(bad.json).is_string());
}

}  // namespace

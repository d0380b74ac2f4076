/*
 * Tests how AppError values are shown: the display text with its kind prefix, the JSON form as one
 * string, and the debug form that names the variant. It also tests exact parsing of Provider names
 * and their labels. Last, it checks how write_failure_of sorts errors into WriteFailure, using the
 * errno for io errors and the message text for db errors.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>

#include "ground/error.h"

using sorv_lib::AppError;
using sorv_lib::Provider;

TEST(AppErrorTest, DisplayTexts) {
  struct Row {
    AppError error;
    std::string display;
  };
  // Most kinds display as "<kind>: <text>", even when the text is empty. missing_key uses its own
  // fixed wording, blocked shows under verify_required with a fixed sentence for {"", false}, and
  // other has no prefix, so an empty other displays as "".
  const Row rows[] = {
      {AppError::audio("no device"), "audio: no device"},
      {AppError::audio(""), "audio: "},
      {AppError::stt("timeout"), "stt: timeout"},
      {AppError::cleanup("bad reply"), "cleanup: bad reply"},
      {AppError::inject("focus lost"), "inject: focus lost"},
      {AppError::db("database is locked"), "db: database is locked"},
      {AppError::keychain("locked"), "keychain: locked"},
      {AppError::io("disk full"), "io: disk full"},
      {AppError::http("connection refused"), "http: connection refused"},
      {AppError::missing_key(sorv_lib::provider_label(Provider::Session)),
       "missing api key for Sorvanel"},
      {AppError::missing_key("Groq or OpenAI"), "missing api key for Groq or OpenAI"},
      {AppError::blocked({"", false}), "verify_required: Confirm your email to keep dictating."},
      {AppError::blocked({"Please verify first.", true}), "verify_required: Please verify first."},
      {AppError::other(""), ""},
      {AppError::other("bad provider"), "bad provider"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(sorv_lib::fmt_app_error(row.error), row.display);
  }
}

TEST(AppErrorTest, SerialisedAsOneJsonString) {
  // The quotes in the text must be escaped; parsing the dump back proves the value is one JSON
  // string equal to the display text.
  auto value = sorv_lib::serialize_app_error(AppError::io("can't open \"settings.json\""));
  ASSERT_TRUE(value.is_string());
  EXPECT_EQ(value.dump(), R"("io: can't open \"settings.json\"")");
  EXPECT_EQ(nlohmann::json::parse(value.dump()).get<std::string>(),
            "io: can't open \"settings.json\"");
}

TEST(AppErrorTest, DebugFormNamesTheVariant) {
  // The debug form is the variant name followed by the text in quotes, so an empty text gives
  // Audio("").
  EXPECT_EQ(sorv_lib::debug_app_error(AppError::other("x")), "Other(\"x\")");
  EXPECT_EQ(sorv_lib::debug_app_error(AppError::audio("")), "Audio(\"\")");
  // Text from outside that is not UTF-8 (a device name, an OS message) does not throw.
  EXPECT_EQ(sorv_lib::debug_app_error(AppError::audio("mic \xff")), "Audio(\"mic \uFFFD\")");
}

TEST(ProviderTest, ParseIsExactAndCaseSensitive) {
  struct Row {
    std::string text;
    std::optional<Provider> kind;
  };
  // Only these exact lowercase names parse. A change of case, a space at either end or a near
  // spelling such as open_ai gives nullopt.
  const Row rows[] = {
      {"groq", Provider::Groq},
      {"openai", Provider::OpenAi},
      {"anthropic", Provider::Anthropic},
      {"sorv_session", Provider::Session},
      {"sorv_session_refresh", Provider::SessionRefresh},
      {"Groq", std::nullopt},
      {" groq", std::nullopt},
      {"groq ", std::nullopt},
      {"open_ai", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(sorv_lib::parse_provider(row.text), row.kind) << row.text;
}

TEST(ProviderTest, Labels) {
  EXPECT_STREQ(sorv_lib::provider_label(Provider::Groq), "Groq");
  EXPECT_STREQ(sorv_lib::provider_label(Provider::OpenAi), "OpenAI");
  EXPECT_STREQ(sorv_lib::provider_label(Provider::Anthropic), "Anthropic");
  // This is the label that missing_key(provider_label(Session)) puts into "missing api key for
  // Sorvanel" above.
  EXPECT_STREQ(sorv_lib::provider_label(Provider::Session), "Sorvanel");
  EXPECT_STREQ(sorv_lib::provider_label(Provider::SessionRefresh), "Sorvanel refresh");
}

TEST(WriteFailure, FromTheSystemErrorOrSqlitesMessage) {
  using sorv_lib::WriteFailure;
  struct Case {
    AppError error;
    WriteFailure why;
  };
  for (const auto& c : {
           // ENOSPC and EDQUOT mean NoSpace; EACCES, EROFS and EPERM mean NoRights; another errno
           // such as EIO is Other. db errors are sorted by SQLite's message text, and the other
           // error shown here is Other.
           Case{AppError::io_errno("write /d/settings.json", ENOSPC), WriteFailure::NoSpace},
           Case{AppError::io_errno("write /d/settings.json", EDQUOT), WriteFailure::NoSpace},
           Case{AppError::io_errno("create /d/x.tmp", EACCES), WriteFailure::NoRights},
           Case{AppError::io_errno("create /d/x.tmp", EROFS), WriteFailure::NoRights},
           Case{AppError::io_errno("rename /d/x", EPERM), WriteFailure::NoRights},
           Case{AppError::io_errno("write /d/x", EIO), WriteFailure::Other},
           Case{AppError::db("database or disk is full"), WriteFailure::NoSpace},
           Case{AppError::db("attempt to write a readonly database"), WriteFailure::NoRights},
           Case{AppError::db("disk I/O error"), WriteFailure::Other},
           Case{AppError::other("no signed-in account for history write"), WriteFailure::Other},
       }) {
    // The error text is streamed so that a failing case names itself.
    EXPECT_EQ(sorv_lib::write_failure_of(c.error), c.why) << c.error.text();
  }
}

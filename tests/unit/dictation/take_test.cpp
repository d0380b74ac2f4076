#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>

#include "audio/encode.h"
#include "dictation/take.h"
#include "support/child_process.h"
#include "support/sqlite_shell.h"
#include "support/write_faults.h"
#include "unit/dictation/take_rig.h"

namespace sorv_lib {
namespace {

using namespace std::chrono_literals;
using sorv_test::eventually;
using sorv_test::RecordingInjector;
using sorv_test::Reply;
using sorv_test::StandInBackend;
using sorv_test::take_audio;
using sorv_test::TakeRig;

std::string state_event(const char* payload) {
  return std::string("sorv:state \"") + payload + "\"";
}

// The text fields of the relay form of the latest upload.
std::map<std::string, std::string> last_form(const StandInBackend& backend) {
  std::map<std::string, std::string> out;
  auto uploads = backend.requests("POST", "/transcribe");
  if (uploads.empty()) return out;
  for (const auto& part : uploads.back().parts) {
    if (part.filename.empty()) out[part.name] = part.content;
  }
  return out;
}

TEST(TakePipeline, AHeldTakeFromPressToHistory) {
  TakeRig rig;
  rig.backend.queue("POST", "/transcribe",
                    StandInBackend::relay_reply("hello world", "Hello world."));
  ASSERT_TRUE(rig.start());
  EXPECT_TRUE(rig.fields->recording.get());
  EXPECT_TRUE(rig.fields->take_started.get());
  EXPECT_EQ(rig.take->current_take(), 1u);
  rig.feed(take_audio(0.5, 2.0, 0.5));
  rig.mp.clock->advance(3000ms);
  ASSERT_TRUE(rig.stop());

  // The pages saw the take go through its states, in this order.
  const auto trace = rig.trace();
  ASSERT_EQ(trace.size(), 4u) << ::testing::PrintToString(trace);
  EXPECT_EQ(trace[0], state_event("recording"));
  EXPECT_EQ(trace[1], state_event("transcribing"));
  EXPECT_EQ(trace[3], state_event("idle"));
  const auto final_event = rig.app->events_named("sorv:final").at(0).payload;
  const auto id = final_event["id"].get<std::int64_t>();
  EXPECT_GE(id, 1);
  EXPECT_EQ(final_event.dump(), nlohmann::ordered_json({{"id", id},
                                                        {"timestamp", 1'700'000'003},
                                                        {"raw_text", ""},
                                                        {"polished_text", "Hello world."},
                                                        {"language", ""},
                                                        {"app_context", ""},
                                                        {"duration_ms", 3000},
                                                        {"speech_ms", final_event["speech_ms"]},
                                                        {"word_count", 2},
                                                        {"edited_text", nullptr},
                                                        {"edited_status", nullptr},
                                                        {"delivered", true}})
                                    .dump());
  const auto speech = final_event["speech_ms"].get<int>();
  EXPECT_GE(speech, 1000);
  EXPECT_LE(speech, 2800);

  // Delivered once, and the row is there as the sqlite3 shell reads the file.
  ASSERT_EQ(rig.injector->calls().size(), 1u);
  EXPECT_EQ(rig.injector->calls()[0].text, "Hello world.");
  auto row = sorv_test::sqlite3_shell(
      rig.dir / "sorv.sqlite",
      ".mode list\nSELECT timestamp, raw_text, polished_text, language, app_context, "
      "duration_ms, speech_ms, word_count, user_key, edited_status IS NULL FROM transcriptions;");
  ASSERT_EQ(row.exit_code, 0) << row.output;
  EXPECT_EQ(row.output, "1700000003|hello world|Hello world.|en|notes.txt - Text Editor|3000|" +
                            std::to_string(speech) + "|2|ann@example.com|1\n");

  // The busy marker ended with the processing; the post-edit check was started for the row.
  EXPECT_FALSE(rig.fields->take_started.get());
  EXPECT_FALSE(rig.fields->recording.get());
  EXPECT_EQ(rig.post_edit_jobs(), 1u);
  // The bar went up at the start and comes down 400 ms after the end.
  EXPECT_EQ(rig.bar->calls(), std::vector<std::string>{"show"});
  ASSERT_TRUE(rig.ticker.wait_pending(5));  // follow-up, watchers, limit, warm-up
  rig.ticker.advance(400ms);
  for (int i = 0; i < 100 && rig.bar->calls().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rig.bar->calls(), (std::vector<std::string>{"show", "hide_if_idle"}));

  // The upload held the trimmed take as FLAC and the take's choices.
  auto uploads = rig.backend.requests("POST", "/transcribe");
  ASSERT_EQ(uploads.size(), 1u);
  const auto form = last_form(rig.backend);
  EXPECT_EQ(form.at("source"), "windows");
  EXPECT_EQ(form.at("polish"), "true");
}

TEST(TakePipeline, RefusedAndIgnoredStarts) {
  struct Case {
    const char* name;
    std::function<void(TakeRig&)> arrange;
    std::optional<std::string> error;  // the start's failure text
    std::vector<std::string> events;   // what the pages saw
    bool recording;
    int main_window;
  };
  const Case cases[] = {
      {"a meeting operation runs",
       [](TakeRig& r) { r.meeting_busy = true; },
       "Wait for meeting processing to finish before dictating.",
       {},
       false,
       0},
      {"a meeting records",
       [](TakeRig& r) { r.meeting_recording = true; },
       std::nullopt,
       {},
       false,
       0},
      {"server mode without a session, own keys notwithstanding",
       [](TakeRig& r) {
         ASSERT_TRUE(r.session->clear());
         ASSERT_TRUE(r.keys->set_secret(Provider::OpenAi, "sk-x"));
       },
       "not_signed_in: sign in to start dictating.",
       {"sorv:auth-expired \"no_session_for_dictation\""},
       false,
       1},
      // Signing in would not help: the user is told how to add a key.
      {"own keys: none stored",
       [](TakeRig& r) { r.set_settings([](Settings& s) { s.proxy_url.reset(); }); },
       "missing_key: No speech key is stored. Add a Groq or OpenAI key under API Keys, or run: "
       "sorvanel set-key groq YOUR_KEY",
       {},
       false,
       1},
      {"own keys: none stored, in Japanese",
       [](TakeRig& r) {
         r.set_settings([](Settings& s) { s.proxy_url.reset(); });
         r.lang = "ja";
       },
       "missing_key: 音声認識のキーが保存されていません。「API キー」で Groq か OpenAI のキーを追加"
       "するか、次を実行してください：sorvanel set-key groq あなたのキー",
       {},
       false,
       1},
      {"own keys: an OpenAI key and no session will do",
       [](TakeRig& r) {
         r.set_settings([](Settings& s) { s.proxy_url.reset(); });
         ASSERT_TRUE(r.session->clear());
         ASSERT_TRUE(r.keys->set_secret(Provider::OpenAi, "sk-x"));
       },
       std::nullopt,
       {state_event("recording")},
       true,
       0},
      {"own keys: the settings file's empty backend URL, no session",
       [](TakeRig& r) {
         r.load_proxy_url(R"("")");
         ASSERT_TRUE(r.session->clear());
         ASSERT_TRUE(r.keys->set_secret(Provider::OpenAi, "sk-x"));
       },
       std::nullopt,
       {state_event("recording")},
       true,
       0},
      {"own keys: a backend URL of white space, no session",
       [](TakeRig& r) {
         r.load_proxy_url(R"(" \t ")");
         ASSERT_TRUE(r.session->clear());
         ASSERT_TRUE(r.keys->set_secret(Provider::Groq, "gsk-x"));
       },
       std::nullopt,
       {state_event("recording")},
       true,
       0},
      {"a backend the token may not travel to",
       [](TakeRig& r) { r.set_settings([](Settings& s) { s.proxy_url = "http://example.com"; }); },
       "backend_url_insecure",
       {},
       false,
       0},
      {"the microphone is unplugged",
       [](TakeRig& r) {
         r.open_error = AppError::audio(std::string(platform::audio_error::kDeviceGone));
       },
       std::nullopt,
       {"sorv:mic {\"kind\":\"no_device\",\"device\":null,\"lang\":\"en\",\"repeated\":false}"},
       false,
       0},
      {"another capture failure",
       [](TakeRig& r) { r.open_error = AppError::audio("unsupported format: I32"); },
       "audio: unsupported format: I32",
       {},
       false,
       0},
      {"the chosen microphone is missing",
       [](TakeRig& r) { r.missing_mic = "Old Headset"; },
       std::nullopt,
       {"sorv:mic {\"kind\":\"fallback\",\"device\":\"Old "
        "Headset\",\"lang\":\"en\",\"repeated\":false}",
        state_event("recording")},
       true,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakeRig rig;
    c.arrange(rig);
    const auto started = rig.start();
    if (c.error) {
      ASSERT_FALSE(started);
      EXPECT_NE(fmt_app_error(started.error()).find(*c.error), std::string::npos)
          << fmt_app_error(started.error());
    } else {
      EXPECT_TRUE(started) << fmt_app_error(started.error());
    }
    EXPECT_EQ(rig.trace(), c.events);
    EXPECT_EQ(rig.fields->recording.get(), c.recording);
    EXPECT_EQ(rig.fields->take_started.get().has_value(), c.recording);
    EXPECT_EQ(rig.take->current_take(), c.recording ? 1u : 0u);
    EXPECT_EQ(rig.main_window_shown, c.main_window);
  }
}

TEST(TakePipeline, ASecondStartWhileRecordingChangesNothing) {
  TakeRig rig;
  ASSERT_TRUE(rig.start());
  const auto started_at = rig.fields->take_started.get();
  rig.mp.clock->advance(100ms);
  ASSERT_TRUE(rig.start());
  EXPECT_EQ(rig.take->current_take(), 1u);
  EXPECT_EQ(rig.fields->take_started.get(), started_at);
  EXPECT_EQ(rig.trace(), std::vector<std::string>{state_event("recording")});
  // A stop with nothing recording later is quiet too.
  rig.take->cancel_recording();
  rig.app->clear();
  EXPECT_TRUE(rig.stop());
  EXPECT_TRUE(rig.trace().empty());
}

TEST(TakePipeline, TheShortestTakeThatIsTranscribedHas1600Samples) {
  for (std::size_t samples : {1599u, 1600u}) {
    SCOPED_TRACE(samples);
    TakeRig rig;
    rig.backend.queue("POST", "/transcribe", StandInBackend::relay_reply("hi", "Hi."));
    auto audio = take_audio(0, 0.2, 0);
    audio.resize(samples);
    ASSERT_TRUE(rig.dictate(audio, 100ms));
    if (samples == 1599u) {
      EXPECT_EQ(rig.trace(),
                (std::vector<std::string>{state_event("recording"), state_event("idle")}));
      EXPECT_EQ(rig.bar->calls(), (std::vector<std::string>{"show", "hide_if_idle"}));
      EXPECT_EQ(rig.backend.count("POST", "/transcribe"), 0u);
    } else {
      EXPECT_EQ(rig.backend.count("POST", "/transcribe"), 1u);
      ASSERT_EQ(rig.injector->calls().size(), 1u);
      EXPECT_EQ(rig.injector->calls()[0].text, "Hi.");
    }
  }
}

TEST(TakePipeline, QuickModeAndTerminalShapeTheRelayForm) {
  struct Case {
    const char* name;
    QuickMode quick;
    desktop::AppKind kind;
    std::function<void(Settings&)> settings;
    std::map<std::string, std::string> expected;  // form fields
    bool terminal;
  };
  const Case cases[] = {
      {"raw: polish on, intent and tone off, literal",
       QuickMode::Raw,
       desktop::AppKind::Docs,
       [](Settings& s) { s.polish_enabled = false; },
       {{"polish", "true"}, {"mode", "none"}, {"style", "none"}, {"fmt_mode", "literal"}},
       false},
      {"prompt over literal",
       QuickMode::Prompt,
       desktop::AppKind::Docs,
       [](Settings& s) { s.fmt_mode = FmtMode::Literal; },
       {{"mode", "prompt"},
        {"style", "none"},
        {"fmt_mode", "standard"},
        {"fmt_chatcasual", "false"}},
       false},
      {"terminal, structured: literal, no smart formatting",
       QuickMode::Structured,
       desktop::AppKind::Terminal,
       [](Settings& s) { s.mode = Mode::Build; },
       {{"fmt_mode", "literal"},
        {"formatting", "false"},
        {"mode", "refine"},
        {"app_cat", "terminal"}},
       true},
      {"terminal, prompt: the prompt override stands",
       QuickMode::Prompt,
       desktop::AppKind::Terminal,
       [](Settings& s) { s.fmt_mode = FmtMode::Smart; },
       {{"fmt_mode", "smart"}, {"formatting", "true"}, {"mode", "prompt"}},
       true},
      {"work chat, casual by the automatic register",
       QuickMode::Structured,
       desktop::AppKind::WorkChat,
       [](Settings& s) {
         s.fmt_chatcasual = false;
         s.fmt_chatcasual_auto = true;
       },
       {{"fmt_chatcasual", "true"}, {"app_cat", "work_chat"}},
       false},
      {"code never casual",
       QuickMode::Structured,
       desktop::AppKind::Code,
       [](Settings& s) { s.fmt_chatcasual = true; },
       {{"fmt_chatcasual", "false"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakeRig rig;
    rig.backend.queue("POST", "/transcribe", StandInBackend::relay_reply("a b", "A b."));
    rig.set_settings([&](Settings& s) {
      s.quick_mode = c.quick;
      c.settings(s);
    });
    desktop::AppContext context;
    context.exe = "someapp";
    context.kind = c.kind;
    rig.injector->set_context(context);
    ASSERT_TRUE(rig.dictate(take_audio(0.2, 1.5, 0.2), 2000ms));
    const auto form = last_form(rig.backend);
    for (const auto& [field, value] : c.expected) EXPECT_EQ(form.at(field), value) << field;
    ASSERT_EQ(rig.injector->calls().size(), 1u);
    EXPECT_EQ(rig.injector->calls()[0].terminal, c.terminal);
  }
}

TEST(TakePipeline, PolishOffDeliversTheRawTextAndPrivateWindowsAreNotStored) {
  TakeRig rig;
  rig.backend.queue("POST", "/transcribe", StandInBackend::relay_reply("um hello", "Hello."));
  rig.set_settings([](Settings& s) { s.polish_enabled = false; });
  desktop::AppContext context;
  context.exe = "chromium";
  context.table_exe = "chrome.exe";
  context.window_title = "New Tab - Chromium (Incognito)";
  rig.injector->set_context(context);
  ASSERT_TRUE(rig.dictate(take_audio(0.2, 1.5, 0.2), 2000ms));
  EXPECT_EQ(rig.injector->calls().at(0).text, "um hello");
  EXPECT_EQ(last_form(rig.backend).at("no_store"), "1");

  // Chromium's own title never says so; its accessibility tree does.
  rig.backend.queue("POST", "/transcribe", StandInBackend::relay_reply("um hello", "Hello."));
  context.window_title = "New Tab - Chromium";
  context.accessible_window_name = "New Tab - Chromium (Incognito)";
  rig.injector->set_context(context);
  ASSERT_TRUE(rig.dictate(take_audio(0.2, 1.5, 0.2), 2000ms));
  EXPECT_EQ(last_form(rig.backend).at("no_store"), "1");

  rig.backend.queue("POST", "/transcribe", StandInBackend::relay_reply("um hello", "Hello."));
  context.accessible_window_name = "New Tab - Chromium";
  rig.injector->set_context(context);
  ASSERT_TRUE(rig.dictate(take_audio(0.2, 1.5, 0.2), 2000ms));
  EXPECT_FALSE(last_form(rig.backend).contains("no_store"));
}

// The target is read while the take records and only refreshed at the stop; a refresh that
// does not come within the bound leaves the upload without what only the element tells (the
// category, the caret), but the window read at the start still marks a private one.
TEST(TakePipeline, TheTargetIsReadAtTheStartAndWaitedForBoundedAtTheStop) {
  desktop::AppContext context;
  context.exe = "chromium";
  context.table_exe = "chrome.exe";
  context.window_title = "Inbox - Gmail - Chromium (Incognito)";
  context.kind = desktop::AppKind::Email;
  context.char_before_caret = desktop::CharBeforeCaret{"x", false};
  {
    TakeRig rig;
    rig.backend.queue("POST", "/transcribe", StandInBackend::relay_reply("a", "A."));
    rig.injector->set_context(context);
    {
      std::lock_guard lock(rig.mutex);
      rig.next_samples = take_audio(0.2, 1.5, 0.2);
    }
    ASSERT_TRUE(rig.start());
    EXPECT_TRUE(eventually([&] { return rig.injector->target_reads().size() == 1; }, 5s));
    EXPECT_EQ(rig.injector->target_reads(), std::vector<std::string>{"start"});
    rig.mp.clock->advance(2000ms);
    ASSERT_TRUE(rig.stop());
    EXPECT_EQ(rig.injector->target_reads(), (std::vector<std::string>{"start", "stop"}));
    const auto form = last_form(rig.backend);
    EXPECT_EQ(form.at("app_cat"), "email");
    EXPECT_EQ(form.at("ins_prev_char"), "x");
    EXPECT_EQ(form.at("no_store"), "1");
    EXPECT_NE(form.at("client_timing").find(";ctx=0;"), std::string::npos)
        << form.at("client_timing");
  }
  {
    TakeRig rig;
    rig.backend.queue("POST", "/transcribe", StandInBackend::relay_reply("a", "A."));
    rig.injector->set_context(context);
    rig.injector->hold_refresh(true);
    struct Release {
      RecordingInjector& injector;
      ~Release() { injector.hold_refresh(false); }
    } release{*rig.injector};
    ASSERT_TRUE(rig.dictate(take_audio(0.2, 1.5, 0.2), 2000ms));
    const auto form = last_form(rig.backend);
    EXPECT_FALSE(form.contains("app_cat"));
    EXPECT_FALSE(form.contains("ins_prev_char"));
    EXPECT_FALSE(form.contains("ins_field_start"));
    EXPECT_EQ(form.at("no_store"), "1");
    // The timing text reports the bound as the time spent on the context.
    EXPECT_NE(form.at("client_timing").find(";ctx=100;"), std::string::npos)
        << form.at("client_timing");
    EXPECT_EQ(rig.injector->calls().at(0).text, "A.");
  }
}

TEST(TakePipeline, DeliveryFailuresNeverLoseTheText) {
  // Injection fails: the row is written all the same, paste-last offers it, no post-edit.
  {
    TakeRig rig;
    rig.backend.queue("POST", "/transcribe", StandInBackend::relay_reply("x", "Keep me."));
    rig.injector->fail_with(AppError::inject("no target"));
    ASSERT_TRUE(rig.dictate(take_audio(0.2, 1.5, 0.2), 2000ms));
    EXPECT_EQ(rig.app->events_named("sorv:error").at(0).payload, "inject: no target");
    EXPECT_EQ(rig.app->events_named("sorv:final").at(0).payload["delivered"], false);
    EXPECT_EQ(rig.post_edit_jobs(), 0u);
    EXPECT_EQ(rig.telemetry_named("dictation.inject_failed").at(0).dump(),
              R"({"detail":"inject: no target","target":"gedit"})");
    rig.injector->fail_with(std::nullopt);
    rig.take->paste_last();
    EXPECT_EQ(rig.injector->calls().back().text, "Keep me.");
  }
  // Signed out during the take: injected, no row ("sorv:final" id 0), still offered by
  // paste-last while no account is signed in, and never to another account.
  {
    TakeRig rig;
    rig.backend.queue("POST", "/transcribe", StandInBackend::relay_reply("x", "Not stored."));
    rig.injector->fail_with(AppError::inject("no target"));
    rig.store->set_user_key(std::nullopt);
    ASSERT_TRUE(rig.dictate(take_audio(0.2, 1.5, 0.2), 2000ms));
    EXPECT_EQ(rig.app->events_named("sorv:final").at(0).payload["id"], 0);
    EXPECT_EQ(rig.telemetry_named("dictation.history_write_failed").at(0).dump(),
              R"({"reason":"no signed-in account for history write"})");
    rig.injector->fail_with(std::nullopt);
    rig.take->paste_last();
    EXPECT_EQ(rig.injector->calls().back().text, "Not stored.");
    rig.store->set_user_key("bob@example.com");
    const auto before = rig.injector->calls().size();
    rig.take->paste_last();
    EXPECT_EQ(rig.injector->calls().size(), before);
  }
  // No foreground window (nothing to name the target by): the row is written all the same.
  {
    TakeRig rig;
    rig.backend.queue("POST", "/transcribe", StandInBackend::relay_reply("x", "No window."));
    rig.windows->set_foreground(0);
    ASSERT_TRUE(rig.dictate(take_audio(0.2, 1.5, 0.2), 2000ms));
    EXPECT_GE(rig.app->events_named("sorv:final").at(0).payload["id"].get<int>(), 1);
    EXPECT_TRUE(rig.telemetry_named("dictation.history_write_failed").empty());
    auto row = sorv_test::sqlite3_shell(
        rig.dir / "sorv.sqlite",
        ".mode list\nSELECT polished_text, length(app_context) FROM transcriptions;");
    EXPECT_EQ(row.output, "No window.|0\n");
  }
  // An empty transcript is neither injected nor stored: nothing was said.
  {
    TakeRig rig;
    rig.backend.queue("POST", "/transcribe", StandInBackend::relay_reply("", ""));
    ASSERT_TRUE(rig.dictate(take_audio(0.2, 1.5, 0.2), 2000ms));
    EXPECT_TRUE(rig.injector->calls().empty());
    const auto final_event = rig.app->events_named("sorv:final").at(0).payload;
    EXPECT_EQ(final_event["id"], 0);
    EXPECT_EQ(final_event["delivered"], false);
    EXPECT_EQ(
        sorv_test::sqlite3_shell(rig.dir / "sorv.sqlite", "SELECT count(*) FROM transcriptions;")
            .output,
        "0\n");
    EXPECT_TRUE(rig.telemetry_named("dictation.history_write_failed").empty());
  }
}

TEST(TakePipeline, AFailedUploadKeepsTheTakeAndSaysSo) {
  TakeRig rig;
  rig.lang = "de";
  // Twenty-one failed takes: every one stays (nothing kept is dropped behind the user's back).
  for (int i = 0; i < 21; ++i) {
    rig.backend.queue("POST", "/transcribe", sorv_test::Reply::json(503, {{"error", "down"}}));
    rig.backend.queue("POST", "/transcribe", sorv_test::Reply::json(503, {{"error", "down"}}));
    const auto failed = rig.dictate(take_audio(0.2, 1.0, 0.2), 1500ms);
    ASSERT_FALSE(failed);
    EXPECT_EQ(fmt_app_error(failed.error()),
              "stt: Aufnahme aufbewahrt: Der Sorvanel-Dienst ist ausgefallen. Sie wird von selbst "
              "erneut gesendet.");
    rig.mp.clock->advance(1000ms);
  }
  std::vector<std::filesystem::path> audio;
  std::size_t records = 0;
  for (const auto& e : std::filesystem::directory_iterator(rig.dir / "unsent")) {
    if (e.path().extension() == ".flac") audio.push_back(e.path());
    if (e.path().extension() == ".json") ++records;
  }
  std::sort(audio.begin(), audio.end());
  ASSERT_EQ(audio.size(), 21u);
  EXPECT_EQ(records, 21u);
  EXPECT_EQ(sorv_test::mode_of(rig.dir / "unsent"), 0700u);
  EXPECT_EQ(sorv_test::mode_of(audio.back()), 0600u);
  // The file is the trimmed take, decodable.
  EXPECT_EQ(std::system(("flac -t -s " + audio.back().string()).c_str()), 0);
  // The failure reset the pages and the bar, and the busy marker is gone.
  EXPECT_EQ(rig.trace().back(), state_event("idle"));
  EXPECT_FALSE(rig.fields->take_started.get());
}

// The text is typed but the history cannot take its row (a full disk, a database it may not
// write): the user is told after the text, in the UI language, that it is not in the history
// and why, and paste-last still has it. Nobody signed in is no failure to tell: there is no
// history to hold it.
TEST(TakePipeline, ADictationTypedButNotStoredIsTold) {
  struct Case {
    const char* name;
    const char* pragma;  // what the database is made to refuse with
    bool signed_in;
    const char* lang;
    std::optional<std::string> notice;
  };
  const Case cases[] = {
      {"a full disk", "PRAGMA max_page_count = 1", true, "en",
       "history_not_saved: Your dictation was typed, but it is not in your history: the disk is "
       "full. Free some space so the next ones are kept."},
      {"a database it may not write", "PRAGMA query_only = ON", true, "fr",
       "history_not_saved: Votre dictée a été saisie, mais elle n'est pas dans votre historique : "
       "Sorvanel n'a pas le droit d'écrire dans son dossier de données."},
      {"nobody signed in", nullptr, false, "en", std::nullopt},
  };
  // Long enough to need new pages of the database.
  std::string said;
  for (int i = 0; i < 800; ++i) said += "Words to keep. ";
  said.pop_back();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakeRig rig;
    rig.lang = c.lang;
    rig.backend.queue("POST", "/transcribe", StandInBackend::relay_reply(said, said));
    if (c.pragma) {
      ASSERT_TRUE(rig.store->with_connection(
          [&](db::Connection& conn) { return conn.execute_batch(c.pragma); }));
    }
    ASSERT_TRUE(rig.start());
    if (!c.signed_in) rig.store->set_user_key(std::nullopt);
    rig.feed(take_audio(0.2, 1.5, 0.2));
    rig.mp.clock->advance(2000ms);
    ASSERT_TRUE(rig.stop());
    ASSERT_EQ(rig.injector->calls().size(), 1u);
    EXPECT_EQ(rig.injector->calls()[0].text, said);
    EXPECT_EQ(rig.app->events_named("sorv:final").at(0).payload["id"], 0);
    const auto errors = rig.app->events_named("sorv:error");
    if (c.notice) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].payload, *c.notice);
      // After the take's end, so the bar keeps it.
      EXPECT_EQ(rig.trace().back(), "sorv:error " + nlohmann::ordered_json(*c.notice).dump());
    } else {
      EXPECT_TRUE(errors.empty());
    }
    rig.take->paste_last();
    ASSERT_EQ(rig.injector->calls().size(), 2u);
    EXPECT_EQ(rig.injector->calls()[1].text, said);
  }
}

// On a full disk the take's own files are refused as well as the history row (the copy written
// while it records, the kept copy beside the upload): whichever of its writes is the first the
// disk refuses, the text is typed once and the user is told it is not in the history because
// the disk is full, and nothing claims the recording was kept.
TEST(TakePipeline, ADictationOnAFullDiskIsTypedAndToldWhicheverWriteFails) {
  TakeRig rig;
  std::string said;
  for (int i = 0; i < 800; ++i) said += "Words to keep. ";
  said.pop_back();
  // Every upload gets the same answer: a kept take sent again between runs takes its own.
  rig.backend.on("POST", "/transcribe", StandInBackend::relay_reply(said, said));
  ASSERT_TRUE(rig.store->with_connection(
      [&](db::Connection& conn) { return conn.execute_batch("PRAGMA max_page_count = 1"); }));
  const std::string told =
      "history_not_saved: Your dictation was typed, but it is not in your history: the disk is "
      "full. Free some space so the next ones are kept.";
  std::size_t typed = 0, errors = 0;
  const int runs = sorv_test::walk_write_faults(
      *rig.mp.files, sorv_test::Fault::Persistent,
      [&] {
        typed = rig.injector->calls().size();
        errors = rig.app->events_named("sorv:error").size();
      },
      [&] { return rig.dictate(take_audio(0.2, 1.5, 0.2), 2000ms); },
      [&](const sorv_test::WriteFaultRun&, const Result<void>& done) {
        ASSERT_TRUE(done) << fmt_app_error(done.error());
        ASSERT_EQ(rig.injector->calls().size(), typed + 1);
        EXPECT_EQ(rig.injector->calls().back().text, said);
        const auto shown = rig.app->events_named("sorv:error");
        ASSERT_GT(shown.size(), errors);
        EXPECT_EQ(shown.back().payload, told);
        for (std::size_t i = errors; i < shown.size(); ++i) {
          const auto text = shown[i].payload.get<std::string>();
          EXPECT_EQ(text.find("ecording kept"), std::string::npos) << text;
          EXPECT_EQ(text.find("ecording was kept"), std::string::npos) << text;
        }
        rig.mp.clock->advance(1000ms);
      });
  EXPECT_GT(runs, 1);  // the take writes files of its own
}

// A loopback address where nothing listens (a bound socket that never listens refuses).
struct ClosedPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::string url;
  ClosedPort() {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    socklen_t len = sizeof any;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len);
    url = "http://127.0.0.1:" + std::to_string(ntohs(any.sin_port));
  }
  ~ClosedPort() { ::close(fd); }
};

// A service that could not be reached or failed is told in words in the UI language: what
// happened and whether the recording was kept (it is sent again later), with no status code,
// answer body or path. Own keys, signed in or not, never read as an expired session.
TEST(TakePipeline, ServiceOutagesAreToldInWordsWithWhetherTheRecordingWasKept) {
  struct Case {
    const char* name;
    bool own_keys;
    const char* lang;
    bool keep;  // the take can be written to disk
    std::function<void(TakeRig&, sorv_test::StandInProvider&, const std::string& closed)> arrange;
    std::string shown;
  };
  const auto relay_503 = [](TakeRig& r, sorv_test::StandInProvider&, const std::string&) {
    for (int i = 0; i < 2; ++i) {
      r.backend.queue("POST", "/transcribe",
                      sorv_test::Reply::json(503, {{"error", "upstream timeout"}}));
    }
  };
  const auto relay_gone = [](TakeRig& r, sorv_test::StandInProvider&, const std::string& closed) {
    r.set_settings([&](Settings& s) { s.proxy_url = closed; });
  };
  const auto provider_503 = [](TakeRig&, sorv_test::StandInProvider& p, const std::string&) {
    p.on("POST", p.stt_path(), sorv_test::Reply::json(503, {{"error", "overloaded"}}));
  };
  const Case cases[] = {
      {"relay 503 twice", false, "en", true, relay_503,
       "stt: Recording kept: Sorvanel's service failed. It will be sent again by itself."},
      {"relay answers nonsense", false, "ja", true,
       [](TakeRig& r, sorv_test::StandInProvider&, const std::string&) {
         r.backend.queue("POST", "/transcribe", sorv_test::Reply::text(200, "<html>oops</html>"));
       },
       "stt: 録音は保存済み：Sorvanel のサービスでエラーが起きました。自動で再送信されます。"},
      {"relay unreachable", false, "fr", true, relay_gone,
       "network: Enregistrement conservé : impossible de joindre Sorvanel. Il sera renvoyé "
       "automatiquement ; si cela se reproduit, vérifiez votre connexion ou utilisez Tester la "
       "connexion dans Réglages."},
      {"relay 503, the take not kept", false, "es", false, relay_503,
       "stt: Falló el servicio de Sorvanel. Vuelve a dictar en un momento."},
      {"relay unreachable, the take not kept", false, "en", false, relay_gone,
       "network: Couldn't reach Sorvanel — check your internet connection and try again."},
      {"own keys, the provider fails", true, "de", true, provider_503,
       "stt: Aufnahme aufbewahrt: Ihr Spracherkennungsdienst (Groq oder OpenAI) ist ausgefallen. "
       "Sie wird von selbst erneut gesendet."},
      {"own keys, signed out, the provider unreachable", true, "pt", true,
       [](TakeRig& r, sorv_test::StandInProvider&, const std::string&) {
         ASSERT_TRUE(r.session->clear());
       },
       "http: Gravação guardada: não foi possível falar com seu serviço de transcrição (Groq ou "
       "OpenAI). Ela será reenviada sozinha; verifique sua conexão com a internet."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakeRig rig;
    ClosedPort closed;
    sorv_test::StandInProvider openai(sorv_test::StandInProvider::Kind::OpenAi, "sk-1");
    auto services = rig.take->services();
    const bool unreachable = std::string(c.name).find("unreachable") != std::string::npos;
    services.provider_hosts.openai = unreachable ? closed.url : openai.url();
    auto take = Take::create(services);
    rig.lang = c.lang;
    if (c.own_keys) {
      rig.set_settings([](Settings& s) { s.proxy_url.reset(); });
      ASSERT_TRUE(rig.keys->set_secret(Provider::OpenAi, "sk-1"));
    }
    if (!c.keep) {
      rig.mp.files->fail_writes_if([](const std::filesystem::path& p) {
        return p.string().find("unsent") != std::string::npos;
      });
    }
    c.arrange(rig, openai, closed.url);
    rig.next_samples = take_audio(0.2, 1.5, 0.2);
    ASSERT_TRUE(rig.run(take->start_dictation()));
    rig.mp.clock->advance(2000ms);
    const auto failed = rig.run(take->stop_dictation());
    ASSERT_FALSE(failed);
    EXPECT_EQ(fmt_app_error(failed.error()), c.shown);
    const bool kept = std::filesystem::exists(rig.dir / "unsent") &&
                      !std::filesystem::is_empty(rig.dir / "unsent");
    EXPECT_EQ(kept, c.keep);
    EXPECT_TRUE(rig.app->events_named("sorv:auth-expired").empty());
  }
}

// A recording the service refused (a 4xx) is kept and the user is told so in words: the
// service's own reason when it gave one, else that it refused the recording, and the folder by
// its name; never the status, the answer body or a path.
TEST(TakePipeline, ARefusedRecordingIsToldInWordsWithoutCodesBodiesOrPaths) {
  struct Case {
    const char* name;
    bool own_keys;
    const char* lang;
    Reply reply;
    std::string shown;
  };
  const Case cases[] = {
      {"the relay says why", false, "en",
       Reply::json(422, {{"error", "audio too long for this plan"}, {"code", "E_PLAN"}}),
       "stt: audio too long for this plan — the recording was kept in the \"unsent\" folder of "
       "Sorvanel's data folder"},
      {"the relay gives only a body", false, "de",
       Reply::json(400, {{"detail", {{"code", "E_BAD_AUDIO"}}}}),
       "stt: Der Sorvanel-Dienst hat diese Aufnahme abgelehnt — die Aufnahme wurde in dem Ordner "
       "„unsent“ im Datenordner von Sorvanel aufbewahrt"},
      {"own keys, the provider refuses", true, "fr",
       Reply::json(400, {{"error", {{"message", "invalid file format"}}}}),
       "stt: Votre service de transcription (Groq ou OpenAI) a refusé cet enregistrement — "
       "l'enregistrement a été conservé dans le dossier « unsent » du dossier de données de "
       "Sorvanel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakeRig rig;
    sorv_test::StandInProvider openai(sorv_test::StandInProvider::Kind::OpenAi, "sk-1");
    auto services = rig.take->services();
    services.provider_hosts.openai = openai.url();
    auto take = Take::create(services);
    rig.lang = c.lang;
    if (c.own_keys) {
      rig.set_settings([](Settings& s) { s.proxy_url.reset(); });
      ASSERT_TRUE(rig.keys->set_secret(Provider::OpenAi, "sk-1"));
      openai.on("POST", openai.stt_path(), c.reply);
    } else {
      rig.backend.queue("POST", "/transcribe", c.reply);
    }
    rig.next_samples = take_audio(0.2, 1.5, 0.2);
    ASSERT_TRUE(rig.run(take->start_dictation()));
    rig.mp.clock->advance(2000ms);
    const auto failed = rig.run(take->stop_dictation());
    ASSERT_FALSE(failed);
    EXPECT_EQ(fmt_app_error(failed.error()), c.shown);
    EXPECT_FALSE(std::filesystem::is_empty(rig.dir / "unsent"));
  }
}

// A take pressed while the one before it is still being transcribed has the pages and the
// bar: the older take's end, delivered or failed, neither shows "idle" nor puts the bar away
// while the newer take records. The newer take's own end does.
TEST(TakePipeline, AnOlderTakesEndLeavesTheNewerRecordingTakeAlone) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the older take fails" : "the older take is delivered");
    TakeRig rig;
    std::mutex m;
    std::condition_variable cv;
    bool held = false, released = false;
    int uploads = 0;
    // The first upload waits until the test lets it go; with `fails`, it and its retry fail.
    rig.backend.on("POST", "/transcribe", [&](const sorv_test::RecordedRequest&) {
      std::unique_lock lock(m);
      const int n = ++uploads;
      if (n == 1) {
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
      }
      if (fails && n <= 2) return sorv_test::Reply::json(503, {{"error", "down"}});
      return StandInBackend::relay_reply("hello world", "Hello world.");
    });
    ASSERT_TRUE(rig.start());
    rig.feed(take_audio(0.2, 1.0, 0.2));
    rig.mp.clock->advance(1500ms);
    auto first =
        asio::co_spawn(rig.runtime->executor(), rig.take->stop_dictation(), asio::use_future);
    {
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return held; }));
    }
    ASSERT_TRUE(rig.start());  // the second take records
    const std::size_t second_started = rig.trace().size();
    EXPECT_EQ(rig.trace().back(), state_event("recording"));
    rig.bar->clear();
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
    EXPECT_EQ(first.get().has_value(), !fails);

    const auto trace = rig.trace();
    for (std::size_t i = second_started; i < trace.size(); ++i) {
      EXPECT_NE(trace[i], state_event("idle")) << ::testing::PrintToString(trace);
    }
    EXPECT_EQ(rig.bar->calls(), std::vector<std::string>{});
    EXPECT_TRUE(rig.fields->recording.get());
    EXPECT_TRUE(rig.fields->take_started.get());

    rig.feed(take_audio(0.2, 1.0, 0.2));
    rig.mp.clock->advance(1500ms);
    ASSERT_TRUE(rig.stop());
    EXPECT_EQ(rig.trace().back(), state_event("idle"));
    EXPECT_FALSE(rig.fields->take_started.get());
    EXPECT_EQ(rig.injector->calls().size(), fails ? 1u : 2u);
  }
}

// A held take that reaches the take limit is sent at once, but its text is typed only once the
// key is up: while the hotkey is down the keyboard belongs to its grab, and typed keys would
// arrive with the hotkey's modifiers held.
TEST(TakePipeline, AHeldTakeCutAtTheLimitIsTypedWhenTheKeyComesUp) {
  TakeRig rig;
  rig.backend.queue("POST", "/transcribe",
                    StandInBackend::relay_reply("hello world", "Hello world."));
  rig.key_held = true;
  ASSERT_TRUE(rig.start());
  rig.feed(take_audio(0.2, 1.0, 0.2));
  rig.mp.clock->advance(1500ms);
  ASSERT_TRUE(rig.ticker.wait_pending(3));  // the watchers and the limit
  rig.ticker.advance(10min);

  ASSERT_TRUE(rig.backend.wait_for("POST", "/transcribe", 1, 20s));
  for (int i = 0; i < 2000 && rig.key_checks.load() < 2; ++i) {
    rig.ticker.advance(100ms);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(rig.key_checks.load(), 2) << "the delivery did not wait for the key";
  EXPECT_TRUE(rig.injector->calls().empty());
  // The take was cut all the same, and the next one records what the user says on.
  for (int i = 0; i < 2000 && !rig.fields->recording.get(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(rig.fields->recording.get());
  EXPECT_EQ(rig.take->current_take(), 2u);

  rig.key_held = false;
  for (int i = 0; i < 2000 && rig.injector->calls().empty(); ++i) {
    rig.ticker.advance(100ms);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(rig.injector->calls().size(), 1u);
  EXPECT_EQ(rig.injector->calls()[0].text, "Hello world.");

  // The release stops the next take, which is delivered after the first.
  rig.backend.queue("POST", "/transcribe", StandInBackend::relay_reply("and more", "And more."));
  rig.feed(take_audio(0.2, 1.0, 0.2));
  rig.mp.clock->advance(1500ms);
  ASSERT_TRUE(rig.stop());
  ASSERT_EQ(rig.injector->calls().size(), 2u);
  EXPECT_EQ(rig.injector->calls()[1].text, "And more.");
}

// A take whose answer comes while the user already holds the hotkey for the next take waits
// for the key to come up: the keyboard belongs to the hotkey's grab meanwhile, and a paste sent
// then reaches no window (its text was lost from the document).
TEST(TakePipeline, ATakeAnsweredWhileTheNextIsHeldIsPastedWhenTheKeyComesUp) {
  TakeRig rig;
  std::mutex m;
  std::condition_variable cv;
  bool held = false, released = false;
  rig.backend.on("POST", "/transcribe", [&](const sorv_test::RecordedRequest&) {
    std::unique_lock lock(m);
    if (!held) {
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      return StandInBackend::relay_reply("take one", "Take one.");
    }
    return StandInBackend::relay_reply("take two", "Take two.");
  });
  ASSERT_TRUE(rig.start());
  rig.feed(take_audio(0.2, 1.0, 0.2));
  rig.mp.clock->advance(1500ms);
  auto first =
      asio::co_spawn(rig.runtime->executor(), rig.take->stop_dictation(), asio::use_future);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return held; }));
  }
  // The user presses the hotkey again and holds it while the first answer comes.
  ASSERT_TRUE(rig.start());
  rig.key_held = true;
  const int checks_before = rig.key_checks.load();
  {
    std::lock_guard lock(m);
    released = true;
  }
  cv.notify_all();
  for (int i = 0; i < 2000 && rig.key_checks.load() < checks_before + 2; ++i) {
    rig.ticker.advance(100ms);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(rig.key_checks.load(), checks_before + 2) << "the delivery did not wait for the key";
  EXPECT_TRUE(rig.injector->calls().empty());

  rig.key_held = false;
  for (int i = 0; i < 2000 && rig.injector->calls().empty(); ++i) {
    rig.ticker.advance(100ms);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(first.get());
  ASSERT_EQ(rig.injector->calls().size(), 1u);
  EXPECT_EQ(rig.injector->calls()[0].text, "Take one.");

  // The release ends the second take, delivered after the first.
  rig.feed(take_audio(0.2, 1.0, 0.2));
  rig.mp.clock->advance(1500ms);
  ASSERT_TRUE(rig.stop());
  ASSERT_EQ(rig.injector->calls().size(), 2u);
  EXPECT_EQ(rig.injector->calls()[1].text, "Take two.");
}

TEST(TakePipeline, OwnKeysGoStraightToTheProviders) {
  // No backend, as the settings file can say it after start-up, and as a cleared value.
  struct Case {
    const char* name;
    std::function<void(TakeRig&)> no_backend;
  };
  const Case cases[] = {
      {"empty in the settings file", [](TakeRig& r) { r.load_proxy_url(R"("")"); }},
      {"white space in the settings file", [](TakeRig& r) { r.load_proxy_url(R"("  ")"); }},
      {"cleared", [](TakeRig& r) { r.set_settings([](Settings& s) { s.proxy_url.reset(); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakeRig rig;
    sorv_test::StandInProvider groq(sorv_test::StandInProvider::Kind::Groq, "gsk-1");
    groq.set_transcript(" hello there ", "en");
    groq.set_cleaned("Hello there.");
    auto services = rig.take->services();
    services.provider_hosts.groq = groq.url();
    services.provider_hosts.openai = groq.url();
    services.provider_hosts.anthropic = groq.url();
    auto take = Take::create(services);
    c.no_backend(rig);
    ASSERT_TRUE(rig.keys->set_secret(Provider::Groq, "gsk-1"));
    rig.next_samples = take_audio(0.2, 1.5, 0.2);
    ASSERT_TRUE(rig.run(take->start_dictation()));
    rig.mp.clock->advance(2000ms);
    ASSERT_TRUE(rig.run(take->stop_dictation()));
    ASSERT_EQ(rig.injector->calls().size(), 1u);
    EXPECT_EQ(rig.injector->calls().at(0).text, "Hello there.");
    // Neither the relay nor its warm-up was asked.
    EXPECT_TRUE(rig.backend.requests().empty());
  }
}

// With own keys the take itself joins its text to the field, as the relay's service does for
// relay takes: one space after a word or a sentence, none at the start or in a terminal.
TEST(TakePipeline, OwnKeyTextsJoinWhatIsBeforeTheCaret) {
  using desktop::CharBeforeCaret;
  struct Case {
    const char* name;
    std::optional<CharBeforeCaret> caret;
    desktop::AppKind kind;
    bool own_keys;
    const char* typed;
  };
  const Case cases[] = {
      {"after a sentence", CharBeforeCaret{".", false}, desktop::AppKind::Docs, true,
       " Hello there."},
      {"after a word", CharBeforeCaret{"d", false}, desktop::AppKind::Docs, true, " Hello there."},
      {"at the start of the field", CharBeforeCaret{"", true}, desktop::AppKind::Docs, true,
       "Hello there."},
      {"after a space", CharBeforeCaret{" ", false}, desktop::AppKind::Docs, true, "Hello there."},
      {"caret not readable", std::nullopt, desktop::AppKind::Docs, true, "Hello there."},
      {"a terminal, literal", CharBeforeCaret{"s", false}, desktop::AppKind::Terminal, true,
       "Hello there."},
      {"through the relay, which joins it itself", CharBeforeCaret{".", false},
       desktop::AppKind::Docs, false, "Hello there."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakeRig rig;
    sorv_test::StandInProvider groq(sorv_test::StandInProvider::Kind::Groq, "gsk-1");
    groq.set_transcript("Hello there.", "en");
    auto services = rig.take->services();
    services.provider_hosts.groq = groq.url();
    services.provider_hosts.openai = groq.url();
    auto take = Take::create(services);
    rig.set_settings([&](Settings& s) {
      if (c.own_keys) s.proxy_url.reset();
      s.polish_enabled = false;
    });
    rig.backend.queue("POST", "/transcribe",
                      StandInBackend::relay_reply("Hello there.", "Hello there."));
    ASSERT_TRUE(rig.keys->set_secret(Provider::Groq, "gsk-1"));
    desktop::AppContext context;
    context.exe = "gedit";
    context.kind = c.kind;
    context.char_before_caret = c.caret;
    rig.injector->set_context(context);
    rig.next_samples = take_audio(0.2, 1.5, 0.2);
    ASSERT_TRUE(rig.run(take->start_dictation()));
    rig.mp.clock->advance(2000ms);
    ASSERT_TRUE(rig.run(take->stop_dictation()));
    ASSERT_EQ(rig.injector->calls().size(), 1u);
    EXPECT_EQ(rig.injector->calls().at(0).text, c.typed);
    // The row holds the dictation itself, without the joining space.
    EXPECT_EQ(rig.app->events_named("sorv:final").at(0).payload["polished_text"], "Hello there.");
  }
}

TEST(TakePipeline, MicrophoneNoticesEndTheTakeWithoutUpload) {
  struct Case {
    const char* name;
    std::vector<float> audio;
    bool denied;
    const char* kind;
    const char* telemetry;
  };
  const Case cases[] = {
      {"digital silence", std::vector<float>(32'000, 0.0f), false, "muted", "mic.muted"},
      {"silence, access denied", std::vector<float>(32'000, 0.0f), true, "blocked", "mic.blocked"},
      {"faint noise (about -70 dBFS)", take_audio(2.0, 0, 0, 0.0005f), false, "no_sound", nullptr},
      // The microphone delivered next to nothing while the key was held for 2 s.
      {"no samples at all", {}, false, "muted", nullptr},
      {"1599 samples", std::vector<float>(1599, 0.1f), false, "muted", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakeRig rig;
    rig.denied = c.denied;
    ASSERT_TRUE(rig.dictate(c.audio, 2000ms));
    EXPECT_EQ(rig.trace(),
              (std::vector<std::string>{
                  state_event("recording"),
                  std::string("sorv:mic {\"kind\":\"") + c.kind +
                      "\",\"device\":\"Desk Mic (USB)\",\"lang\":\"en\",\"repeated\":false}"}));
    if (c.telemetry) {
      EXPECT_EQ(rig.telemetry_named(c.telemetry).size(), 1u);
    }
    EXPECT_EQ(rig.backend.count("POST", "/transcribe"), 0u);
    EXPECT_TRUE(rig.injector->calls().empty());
    EXPECT_FALSE(rig.fields->take_started.get());
    EXPECT_TRUE(rig.take->notice_time());
  }
}

// The microphone goes away during a held take: the bar's notice shows at once, what was said
// until then is transcribed and typed like any take (with the notice again once it is in),
// and the key's release later changes nothing. A take in which nothing was heard gets no row.
TEST(TakePipeline, AMicrophoneThatGoesAwayEndsTheTakeWithWhatItCaptured) {
  const std::string notice =
      R"(sorv:mic {"kind":"no_device","device":null,"lang":"en","repeated":false})";
  struct Case {
    const char* name;
    std::vector<float> audio;
    const char* heard;  // the relay's answer; nullptr: nothing is uploaded
    bool row;
  };
  const Case cases[] = {
      {"speech before the loss", take_audio(0.2, 1.5, 0.2), "Hello there.", true},
      {"sound but no words", take_audio(0.2, 1.5, 0.2), "", false},
      {"silence before the loss", std::vector<float>(32'000, 0.0f), nullptr, false},
      {"lost at once", std::vector<float>(100, 0.1f), nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakeRig rig;
    if (c.heard) {
      rig.backend.queue("POST", "/transcribe", StandInBackend::relay_reply(c.heard, c.heard));
    }
    ASSERT_TRUE(rig.start());
    rig.feed(c.audio);
    rig.mp.clock->advance(2000ms);
    rig.lose_device();
    ASSERT_TRUE(sorv_test::eventually(
        [&] { return !rig.fields->recording.get() && !rig.fields->take_started.get(); }, 10s));
    const auto trace = rig.trace();
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ(trace[0], state_event("recording"));
    EXPECT_EQ(trace[1], notice);
    if (c.heard) {
      // No "transcribing": the notice stays on the bar while the take goes on.
      ASSERT_EQ(trace.size(), 5u) << ::testing::PrintToString(trace);
      EXPECT_TRUE(trace[2].starts_with("sorv:final ")) << trace[2];
      EXPECT_EQ(trace[3], state_event("idle"));
      EXPECT_EQ(trace[4], notice);
      EXPECT_EQ(rig.backend.count("POST", "/transcribe"), 1u);
    } else {
      EXPECT_EQ(trace.size(), 2u) << ::testing::PrintToString(trace);
      EXPECT_EQ(rig.backend.count("POST", "/transcribe"), 0u);
    }
    const std::string typed = c.heard ? c.heard : "";
    EXPECT_EQ(rig.injector->calls().size(), typed.empty() ? 0u : 1u);
    if (!typed.empty()) {
      EXPECT_EQ(rig.injector->calls().at(0).text, typed);
    }
    const auto rows =
        sorv_test::sqlite3_shell(rig.dir / "sorv.sqlite", "SELECT count(*) FROM transcriptions;");
    EXPECT_EQ(rows.output, c.row ? "1\n" : "0\n");
    if (c.heard && !c.row) {
      EXPECT_EQ(rig.app->events_named("sorv:final").at(0).payload["id"], 0);
    }
    // Nothing of it is left to send again (the file's writer removes it on its own thread).
    EXPECT_TRUE(sorv_test::eventually(
        [&] {
          return !std::filesystem::exists(rig.dir / "unsent") ||
                 std::filesystem::is_empty(rig.dir / "unsent");
        },
        10s));
    // The key comes up later: the take is over already.
    const auto events = rig.app->events().size();
    EXPECT_TRUE(rig.stop());
    EXPECT_EQ(rig.app->events().size(), events);
  }
}

// A long take in which the user says one short sentence: the 95th-percentile level is the
// quiet between the words (digital zeros behind a noise gate, or a very quiet microphone), but
// the words are there and are transcribed. A click is no speech and still gets the notice.
TEST(TakePipeline, AShortSentenceInALongQuietTakeIsTranscribed) {
  struct Case {
    const char* name;
    std::vector<float> audio;
    const char* notice;  // nullptr: transcribed and delivered
  };
  const Case cases[] = {
      {"one second of speech in 40 s of digital silence", take_audio(20.0, 1.0, 20.0, 0.0f),
       nullptr},
      {"one second of speech in 40 s of faint noise", take_audio(20.0, 1.0, 20.0, 0.0005f),
       nullptr},
      {"a 40 ms click in 40 s of digital silence", take_audio(20.0, 0.04, 20.0, 0.0f), "muted"},
      {"a 40 ms click in 40 s of faint noise", take_audio(20.0, 0.04, 20.0, 0.0005f), "no_sound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TakeRig rig;
    rig.backend.queue("POST", "/transcribe",
                      StandInBackend::relay_reply("call me back", "Call me back."));
    ASSERT_TRUE(rig.dictate(c.audio, 41'000ms));
    if (c.notice) {
      EXPECT_EQ(rig.backend.count("POST", "/transcribe"), 0u);
      EXPECT_TRUE(rig.injector->calls().empty());
      EXPECT_EQ(rig.app->events_named("sorv:mic").at(0).payload["kind"], c.notice);
      continue;
    }
    EXPECT_TRUE(rig.app->events_named("sorv:mic").empty());
    EXPECT_EQ(rig.backend.count("POST", "/transcribe"), 1u);
    ASSERT_EQ(rig.injector->calls().size(), 1u);
    EXPECT_EQ(rig.injector->calls().at(0).text, "Call me back.");
  }
}

TEST(TakePipeline, CancelDropsTheTakeAndEndsTheBusyMarker) {
  TakeRig rig;
  rig.latch.store(desktop::Latch::HandsFree);
  ASSERT_TRUE(rig.start());
  rig.feed(take_audio(0.2, 1.0, 0.2));
  rig.take->cancel_recording();
  EXPECT_FALSE(rig.fields->recording.get());
  EXPECT_FALSE(rig.fields->take_started.get());
  EXPECT_FALSE(rig.fields->recorder.read([](const auto& r) { return r.has_value(); }));
  EXPECT_EQ(rig.latch.load(), desktop::Latch::None);
  EXPECT_EQ(rig.trace().back(), state_event("idle"));
  EXPECT_EQ(rig.bar->calls().back(), "hide_if_idle");
  EXPECT_TRUE(rig.stop());
  EXPECT_EQ(rig.backend.count("POST", "/transcribe"), 0u);
  EXPECT_TRUE(rig.app->events_named("sorv:final").empty());
}

TEST(TakePipeline, TheBarSettlesTwoWholeSecondsAfterANotice) {
  TakeRig rig;
  rig.take->settle_bar_notice();  // no notice ever, no take: settles
  EXPECT_EQ(rig.bar->calls(), std::vector<std::string>{"hide_if_idle"});
  rig.bar->clear();
  rig.take->emit_error("boom");
  rig.mp.clock->advance(1999ms);
  rig.take->settle_bar_notice();
  EXPECT_TRUE(rig.bar->calls().empty());
  rig.mp.clock->advance(1ms);
  rig.take->settle_bar_notice();
  EXPECT_EQ(rig.bar->calls(), std::vector<std::string>{"hide_if_idle"});
  rig.bar->clear();
  ASSERT_TRUE(rig.start());  // while a take runs nothing settles
  rig.mp.clock->advance(5000ms);
  rig.take->settle_bar_notice();
  EXPECT_EQ(rig.bar->calls(), std::vector<std::string>{"show"});
}

TEST(TakePipeline, ARunawayLatchedTakeIsReportedAndShortHeldTakesGetAHint) {
  TakeRig rig;
  rig.latch.store(desktop::Latch::HandsFree);
  rig.backend.queue("POST", "/transcribe", StandInBackend::relay_reply("x", "Long one."));
  ASSERT_TRUE(rig.dictate(take_audio(30, 5, 30), 65'000ms));
  EXPECT_EQ(rig.telemetry_named("mic.runaway_take").at(0).dump(),
            nlohmann::ordered_json(
                {{"latch", "hands_free"},
                 {"seconds", 65},
                 {"speech_seconds",
                  rig.app->events_named("sorv:final").at(0).payload["speech_ms"].get<int>() / 1000},
                 {"words", 2}})
                .dump());

  // Held takes of 0.8 s by a new user: a hint three times, then no more.
  rig.latch.store(desktop::Latch::None);
  rig.tap_latch_live = true;
  for (int i = 0; i < 4; ++i) {
    rig.backend.queue("POST", "/transcribe", StandInBackend::relay_reply("x", "Hi."));
    rig.app->clear();
    ASSERT_TRUE(rig.dictate(take_audio(0.1, 0.6, 0.1), 800ms));
    EXPECT_EQ(rig.app->events_named("sorv:mic").size(), i < 3 ? 1u : 0u) << i;
  }
}

}  // namespace
}  // namespace sorv_lib

namespace sorv_lib {
namespace {

TEST(TakeRules, PrivateWindowsAndTriggers) {
  struct Case {
    const char* exe;
    const char* title;
    bool private_window;
  };
  for (const auto& c : {Case{"msedge.exe", "Bing - InPrivate - Microsoft Edge", true},
                        Case{"MSEDGE.EXE", "inPRIVATE", true},
                        Case{"chrome.exe", "New Tab - Google Chrome (Incognito)", true},
                        Case{"firefox.exe", "Mozilla Firefox Private Browsing", true},
                        Case{"firefox.exe", "Mozilla Firefox", false},
                        Case{"gedit.exe", "incognito.txt - InPrivate notes", false},
                        Case{"", "Incognito", false}}) {
    EXPECT_EQ(is_private_window(c.exe, c.title), c.private_window) << c.exe << " " << c.title;
  }
  EXPECT_STREQ(take_trigger_name(take_trigger(desktop::Latch::HandsFree)), "hands_free");
  EXPECT_STREQ(take_trigger_name(take_trigger(desktop::Latch::Tap)), "tap");
  EXPECT_STREQ(take_trigger_name(take_trigger(desktop::Latch::None)), "held");
}

TEST(TakeRules, TextsJoinTheCharacterBeforeTheCaret) {
  using desktop::CharBeforeCaret;
  struct Case {
    const char* before;  // nullptr: not readable; "": the start of the field
    const char* text;
    bool literal_terminal;
    const char* joined;
  };
  for (const auto& c : {
           Case{"a", "Next one.", false, " Next one."},
           Case{"7", "apples", false, " apples"},
           Case{"É", "suite", false, " suite"},
           Case{".", "Next one.", false, " Next one."},
           Case{"?", "Yes.", false, " Yes."},
           Case{",", "and then", false, " and then"},
           Case{"\u2026", "well", false, " well"},
           Case{")", "then", false, " then"},
           Case{"\u201d", "she said", false, " she said"},
           Case{"", "First.", false, "First."},
           Case{nullptr, "Unknown.", false, "Unknown."},
           Case{" ", "Spaced.", false, "Spaced."},
           Case{"\n", "New line.", false, "New line."},
           Case{"(", "inside", false, "inside"},
           Case{"-", "dash", false, "dash"},
           Case{"a", " already spaced", false, " already spaced"},
           Case{"a", ", then", false, ", then"},
           Case{"a", ".", false, "."},
           Case{"s", "ls -la", true, "ls -la"},
           Case{"\u3002", "\u6b21\u3067\u3059", false, "\u6b21\u3067\u3059"},  // Japanese
           Case{"\u3059", "Next", false, "Next"},
           Case{"a", "\u6b21", false, "\u6b21"},
           Case{"a", "", false, ""},
       }) {
    std::optional<CharBeforeCaret> caret;
    if (c.before) caret = CharBeforeCaret{c.before, std::string_view(c.before).empty()};
    EXPECT_EQ(join_to_caret(c.text, caret, c.literal_terminal), c.joined)
        << (c.before ? c.before : "(none)") << " + " << c.text;
  }
}

}  // namespace
}  // namespace sorv_lib

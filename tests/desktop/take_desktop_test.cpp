// Dictation through the real program inside the private desktop session: a PulseAudio pipe
// source is the microphone and receives espeak-ng speech, xdotool holds the hotkey, the
// stand-in relay decodes the uploaded FLAC and answers with the phrase whose recording the
// audio matches, and the text arrives in a GTK text view and in the history. Also the
// microphone notices (digital silence, faint noise) and paste-last; and the post-edit check
// reading a GTK text view over AT-SPI.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "dictation/post_edit.h"
#include "ground/text.h"
#include "platform/accessibility.h"
#include "platform/memory/fake_clock.h"
#include "store/history_store.h"
#include "store/queries.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/desktop_audio.h"
#include "support/flac_decode.h"
#include "support/speech_match.h"
#include "support/sqlite_shell.h"
#include "support/stand_in_server.h"
#include "support/test_support.h"

using namespace sorv_lib;
using namespace std::chrono_literals;
using sorv_test::ChildProcess;
using sorv_test::eventually;
using sorv_test::run_command;
using sorv_test::shell_quote;

namespace {

// One phrase spoken by espeak-ng, as 16 kHz mono samples.
sorv_test::SpeechCandidate spoken(const sorv_test::TempDir& dir, const std::string& text, int n) {
  return {text, sorv_test::make_speech(dir, text, "phrase" + std::to_string(n)).mono16};
}

std::string base64url(std::string_view bytes) {
  std::string s = base64_encode(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// An access token the program takes as a signed-in session for a year.
std::string access_token(const std::string& email) {
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count() +
                   365 * 86400;
  nlohmann::json claims{
      {"sub", "5f0c1d2e-3a4b-4c5d-8e9f-0a1b2c3d4e5f"}, {"email", email}, {"exp", exp}};
  return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump()) + "." +
         base64url("signature");
}

// The GTK text view the dictation goes into; its text is written to `out` on every change.
struct TextView {
  sorv_test::TempDir dir;
  std::filesystem::path out = dir / "text";
  std::unique_ptr<ChildProcess> process;
  bool ready = false;
  explicit TextView(const std::string& prefill = "") {
    std::vector<std::string> argv = {sorv_test::gtk_target_path(), "text", out.string()};
    if (!prefill.empty()) argv.push_back(prefill);
    process = std::make_unique<ChildProcess>(argv);
    ready = process->wait_for_line("ready", 10s).has_value();
  }
  std::string text() const {
    return std::filesystem::exists(out) ? sorv_test::read_file(out) : std::string();
  }
  // Gives the view the keyboard focus (the program's main window takes it when it opens).
  bool focus() const {
    run_command("timeout 5 xdotool search --name '^sorv-target-text$' windowactivate 2>&1");
    return eventually(
        [] {
          return run_command("timeout 5 xdotool getactivewindow getwindowname").output ==
                 "sorv-target-text\n";
        },
        5s);
  }
};

// What the program's windows show, as its accessibility tree tells it (the pages included).
std::string shown_texts();

// Faint white noise at about -70 dBFS, 16 kHz mono.
std::vector<std::int16_t> faint_noise(double seconds) {
  std::mt19937 rng(11);
  std::normal_distribution<double> n(0, 32767 * std::pow(10.0, -70 / 20.0));
  std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * 16000));
  for (auto& s : out) s = static_cast<std::int16_t>(std::lround(n(rng)));
  return out;
}

class DictationDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sorv_test::in_desktop_session()) GTEST_SKIP() << "needs scripts/with-desktop.sh";
  }
  // The source goes first: its reader closes the fifo, so a write of the feeder still
  // waiting on a source nobody records from fails and the feeder can stop.
  void TearDown() override {
    source.reset();
    mic.reset();
  }

  std::string log_text() const {
    std::string all;
    const auto logs = data / "app.sorv.dictation" / "logs";
    if (!std::filesystem::exists(logs)) return all;
    for (const auto& e : std::filesystem::directory_iterator(logs)) {
      all += sorv_test::read_file(e.path());
    }
    return all;
  }
  bool logged(const std::string& text, std::chrono::milliseconds limit) const {
    return eventually([&] { return log_text().find(text) != std::string::npos; }, limit);
  }
  std::vector<std::string> env() const {
    return {"env", "XDG_DATA_HOME=" + data.string(),
            "XDG_CONFIG_HOME=" + (root / "config").string(),
            "XDG_CACHE_HOME=" + (root / "cache").string()};
  }
  // Holds the hotkey for `held`, playing `audio` into the microphone meanwhile.
  void hold_hotkey(std::chrono::milliseconds held, std::vector<std::int16_t> audio = {}) {
    run_command("xdotool keydown ctrl+space");
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(300ms);  // the microphone opens
    if (!audio.empty()) {
      mic->play(std::move(audio));
      EXPECT_TRUE(mic->wait_played(20s));
    }
    std::this_thread::sleep_until(start + held);
    run_command("xdotool keyup space keyup ctrl");
  }

  // Settings: the stand-in backend, our microphone; a signed-in session.
  void sign_in(const sorv_test::StandInBackend& backend) {
    auto settings = nlohmann::ordered_json::parse(
        sorv_test::read_file(sorv_test::source_dir() / "tests/fixtures/settings/defaults.json"));
    settings["proxy_url"] = backend.url();
    settings["mic_id"] = "TakeMic";
    settings["launch_at_startup"] = false;
    std::filesystem::create_directories(data / "app.sorv.dictation");
    sorv_test::write_file(data / "app.sorv.dictation" / "settings.json", settings.dump(2));
    std::string command;
    for (const auto& a : env()) command += shell_quote(a) + " ";
    ASSERT_EQ(
        run_command(command + shell_quote(sorv_test::binary_path()) + " set-key sorv_session " +
                    shell_quote(access_token("tester@example.com")))
            .exit_code,
        0);
  }
  // The microphone: a pipe source of our own, fed in real time (digital silence when idle).
  void open_mic() {
    const auto fifo = root / "take.fifo";
    source = std::make_unique<sorv_test::Module>(
        "module-pipe-source source_name=sorvtake file=" + fifo.string() +
        " format=s16le rate=16000 channels=1 source_properties=device.description=TakeMic");
    mic = std::make_unique<sorv_test::FifoFeeder>(fifo, 2, 16000);
  }
  // The default settings with our microphone and no launch at login, changed by `change`.
  void write_settings_with(const std::function<void(nlohmann::ordered_json&)>& change) {
    auto settings = nlohmann::ordered_json::parse(
        sorv_test::read_file(sorv_test::source_dir() / "tests/fixtures/settings/defaults.json"));
    settings["mic_id"] = "TakeMic";
    settings["launch_at_startup"] = false;
    change(settings);
    std::filesystem::create_directories(data / "app.sorv.dictation");
    sorv_test::write_file(data / "app.sorv.dictation" / "settings.json", settings.dump(2));
  }
  // `sorvanel set-key PROVIDER KEY` into the session's keyring.
  bool set_key(const std::string& provider, const std::string& key) const {
    std::string command;
    for (const auto& a : env()) command += shell_quote(a) + " ";
    return run_command(command + shell_quote(sorv_test::binary_path()) + " set-key " + provider +
                       " " + shell_quote(key))
               .exit_code == 0;
  }
  // Starts the program with `argv` (its environment first) and waits until this start's
  // hotkeys and main window are up; then gives `view` the focus back until it keeps it.
  std::unique_ptr<ChildProcess> start_program(std::vector<std::string> argv,
                                              const TextView& view) const {
    return start_program(std::move(argv), [&] { return view.focus(); });
  }
  // The same, giving the focus back with `focus` (true once the window has it).
  std::unique_ptr<ChildProcess> start_program(std::vector<std::string> argv,
                                              const std::function<bool()>& focus) const {
    auto installs = [&] {
      std::size_t n = 0, at = 0;
      const std::string all = log_text();
      while ((at = all.find("modhook: installed", at)) != std::string::npos) ++n, ++at;
      return n;
    };
    const std::size_t before = installs();
    auto app = std::make_unique<ChildProcess>(std::move(argv));
    EXPECT_TRUE(eventually([&] { return installs() > before; }, 30s)) << log_text();
    EXPECT_TRUE(eventually(
        [] {
          return run_command("xdotool search --onlyvisible --name '^Sorvanel$'").exit_code == 0;
        },
        30s));
    // The main window may take the focus as it opens.
    EXPECT_TRUE(eventually(focus, 30s));
    return app;
  }
  std::string history() const {
    return sorv_test::sqlite3_shell(data / "app.sorv.dictation" / "sorv.sqlite",
                                    ".mode list\nSELECT polished_text, raw_text, user_key "
                                    "FROM transcriptions ORDER BY id;")
        .output;
  }

  sorv_test::TempDir root;
  std::filesystem::path data = root / "data";
  std::unique_ptr<sorv_test::Module> source;
  std::unique_ptr<sorv_test::FifoFeeder> mic;
};

TEST_F(DictationDesktop, SpeechBecomesTextInTheFocusedViewAndTheHistory) {
  open_mic();

  // Three phrases the stand-in relay knows; it answers only with the one it hears.
  std::vector<sorv_test::SpeechCandidate> phrases = {
      spoken(root, "The weather is lovely this morning", 1),
      spoken(root, "Please send the quarterly report today", 2),
      spoken(root, "Remind me to call the dentist on Friday", 3)};
  sorv_test::StandInBackend backend;
  std::mutex heard_mutex;
  std::vector<std::vector<double>> heard;
  backend.on("POST", "/transcribe", [&](const sorv_test::RecordedRequest& r) {
    for (const auto& part : r.parts) {
      if (part.name != "file") continue;
      auto decoded = sorv_test::decode_flac(part.content);
      if (!decoded || decoded->sample_rate != 16000) {
        return sorv_test::Reply::json(400, {{"error", "the upload is not 16 kHz FLAC"}});
      }
      const auto match = sorv_test::match_speech(decoded->samples, phrases);
      {
        std::lock_guard lock(heard_mutex);
        heard.push_back(match.scores);
      }
      if (!match.index) return sorv_test::StandInBackend::relay_reply("", "(nothing recognised)");
      const std::string said = phrases[*match.index].text;
      return sorv_test::StandInBackend::relay_reply(unicode_lowercase(said), said + ".");
    }
    return sorv_test::Reply::json(400, {{"error", "no file"}});
  });

  ASSERT_NO_FATAL_FAILURE(sign_in(backend));

  TextView view;
  ASSERT_TRUE(view.ready);
  // The user's own clipboard, which every paste puts back and which outlives the program.
  ASSERT_EQ(run_command(
                "printf 'copied before dictating' | xclip -selection clipboard -i >/dev/null 2>&1")
                .exit_code,
            0);
  std::vector<std::string> argv;
  if (std::getenv("SORV_TAKE_GDB")) {
    argv = {"sh", "-c",
            "exec gdb -batch -ex run -ex 'thread apply all bt 40' --args \"$@\" > /tmp/app_gdb.log "
            "2>&1",
            "sh"};
  }
  for (const auto& a : env()) argv.push_back(a);
  argv.push_back(sorv_test::binary_path());
  ChildProcess app(argv);
  ASSERT_TRUE(logged("modhook: installed", 30s)) << log_text();
  ASSERT_TRUE(eventually(
      [] { return run_command("xdotool search --onlyvisible --name '^Sorvanel$'").exit_code == 0; },
      30s));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(view.focus()) << run_command("xdotool getactivewindow getwindowname").output;

  // Digital silence on a device the program has not heard before: "muted", nothing typed.
  hold_hotkey(1500ms);
  EXPECT_TRUE(logged("audio: muted (active -120.0 dBFS on 'TakeMic', run 0); skipping upload", 15s))
      << log_text();
  // Faint noise all through the take: "no_sound".
  mic->play(faint_noise(3.5));
  std::this_thread::sleep_for(400ms);
  hold_hotkey(2000ms);
  EXPECT_TRUE(mic->wait_played(10s));
  EXPECT_TRUE(logged("audio: no_sound (", 15s)) << log_text();
  EXPECT_EQ(backend.count("POST", "/transcribe"), 0u);
  EXPECT_EQ(view.text(), "");

  // Speech: the relay hears phrase 2 and the text arrives in the view and the history.
  hold_hotkey(phrases[1].samples.size() * 1ms / 16 + 1200ms, phrases[1].samples);
  const std::string expected = "Please send the quarterly report today.";
  EXPECT_TRUE(eventually([&] { return view.text() == expected; }, 30s))
      << "view holds [" << view.text() << "]\n"
      << log_text();
  {
    std::lock_guard lock(heard_mutex);
    ASSERT_EQ(heard.size(), 1u);
    std::cout << "match scores: " << heard[0][0] << " " << heard[0][1] << " " << heard[0][2]
              << "\n";
    EXPECT_GT(heard[0][1], heard[0][0]);
    EXPECT_GT(heard[0][1], heard[0][2]);
  }
  const auto db = data / "app.sorv.dictation" / "sorv.sqlite";
  EXPECT_TRUE(eventually(
      [&] {
        return sorv_test::sqlite3_shell(db,
                                        ".mode list\nSELECT polished_text, raw_text, user_key "
                                        "FROM transcriptions;")
                   .output ==
               expected + "|please send the quarterly report today|tester@example.com\n";
      },
      10s))
      << sorv_test::sqlite3_shell(db, "SELECT * FROM transcriptions;").output;

  // Paste-last types the newest dictation again.
  run_command("xdotool key --clearmodifiers shift+alt+z");
  EXPECT_TRUE(eventually([&] { return view.text() == expected + expected; }, 15s))
      << "view holds [" << view.text() << "]";
  // Held the way people hold it: Z let go at once, Shift and Alt a while later. The paste
  // waits for them instead of going out as Ctrl+Shift+Alt+V, which the view ignores and leaves
  // to the recovery that types the text seconds later.
  run_command("xdotool keydown shift+alt+z");
  run_command("xdotool keyup z");
  std::this_thread::sleep_for(400ms);
  run_command("xdotool keyup alt keyup shift");
  EXPECT_TRUE(eventually([&] { return view.text() == expected + expected + expected; }, 15s))
      << "view holds [" << view.text() << "]";
  app.stop();  // SIGTERM, as a session ending or `kill` sends it
  EXPECT_EQ(log_text().find("paste was never consumed"), std::string::npos) << log_text();
  // What the program held last is still there: the user's copy, or the dictation when the
  // quick paste-lasts above read each other's offers as the clipboard to put back.
  EXPECT_TRUE(eventually(
      [&] {
        const auto now = run_command("xclip -selection clipboard -o 2>/dev/null").output;
        return now == "copied before dictating" || now == expected;
      },
      5s))
      << run_command("xclip -selection clipboard -o").output;
}

// The microphone is unplugged (its PulseAudio source unloaded) while the user still holds the
// key: the recording ends at once with the bar's notice, and what was said before is typed
// once the key comes up and stored in the history.
TEST_F(DictationDesktop, AMicrophoneUnpluggedMidTakeEndsItAndTypesWhatWasSaid) {
  open_mic();
  const auto phrase = spoken(root, "Please send the quarterly report today", 1);
  sorv_test::StandInBackend backend;
  backend.on("POST", "/transcribe", [&](const sorv_test::RecordedRequest& r) {
    for (const auto& part : r.parts) {
      if (part.name != "file") continue;
      auto decoded = sorv_test::decode_flac(part.content);
      if (!decoded) break;
      if (!sorv_test::match_speech(decoded->samples, {phrase}).index) {
        return sorv_test::StandInBackend::relay_reply("", "");
      }
      return sorv_test::StandInBackend::relay_reply(unicode_lowercase(phrase.text),
                                                    phrase.text + ".");
    }
    return sorv_test::Reply::json(400, {{"error", "no file"}});
  });
  ASSERT_NO_FATAL_FAILURE(sign_in(backend));
  TextView view;
  ASSERT_TRUE(view.ready);
  std::vector<std::string> argv = env();
  argv.push_back(sorv_test::binary_path());
  auto app = start_program(argv, view);

  run_command("xdotool keydown ctrl+space");
  ASSERT_TRUE(logged("audio: device='TakeMic'", 15s)) << log_text();
  mic->play(phrase.samples);
  ASSERT_TRUE(mic->wait_played(20s));
  std::this_thread::sleep_for(300ms);
  source.reset();  // unplugged
  // The take ends now, with the key still held: its audio is measured and sent.
  EXPECT_TRUE(logged("audio: the microphone went away during take", 10s)) << log_text();
  EXPECT_TRUE(logged("audio: levels TakeMic", 10s)) << log_text();
  EXPECT_TRUE(eventually([&] { return backend.count("POST", "/transcribe") == 1; }, 30s));
  EXPECT_EQ(view.text(), "");  // typed only once the key is up
  run_command("xdotool keyup space keyup ctrl");
  const std::string expected = phrase.text + ".";
  EXPECT_TRUE(eventually([&] { return view.text() == expected; }, 30s))
      << "view holds [" << view.text() << "]\n"
      << log_text();
  EXPECT_TRUE(eventually(
      [&] {
        return history() ==
               expected + "|" + unicode_lowercase(phrase.text) + "|tester@example.com\n";
      },
      10s))
      << history();
  EXPECT_EQ(backend.count("POST", "/transcribe"), 1u);
  app->stop();
}

// Two RandR monitors side by side on the session's screen while it lives (so two bars).
struct TwoMonitors {
  bool made = false;
  TwoMonitors() {
    made = run_command("xrandr --setmonitor L 640/169x800/211+0+0 screen").exit_code == 0 &&
           run_command("xrandr --setmonitor R 640/169x800/211+640+0 none").exit_code == 0;
  }
  ~TwoMonitors() { run_command("xrandr --delmonitor R; xrandr --delmonitor L"); }
};

// The colours in a window's picture: 1 for a blank window.
int window_colours(const std::string& id) {
  const auto counted =
      run_command("import -window " + id + " png:- 2>/dev/null | identify -format %k png:-");
  return counted.exit_code == 0 ? std::atoi(counted.output.c_str()) : 0;
}

// The web process behind the pages is killed while the program runs: the main window and both
// bars get their pages back within seconds, the log says what happened, and dictation goes on.
TEST_F(DictationDesktop, PagesComeBackWhenTheirWebProcessIsKilled) {
  TwoMonitors monitors;
  ASSERT_TRUE(monitors.made);
  open_mic();
  const auto phrase = spoken(root, "Remind me to call the dentist on Friday", 1);
  sorv_test::StandInBackend backend;
  backend.on("POST", "/transcribe", [&](const sorv_test::RecordedRequest&) {
    return sorv_test::StandInBackend::relay_reply(unicode_lowercase(phrase.text),
                                                  phrase.text + ".");
  });
  ASSERT_NO_FATAL_FAILURE(sign_in(backend));
  TextView view;
  ASSERT_TRUE(view.ready);
  std::vector<std::string> argv = env();
  argv.push_back(sorv_test::binary_path());
  ChildProcess app(argv);
  const auto bars = [] {
    return run_command("xdotool search --onlyvisible --name '^Sorvanel Bar$' | wc -l").output;
  };
  ASSERT_TRUE(logged("modhook: installed", 30s)) << log_text();
  ASSERT_TRUE(eventually([&] { return bars() == "2\n"; }, 30s)) << bars();
  // A search can meet a window that goes away while it walks the tree and then finds nothing:
  // search again until the main window is found.
  std::string main_id;
  ASSERT_TRUE(eventually(
      [&] {
        main_id = run_command("xdotool search --onlyvisible --name '^Sorvanel$' | head -1").output;
        if (!main_id.empty() && main_id.back() == '\n') main_id.pop_back();
        return !main_id.empty();
      },
      30s));
  // The main window shows its page before the web process goes.
  ASSERT_TRUE(eventually([&] { return window_colours(main_id) > 10; }, 30s));

  const auto web = run_command("pgrep -P " + std::to_string(app.pid()) + " WebKitWebProces");
  ASSERT_EQ(web.exit_code, 0) << "no web process";
  // The pages run in JavaScriptCore's interpreter, without the compilers whose code and data
  // the process would keep for as long as the pages live.
  const std::string web_pid = web.output.substr(0, web.output.find('\n'));
  for (const char* variable : {"JSC_useJIT=0", "JSC_useDFGJIT=0"}) {
    SCOPED_TRACE(variable);
    EXPECT_EQ(run_command("tr '\\0' '\\n' </proc/" + web_pid + "/environ | grep -x " + variable)
                  .exit_code,
              0);
  }
  ASSERT_EQ(run_command("kill -9 " + web.output).exit_code, 0);
  const auto killed = std::chrono::steady_clock::now();
  for (const char* line : {"the pages' web process ended (crashed)", "page main is back",
                           "page sorv-bar is back", "page sorv-bar-2 is back"}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(logged(line, std::chrono::duration_cast<std::chrono::milliseconds>(
                                 killed + 5s - std::chrono::steady_clock::now()) +
                                 1ms))
        << log_text();
  }
  EXPECT_TRUE(eventually([&] { return window_colours(main_id) > 10; }, 5s))
      << "the main window stays blank";
  EXPECT_EQ(bars(), "2\n");

  // A take after it: the text arrives and its row is stored.
  ASSERT_TRUE(view.focus()) << run_command("xdotool getactivewindow getwindowname").output;
  hold_hotkey(phrase.samples.size() * 1ms / 16 + 1200ms, phrase.samples);
  const std::string expected = phrase.text + ".";
  EXPECT_TRUE(eventually([&] { return view.text() == expected; }, 30s))
      << "view holds [" << view.text() << "]\n"
      << log_text();
  const auto db = data / "app.sorv.dictation" / "sorv.sqlite";
  EXPECT_TRUE(eventually(
      [&] {
        return sorv_test::sqlite3_shell(db, ".mode list\nSELECT polished_text FROM transcriptions;")
                   .output == expected + "\n";
      },
      10s))
      << sorv_test::sqlite3_shell(db, "SELECT * FROM transcriptions;").output;
  app.stop();
}

// A test certificate authority and one server certificate for the providers' host names.
struct TestCertificates {
  std::filesystem::path ca, cert, key;
  explicit TestCertificates(const sorv_test::TempDir& dir) {
    ca = dir / "ca.pem";
    cert = dir / "server.pem";
    key = dir / "server.key";
    const auto d = shell_quote(dir.path().string());
    const std::string script =
        "set -e; cd " + d +
        "; openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj '/CN=Sorvanel test CA' 2>/dev/null"
        "; openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=api.groq.com' 2>/dev/null"
        "; printf 'subjectAltName=DNS:api.groq.com,DNS:api.openai.com,DNS:api.anthropic.com\\n' "
        "> ext"
        "; openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext 2>/dev/null";
    ok = run_command("sh -c " + shell_quote(script)).exit_code == 0;
  }
  bool ok = false;
};

// The program (its environment first) in a mount namespace of its own where `hosts` is
// /etc/hosts (the providers' names on loopback addresses) and the system's trusted roots are
// the test authority's `ca`.
std::vector<std::string> in_provider_namespace(const std::filesystem::path& hosts,
                                               const std::filesystem::path& ca,
                                               const std::vector<std::string>& env) {
  std::vector<std::string> argv = {"unshare",
                                   "-m",
                                   "sh",
                                   "-c",
                                   "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" "
                                   "/etc/ssl/certs/ca-certificates.crt && shift 2 && exec \"$@\"",
                                   "sh",
                                   hosts.string(),
                                   ca.string()};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(sorv_test::binary_path());
  return argv;
}

// Own keys, with no backend: the settings file's empty "proxy_url" and keys stored by
// `set-key`. The program cannot be pointed at other provider hosts, so it runs in a mount
// namespace of its own where /etc/hosts maps the providers' names to loopback addresses and
// the system's trusted roots are a test authority's, and TLS stand-ins answer there.
TEST_F(DictationDesktop, OwnKeysWithoutABackendTypeTheProvidersText) {
  if (getuid() != 0 || run_command("unshare -m true").exit_code != 0) {
    GTEST_SKIP() << "needs root for a private mount namespace";
  }
  open_mic();
  TestCertificates certs(root);
  ASSERT_TRUE(certs.ok);
  sorv_test::write_file(root / "hosts",
                        "127.0.0.1 localhost\n127.0.0.2 api.groq.com\n127.0.0.3 api.openai.com\n"
                        "127.0.0.4 api.anthropic.com\n");
  const auto tls = [&](const char* address) {
    return sorv_test::Listen{address, 443, certs.cert.string(), certs.key.string()};
  };
  using Kind = sorv_test::StandInProvider::Kind;
  sorv_test::StandInProvider groq(Kind::Groq, "gsk-test", tls("127.0.0.2"));
  sorv_test::StandInProvider openai(Kind::OpenAi, "sk-test", tls("127.0.0.3"));
  groq.set_transcript(" The weather is lovely this morning. ");
  openai.set_transcript(" Please send the quarterly report today. ");
  groq.set_cleaned("Please send the quarterly report today, thanks.");

  ASSERT_TRUE(set_key("groq", "gsk-test"));
  ASSERT_TRUE(set_key("openai", "sk-test"));
  TextView view;
  ASSERT_TRUE(view.ready);
  const auto start_app = [&] {
    return start_program(in_provider_namespace(root / "hosts", certs.ca, env()), view);
  };
  const auto phrase = sorv_test::make_speech(root, "The weather is lovely this morning", "p1");
  const auto take_time = phrase.mono16.size() * 1ms / 16 + 1200ms;

  // Nobody signed in, no clean-up: Groq hears the take and its transcript is typed. With no
  // account the history has no place for it, and the kept copy goes once the text is typed.
  write_settings_with([](nlohmann::ordered_json& s) {
    s["proxy_url"] = "";
    s["polish_enabled"] = false;
  });
  auto app = start_app();
  hold_hotkey(take_time, phrase.mono16);
  const std::string first = "The weather is lovely this morning.";
  EXPECT_TRUE(eventually([&] { return view.text() == first; }, 30s))
      << "view holds [" << view.text() << "]\n"
      << log_text();
  auto heard = groq.requests("POST", groq.stt_path());
  ASSERT_EQ(heard.size(), 1u) << log_text();
  EXPECT_EQ(heard[0].header("Authorization"), "Bearer gsk-test");
  bool wav = false;
  for (const auto& part : heard[0].parts) {
    wav = wav || (part.name == "file" && part.content.starts_with("RIFF") &&
                  part.content.size() > 16000 * 2);  // more than a second at 16 kHz
  }
  EXPECT_TRUE(wav);
  const auto unsent = data / "app.sorv.dictation" / "unsent";
  EXPECT_TRUE(eventually(
      [&] { return !std::filesystem::exists(unsent) || std::filesystem::is_empty(unsent); }, 10s));
  EXPECT_EQ(history(), "");
  app->stop();

  // Signed in, clean-up on, Groq's transcription failing: OpenAI transcribes, Groq's model
  // cleans up, the cleaned text is typed after one space (it follows a sentence in the field)
  // and the take is one history row of the account, as spoken.
  ASSERT_TRUE(set_key("sorv_session", access_token("tester@example.com")));
  write_settings_with([](nlohmann::ordered_json& s) {
    s["proxy_url"] = "";
    s["polish_enabled"] = true;
  });
  groq.on("POST", groq.stt_path(), sorv_test::Reply::json(500, {{"error", "overloaded"}}));
  app = start_app();
  hold_hotkey(take_time, phrase.mono16);
  const std::string second = "Please send the quarterly report today, thanks.";
  EXPECT_TRUE(eventually([&] { return view.text() == first + " " + second; }, 30s))
      << "view holds [" << view.text() << "]\n"
      << log_text();
  EXPECT_EQ(groq.count("POST", groq.stt_path()), 2u);
  EXPECT_EQ(openai.count("POST", openai.stt_path()), 1u);
  EXPECT_EQ(groq.count("POST", groq.chat_path()), 1u);
  EXPECT_EQ(openai.count("POST", openai.chat_path()), 0u);
  EXPECT_TRUE(eventually(
      [&] {
        return history() ==
               second + "|Please send the quarterly report today.|tester@example.com\n";
      },
      10s))
      << history();
  app->stop();
}

// The post-edit check on a real GTK text view: the readings follow the field the text went
// into; an edit there is recorded, typing in another window after the focus moved is not.
TEST_F(DictationDesktop, PostEditReadsTheFieldOverAtSpi) {
  auto clock = std::make_shared<platform::FakeClock>();
  auto opened = open_history_store(root.path(), clock);
  ASSERT_TRUE(opened);
  auto store = *opened;
  store->set_user_key("tester@example.com");
  const std::string sent = "please send the report today";

  struct Case {
    const char* name;
    bool move_focus;  // else the user edits the field itself
    const char* status;
    std::optional<std::string> edited_text;
  };
  std::int64_t stamp = 0;
  for (const auto& c :
       {Case{"an edit in the field", false, "edited", "please send the summary today"},
        Case{"the focus moves on", true, "unchanged", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    TextView view("Dear Ann, " + sent);
    ASSERT_TRUE(view.ready);
    // Each case's row is the newest one.
    auto row = insert_history_row(
        *store, NewHistoryRow{++stamp, sent, sent, "en", "sorv-target-text", 3000, 2000, 5});
    ASSERT_TRUE(row) << fmt_app_error(row.error());
    std::unique_ptr<TextView> other;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    PostEditDeps deps;
    deps.accessibility = platform::make_atspi_accessibility();
    deps.store = store;
    deps.telemetry = [&](const std::string& n, nlohmann::ordered_json p) {
      events.emplace_back(n, std::move(p));
    };
    int sleeps = 0;
    deps.sleep = [&](std::chrono::milliseconds) {
      // The user acts during the second reading's pause, and the readings come quickly.
      if (++sleeps != 3) return;
      if (c.move_focus) {
        other = std::make_unique<TextView>();
        ASSERT_TRUE(other->ready);
        run_command("xdotool type --delay 5 'something else entirely'");
        ASSERT_TRUE(eventually([&] { return other->text() == "something else entirely"; }, 5s));
      } else {
        // "report today" -> "summary today": the caret is at the end.
        run_command("xdotool key --delay 5 Left Left Left Left Left Left");
        for (int i = 0; i < 6; ++i) run_command("xdotool key BackSpace");
        run_command("xdotool type --delay 5 summary");
        ASSERT_TRUE(eventually(
            [&] { return view.text() == "Dear Ann, please send the summary today"; }, 5s))
            << view.text();
      }
    };
    // The check starts from the focused field: wait until the new view's field has the focus.
    ASSERT_TRUE(eventually(
        [&] {
          auto focused = deps.accessibility->focused_element(deps.pid);
          return focused && focused->field_text(1000) == "Dear Ann, " + sent;
        },
        5s));
    post_edit_thread(deps, sent, *row);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].second["status"], c.status) << events[0].second.dump();
    auto t = recent_history_page(*store, 1, 0);
    ASSERT_TRUE(t && !t->empty());
    EXPECT_EQ(t->front().edited_text, c.edited_text);
    EXPECT_EQ(t->front().edited_status, std::optional<std::string>(c.status));
  }
}

// The post-edit check through the real program: each delivered take gets its verdict, the
// first take of the process too, and an edit of the last word a moment after delivery is
// recorded as the row's edited text.
TEST_F(DictationDesktop, EveryDeliveredTakeGetsItsPostEditVerdict) {
  open_mic();
  const auto phrase = spoken(root, "Please send the quarterly report today", 1);
  sorv_test::StandInBackend backend;
  std::atomic<int> takes = 0;
  const std::vector<std::string> answers = {"Send the report today.", "Call the dentist on Friday.",
                                            "Water the plants tonight."};
  backend.on("POST", "/transcribe", [&](const sorv_test::RecordedRequest&) {
    const std::string said = answers[static_cast<std::size_t>(takes++) % answers.size()];
    return sorv_test::StandInBackend::relay_reply(unicode_lowercase(said), said);
  });
  ASSERT_NO_FATAL_FAILURE(sign_in(backend));
  TextView view;
  ASSERT_TRUE(view.ready);
  std::vector<std::string> argv = env();
  argv.push_back(sorv_test::binary_path());
  auto app = start_program(argv, view);
  const auto db = data / "app.sorv.dictation" / "sorv.sqlite";
  auto verdicts = [&] {
    return sorv_test::sqlite3_shell(db,
                                    ".mode list\nSELECT polished_text, edited_status, "
                                    "edited_text FROM transcriptions ORDER BY id;")
        .output;
  };
  const auto take_time = phrase.samples.size() * 1ms / 16 + 1200ms;

  // The first take of the process, left as it is.
  hold_hotkey(take_time, phrase.samples);
  ASSERT_TRUE(eventually([&] { return view.text() == answers[0]; }, 30s)) << view.text();
  EXPECT_TRUE(eventually([&] { return verdicts() == answers[0] + "|unchanged|\n"; }, 30s))
      << verdicts() << log_text();

  // The second: its last word changed two seconds after it arrived.
  hold_hotkey(take_time, phrase.samples);
  ASSERT_TRUE(eventually([&] { return view.text() == answers[0] + answers[1]; }, 30s))
      << view.text();
  std::this_thread::sleep_for(2s);
  run_command(
      "xdotool key --delay 20 BackSpace BackSpace BackSpace BackSpace BackSpace "
      "BackSpace BackSpace");
  run_command("xdotool type --delay 20 Monday.");
  ASSERT_TRUE(
      eventually([&] { return view.text() == answers[0] + "Call the dentist on Monday."; }, 10s))
      << view.text();
  EXPECT_TRUE(eventually(
      [&] {
        return verdicts() ==
               answers[0] + "|unchanged|\n" + answers[1] + "|edited|Call the dentist on Monday.\n";
      },
      30s))
      << verdicts() << log_text();

  // The third, left as it is.
  hold_hotkey(take_time, phrase.samples);
  ASSERT_TRUE(eventually(
      [&] { return view.text() == answers[0] + "Call the dentist on Monday." + answers[2]; }, 30s))
      << view.text();
  EXPECT_TRUE(eventually([&] { return verdicts().ends_with(answers[2] + "|unchanged|\n"); }, 30s))
      << verdicts() << log_text();
  app->stop();
}

// Takes that follow each other fast: the first take's text lands while the second, latched
// by a tap, records. Each take read its target when it started, while its hotkey was down (the
// field shows no focus then: the hotkey's grab holds the keyboard); at the stop only the
// character before the caret is read again, and the second take's has changed meanwhile.
TEST_F(DictationDesktop, TheCaretIsReadAgainAtTheStopOfEachTake) {
  open_mic();
  const auto phrase = spoken(root, "Please send the quarterly report today", 1);
  sorv_test::StandInBackend backend;
  std::mutex mutex;
  std::condition_variable changed;
  bool second_recording = false;
  std::vector<std::map<std::string, std::string>> forms;
  backend.on("POST", "/transcribe", [&](const sorv_test::RecordedRequest& r) {
    std::map<std::string, std::string> form;
    for (const auto& part : r.parts) {
      if (part.filename.empty()) form[part.name] = part.content;
    }
    std::unique_lock lock(mutex);
    forms.push_back(std::move(form));
    if (forms.size() == 1) {
      // The first answer waits until the second take records.
      changed.wait_for(lock, 20s, [&] { return second_recording; });
      return sorv_test::StandInBackend::relay_reply("first take", " First take.");
    }
    return sorv_test::StandInBackend::relay_reply("second take", " Second take.");
  });
  ASSERT_NO_FATAL_FAILURE(sign_in(backend));
  TextView view("Hello world");
  ASSERT_TRUE(view.ready);
  std::vector<std::string> argv = env();
  argv.push_back(sorv_test::binary_path());
  auto app = start_program(argv, view);
  auto takes_started = [&] {
    std::size_t n = 0, at = 0;
    const std::string all = log_text();
    while ((at = all.find("audio: device=", at)) != std::string::npos) ++n, ++at;
    return n;
  };

  hold_hotkey(phrase.samples.size() * 1ms / 16 + 1200ms, phrase.samples);
  ASSERT_TRUE(eventually([&] { return backend.count("POST", "/transcribe") == 1; }, 30s))
      << log_text();
  // A tap latches the second take; the first one's text arrives while it records.
  run_command("xdotool key ctrl+space");
  ASSERT_TRUE(eventually([&] { return takes_started() == 2; }, 15s)) << log_text();
  {
    std::lock_guard lock(mutex);
    second_recording = true;
  }
  changed.notify_all();
  ASSERT_TRUE(eventually([&] { return view.text() == "Hello world First take."; }, 15s))
      << view.text();
  mic->play(phrase.samples);
  ASSERT_TRUE(mic->wait_played(20s));
  run_command("xdotool key ctrl+space");
  ASSERT_TRUE(
      eventually([&] { return view.text() == "Hello world First take. Second take."; }, 30s))
      << view.text() << log_text();

  std::lock_guard lock(mutex);
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_EQ(forms[0]["ins_prev_char"], "d") << log_text();
  EXPECT_EQ(forms[1]["ins_prev_char"], ".");
  for (auto& form : forms) {
    EXPECT_EQ(form["ins_field_start"], "false");
    EXPECT_EQ(form["app_cat"], "other");
  }
  app->stop();
}

// The program is killed (SIGKILL) at three moments of a take: before its upload (the relay
// cannot be reached), during it (the relay holds the request), and after the answer, before
// the history row (the user already holds the hotkey for the next take, so the text waits for
// the key). Each next start, with a healthy relay, stores the take exactly once, with its own
// time, and types nothing; the next take, killed while it recorded silence, leaves nothing.
// The paste of one take goes into a window that takes no text, and the user already holds the
// hotkey for the next take when its recovery comes 5 s later. The recovery waits until the
// hotkey is up: released and typed into the held take, its keys would end that take at once
// (its Space reaches the hotkey's grab) and land in the grab instead of the window.
TEST_F(DictationDesktop, ATakeHeldWhileAnUnreadPasteIsRecoveredRecordsToItsEnd) {
  open_mic();
  const auto phrase = spoken(root, "Please send the quarterly report today", 1);
  sorv_test::StandInBackend backend;
  std::atomic<int> takes = 0;
  const std::vector<std::string> answers = {"First take words.", "Second take words."};
  backend.on("POST", "/transcribe", [&](const sorv_test::RecordedRequest&) {
    const std::string said = answers[static_cast<std::size_t>(takes++) % answers.size()];
    return sorv_test::StandInBackend::relay_reply(unicode_lowercase(said), said);
  });
  ASSERT_NO_FATAL_FAILURE(sign_in(backend));
  ChildProcess inert({sorv_test::gtk_target_path(), "inert"});
  ASSERT_TRUE(inert.wait_for_line("ready", 10s));
  const auto focus_inert = [] {
    run_command("timeout 5 xdotool search --name '^sorv-target-inert$' windowactivate 2>&1");
    return eventually(
        [] {
          return run_command("timeout 5 xdotool getactivewindow getwindowname").output ==
                 "sorv-target-inert\n";
        },
        5s);
  };
  std::vector<std::string> argv = env();
  argv.push_back(sorv_test::binary_path());
  auto app = start_program(argv, focus_inert);
  const auto take_time = phrase.samples.size() * 1ms / 16 + 1200ms;

  hold_hotkey(take_time, phrase.samples);
  // The first take's text is offered and its paste sent; nobody reads it.
  ASSERT_TRUE(eventually(
      [&] { return run_command("xclip -selection clipboard -o 2>/dev/null").output == answers[0]; },
      30s))
      << log_text();
  // The next take, held for 8 s: the recovery comes about 5 s after that paste.
  hold_hotkey(8s, phrase.samples);
  const auto db = data / "app.sorv.dictation" / "sorv.sqlite";
  const auto durations = [&] {
    return sorv_test::sqlite3_shell(
               db, ".mode list\nSELECT duration_ms FROM transcriptions ORDER BY id;")
        .output;
  };
  std::string rows;
  ASSERT_TRUE(eventually(
      [&] {
        rows = durations();
        return std::count(rows.begin(), rows.end(), '\n') == 2;
      },
      30s))
      << rows << log_text();
  const std::string second = rows.substr(rows.find('\n') + 1);
  EXPECT_GE(std::atoll(second.c_str()), 7000) << "the held take was cut short\n" << log_text();
  EXPECT_TRUE(logged("for the held hotkey to go up before sending keys", 10s)) << log_text();
  EXPECT_TRUE(logged("paste was never consumed; typed 17 chars instead", 10s)) << log_text();
  app->stop();
}

TEST_F(DictationDesktop, ATakeSurvivesAKillAtEachMomentAndIsStoredOnce) {
  const auto fifo = root / "kill.fifo";
  source = std::make_unique<sorv_test::Module>(
      "module-pipe-source source_name=sorvkill file=" + fifo.string() +
      " format=s16le rate=16000 channels=1 source_properties=device.description=KillMic");
  mic = std::make_unique<sorv_test::FifoFeeder>(fifo, 2, 16000);
  std::vector<sorv_test::SpeechCandidate> phrases = {
      spoken(root, "The weather is lovely this morning", 1),
      spoken(root, "Please send the quarterly report today", 2),
      spoken(root, "Remind me to call the dentist on Friday", 3)};

  // The relay answers with the phrase it hears; while `hold` is set it keeps the request.
  sorv_test::StandInBackend backend;
  std::mutex m;
  std::condition_variable cv;
  bool hold = false;
  int held = 0;
  backend.on("POST", "/transcribe", [&](const sorv_test::RecordedRequest& r) {
    {
      std::unique_lock lock(m);
      if (hold) {
        ++held;
        cv.notify_all();
        cv.wait(lock, [&] { return !hold; });
      }
    }
    for (const auto& part : r.parts) {
      if (part.name != "file") continue;
      auto decoded = sorv_test::decode_flac(part.content);
      if (!decoded) break;
      const auto match = sorv_test::match_speech(decoded->samples, phrases);
      if (!match.index) return sorv_test::StandInBackend::relay_reply("", "(nothing recognised)");
      const std::string said = phrases[*match.index].text;
      return sorv_test::StandInBackend::relay_reply(unicode_lowercase(said), said + ".");
    }
    return sorv_test::Reply::json(400, {{"error", "no file"}});
  });
  // An address where nothing listens: a bound socket that never listens refuses connections.
  const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  socklen_t len = sizeof any;
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&any), &len);
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(ntohs(any.sin_port));

  const auto app_dir = data / "app.sorv.dictation";
  auto write_settings = [&](const std::string& url) {
    auto settings = nlohmann::ordered_json::parse(
        sorv_test::read_file(sorv_test::source_dir() / "tests/fixtures/settings/defaults.json"));
    settings["proxy_url"] = url;
    settings["mic_id"] = "KillMic";
    settings["launch_at_startup"] = false;
    std::filesystem::create_directories(app_dir);
    sorv_test::write_file(app_dir / "settings.json", settings.dump(2));
  };
  write_settings(backend.url());
  std::string command;
  for (const auto& a : env()) command += shell_quote(a) + " ";
  ASSERT_EQ(run_command(command + shell_quote(sorv_test::binary_path()) + " set-key sorv_session " +
                        shell_quote(access_token("tester@example.com")))
                .exit_code,
            0);
  TextView view;
  ASSERT_TRUE(view.ready);

  auto start_app = [&] {
    std::vector<std::string> argv = env();
    argv.push_back(sorv_test::binary_path());
    return start_program(argv, view);
  };
  auto kill_app = [](std::unique_ptr<ChildProcess>& app) {
    ::kill(app->pid(), SIGKILL);
    app->stop();
    app.reset();
  };
  auto kept_record = [&]() -> std::string {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(app_dir / "unsent", ec)) {
      if (e.path().extension() == ".json") return sorv_test::read_file(e.path());
    }
    return "";
  };
  auto kept_count = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(app_dir / "unsent", ec)) {
      (void)e;
      ++n;
    }
    return n;
  };
  const auto db = app_dir / "sorv.sqlite";
  auto rows_of = [&](const std::string& text) {
    return sorv_test::sqlite3_shell(
               db, ".mode list\nSELECT count(*) FROM transcriptions WHERE polished_text = '" +
                       text + "';")
        .output;
  };

  struct Moment {
    const char* name;
    std::size_t phrase;
  };
  const Moment moments[] = {
      {"before the upload", 0}, {"during the upload", 1}, {"after the answer, before the row", 2}};
  auto app = start_app();
  for (std::size_t i = 0; i < std::size(moments); ++i) {
    const Moment& moment = moments[i];
    SCOPED_TRACE(moment.name);
    const auto& phrase = phrases[moment.phrase];
    const std::string expected = phrase.text + ".";
    if (i == 0) {
      kill_app(app);
      write_settings(unreachable);
      app = start_app();
    }
    if (i >= 1) {
      std::lock_guard lock(m);
      hold = true;
      held = 0;
    }
    const std::size_t uploads_before = backend.count("POST", "/transcribe");
    auto answers = [&] {
      std::size_t n = 0, at = 0;
      const std::string all = log_text();
      while ((at = all.find("proxy round-trip took", at)) != std::string::npos) ++n, ++at;
      return n;
    };
    const std::size_t answers_before = answers();
    hold_hotkey(phrase.samples.size() * 1ms / 16 + 1200ms, phrase.samples);
    if (i == 0) {
      ASSERT_TRUE(eventually([&] { return !kept_record().empty(); }, 30s)) << log_text();
    } else {
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return held > 0; }));
    }
    if (i == 2) {
      // The user holds the hotkey for the next take: the answer's text waits for the key to
      // come up, so the answer is in and the row is not written yet.
      auto opened = [&] {
        std::size_t n = 0, at = 0;
        const std::string all = log_text();
        while ((at = all.find("audio: device=", at)) != std::string::npos) ++n, ++at;
        return n;
      };
      const std::size_t opened_before = opened();
      run_command("xdotool keydown ctrl+space");
      ASSERT_TRUE(eventually([&] { return opened() > opened_before; }, 15s)) << log_text();
      {
        std::lock_guard lock(m);
        hold = false;
        cv.notify_all();
      }
      ASSERT_TRUE(eventually([&] { return answers() > answers_before; }, 30s)) << log_text();
    }
    kill_app(app);
    if (i == 1) {
      std::lock_guard lock(m);
      hold = false;
      cv.notify_all();
    }
    if (i == 2) {
      run_command("xdotool keyup space keyup ctrl");
      EXPECT_EQ(rows_of(expected), "0\n");
    }
    EXPECT_GE(kept_count(), 2u);
    const std::string typed = view.text();

    // The next start, with a healthy relay: the take is stored once and nothing is typed.
    write_settings(backend.url());
    app = start_app();
    EXPECT_TRUE(eventually([&] { return kept_count() == 0; }, 60s)) << log_text();
    EXPECT_TRUE(eventually([&] { return rows_of(expected) == "1\n"; }, 20s))
        << sorv_test::sqlite3_shell(db, "SELECT * FROM transcriptions;").output;
    EXPECT_EQ(view.text(), typed);
    if (i == 2) {
      // The program ended before it could note the answer: the take was sent once more.
      EXPECT_EQ(backend.count("POST", "/transcribe"), uploads_before + 2);
    }
  }
  ::close(closed);
  app->stop();
}

// The program is asked to end (SIGTERM, as the desktop session sends it) while a latched take
// records: the next start puts what was said into the history and types nothing.
TEST_F(DictationDesktop, ALatchedTakeRecordingAtTheEndIsInTheNextStartsHistory) {
  open_mic();
  const auto phrase = spoken(root, "Remind me to call the dentist on Friday", 1);
  sorv_test::StandInBackend backend;
  backend.on("POST", "/transcribe", [&](const sorv_test::RecordedRequest& r) {
    for (const auto& part : r.parts) {
      if (part.name != "file") continue;
      auto decoded = sorv_test::decode_flac(part.content);
      if (!decoded) break;
      const auto match = sorv_test::match_speech(decoded->samples, {phrase});
      if (!match.index) return sorv_test::StandInBackend::relay_reply("", "(nothing recognised)");
      return sorv_test::StandInBackend::relay_reply(unicode_lowercase(phrase.text),
                                                    phrase.text + ".");
    }
    return sorv_test::Reply::json(400, {{"error", "no file"}});
  });
  ASSERT_NO_FATAL_FAILURE(sign_in(backend));
  TextView view;
  ASSERT_TRUE(view.ready);
  std::vector<std::string> argv = env();
  argv.push_back(sorv_test::binary_path());
  auto app = start_program(argv, view);

  // A tap latches the take; the phrase is spoken into it and the program is asked to end.
  run_command("xdotool key ctrl+space");
  ASSERT_TRUE(logged("audio: device=", 15s)) << log_text();
  mic->play(phrase.samples);
  ASSERT_TRUE(mic->wait_played(20s));
  app->stop();
  EXPECT_TRUE(logged("the take that recorded at exit is kept", 1ms)) << log_text();
  EXPECT_EQ(backend.count("POST", "/transcribe"), 0u);

  app = start_program(argv, view);
  EXPECT_TRUE(eventually(
      [&] {
        return history() ==
               phrase.text + ".|" + unicode_lowercase(phrase.text) + "|tester@example.com\n";
      },
      30s))
      << history() << log_text();
  EXPECT_EQ(view.text(), "");
  app->stop();
}

// The relay fails (503, twice, every time): the user reads that Sorvanel's service failed and
// that the recording was kept, with no status code, answer body or path; the take waits in
// the data folder.
TEST_F(DictationDesktop, AServiceOutageIsToldInWordsAndTheRecordingKept) {
  open_mic();
  const auto phrase = spoken(root, "Please send the quarterly report today", 1);
  sorv_test::StandInBackend backend;
  backend.on("POST", "/transcribe",
             sorv_test::Reply::json(503, {{"error", "upstream timeout"}, {"code", "E503"}}));
  ASSERT_NO_FATAL_FAILURE(sign_in(backend));
  TextView view;
  ASSERT_TRUE(view.ready);
  std::vector<std::string> argv = env();
  argv.push_back(sorv_test::binary_path());
  auto app = start_program(argv, view);
  hold_hotkey(phrase.samples.size() * 1ms / 16 + 1200ms, phrase.samples);
  const std::string told =
      "failed: stt: Recording kept: Sorvanel's service failed. It will be sent again by itself.";
  EXPECT_TRUE(logged(told, 30s)) << log_text();
  const std::string log = log_text();
  const auto line_start = log.rfind('\n', log.find(told)) + 1;
  const std::string line = log.substr(line_start, log.find('\n', line_start) - line_start);
  for (const char* left_out : {"proxy_5xx", "503", "upstream", "{", "/unsent"}) {
    EXPECT_EQ(line.find(left_out), std::string::npos) << left_out << " in: " << line;
  }
  EXPECT_EQ(backend.count("POST", "/transcribe"), 2u);
  const auto unsent = data / "app.sorv.dictation" / "unsent";
  EXPECT_TRUE(std::filesystem::exists(unsent) && !std::filesystem::is_empty(unsent));
  EXPECT_EQ(view.text(), "");
  app->stop();
}

// A settings file broken by hand: the program starts with the defaults, keeps the user's file
// as settings.json.bad and tells them once, in the UI language (German here, from the
// desktop's language), on the page the window shows at start (with nobody signed in, the
// sign-in page), where the notice stays until dismissed; the next start says nothing.
TEST_F(DictationDesktop, ABrokenSettingsFileIsKeptAndToldOnce) {
  const auto app_dir = data / "app.sorv.dictation";
  std::filesystem::create_directories(app_dir);
  const std::string broken = "{\n  \"proxy_url\": \"\",\n  \"launch_at_startup\": false,\n";
  sorv_test::write_file(app_dir / "settings.json", broken);
  TextView view;
  ASSERT_TRUE(view.ready);
  std::vector<std::string> argv = env();
  argv.push_back("LANG=de_DE.UTF-8");
  argv.push_back("LANGUAGE=de");
  argv.push_back(sorv_test::binary_path());
  const std::string notice =
      "Ihre Einstellungsdatei konnte nicht gelesen werden, daher hat Sorvanel mit den "
      "Standardeinstellungen gestartet. Ihre Datei wurde als settings.json.bad in " +
      app_dir.string() + " aufbewahrt.";
  const std::string sign_in_page = "Code per E-Mail";
  auto count_told = [&] {
    std::size_t n = 0, at = 0;
    const std::string all = log_text();
    while ((at = all.find("told the user: Ihre Einstellungsdatei", at)) != std::string::npos) {
      ++n, ++at;
    }
    return n;
  };
  auto app = start_program(argv, view);
  // On the sign-in page the user sees, over its own texts.
  std::string shown;
  EXPECT_TRUE(eventually(
      [&] {
        shown = shown_texts();
        return shown.find(notice) != std::string::npos;
      },
      30s))
      << shown << log_text();
  EXPECT_NE(shown.find(sign_in_page), std::string::npos) << shown;
  EXPECT_TRUE(logged("told the user: " + notice, 1ms)) << log_text();
  EXPECT_EQ(sorv_test::read_file(app_dir / "settings.json.bad"), broken);
  app->stop();
  // Again: the same broken file, told before. Once the sign-in page is in the accessibility
  // tree, the page has listened (it reports its first view before it is drawn) and any notice
  // held for it has gone out.
  app = start_program(argv, view);
  EXPECT_TRUE(eventually(
      [&] {
        shown = shown_texts();
        return shown.find(sign_in_page) != std::string::npos;
      },
      30s))
      << shown;
  EXPECT_EQ(shown.find("Ihre Einstellungsdatei"), std::string::npos) << shown;
  EXPECT_EQ(count_told(), 1u) << log_text();
  app->stop();
}

// The program (its environment first) with its data folder `app_dir` on a 4 MB tmpfs mounted
// over it in a mount namespace of its own (what the folder holds is copied onto it first), its
// main window up. Its standard output carries the log lines (its log file is on that disk).
struct ProgramOnSmallDisk {
  std::unique_ptr<ChildProcess> app;
  std::filesystem::path inside;  // the data folder as the program sees it
  std::string out;

  ProgramOnSmallDisk(const std::filesystem::path& app_dir, const std::filesystem::path& seed,
                     const std::vector<std::string>& env) {
    std::filesystem::create_directories(seed);
    std::vector<std::string> argv = {
        "unshare",
        "-m",
        "sh",
        "-c",
        "cp -a \"$1/.\" \"$2\" && mount -t tmpfs -o size=4m,mode=0700 "
        "tmpfs \"$1\" && cp -a \"$2/.\" \"$1\" && shift 2 && exec \"$@\"",
        "sh",
        app_dir.string(),
        seed.string()};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(sorv_test::binary_path());
    app = std::make_unique<ChildProcess>(argv);
    inside = std::filesystem::path("/proc/" + std::to_string(app->pid()) + "/root") /
             app_dir.relative_path();
  }
  static bool possible() { return getuid() == 0 && run_command("unshare -m true").exit_code == 0; }
  // Reads its output until `text` came or `limit` passed.
  bool wait_out(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      if (auto line = app->read_line(100ms)) out += *line + "\n";
    }
    return out.find(text) != std::string::npos;
  }
  // Reads what it wrote by now (a full pipe would stop its logging threads).
  void drain() {
    while (auto line = app->read_line(1ms)) out += *line + "\n";
  }
  // Waits for its hotkeys and its main window: the window takes the focus as it opens.
  void wait_up() {
    ASSERT_TRUE(wait_out("modhook: installed", 30s)) << out;
    ASSERT_TRUE(wait_out("first view painted", 30s)) << out;
    ASSERT_TRUE(eventually(
        [] {
          return run_command("xdotool search --onlyvisible --name '^Sorvanel$'").exit_code == 0;
        },
        30s));
  }
  // Fills the disk: what is left goes to one file. The folder the program sees must be the
  // small tmpfs (never fill the machine's own disk).
  void fill() const {
    const auto size = run_command("stat -f -c '%b %S' " + shell_quote(inside.string())).output;
    long blocks = 0, block_size = 0;
    ASSERT_EQ(std::sscanf(size.c_str(), "%ld %ld", &blocks, &block_size), 2) << size;
    ASSERT_LE(blocks * block_size, 4L << 20) << size;
    run_command("dd if=/dev/zero of=" + shell_quote((inside / "filler").string()) +
                " bs=4k count=1024 2>/dev/null");
    ASSERT_NE(run_command("dd if=/dev/zero of=" + shell_quote((inside / "more").string()) +
                          " bs=4k count=1 2>&1")
                  .output.find("No space left"),
              std::string::npos);
  }
};

// Presses (the first action of) the first accessible of `role` named `name` in the program's
// windows, the pages included, as assistive technology does.
bool press_shown(const std::string& role, const std::string& name) {
  return run_command(
             "timeout 20 /usr/bin/python3 " +
             shell_quote((sorv_test::source_dir() / "tests/support/atspi_press.py").string()) +
             " sorvanel " + shell_quote(role) + " " + shell_quote(name) + " 2>&1")
             .exit_code == 0;
}

// The data folder on a full disk (a small tmpfs in the program's own mount namespace, filled
// once the program runs): the dictation is typed all the same, and the user is told it is not
// in the history because the disk is full.
TEST_F(DictationDesktop, ADictationOnAFullDiskIsTypedAndToldNotStored) {
  if (!ProgramOnSmallDisk::possible()) {
    GTEST_SKIP() << "needs root and a private mount namespace to mount a small tmpfs";
  }
  open_mic();
  const auto phrase = spoken(root, "Please send the quarterly report today", 1);
  sorv_test::StandInBackend backend;
  backend.on("POST", "/transcribe", [&](const sorv_test::RecordedRequest&) {
    return sorv_test::StandInBackend::relay_reply(unicode_lowercase(phrase.text),
                                                  phrase.text + ".");
  });
  ASSERT_NO_FATAL_FAILURE(sign_in(backend));
  TextView view;
  ASSERT_TRUE(view.ready);
  // The settings and the session move onto the tmpfs.
  ProgramOnSmallDisk program(data / "app.sorv.dictation", root / "seed", env());
  // A take started before the main window took the focus would go into that window.
  ASSERT_NO_FATAL_FAILURE(program.wait_up());
  EXPECT_TRUE(eventually([&] { return view.focus(); }, 30s));
  ASSERT_NO_FATAL_FAILURE(program.fill());

  hold_hotkey(phrase.samples.size() * 1ms / 16 + 1200ms, phrase.samples);
  const std::string expected = phrase.text + ".";
  EXPECT_TRUE(eventually(
      [&] {
        program.drain();
        return view.text() == expected;
      },
      30s))
      << "view holds [" << view.text() << "]\n"
      << (program.wait_out("history insert failed", 5s), program.out);
  EXPECT_TRUE(
      program.wait_out("told the user: history_not_saved: Your dictation was typed, but it is not "
                       "in your history: the disk is full.",
                       30s))
      << program.out;
  program.app->stop();
}

// A settings change on a full disk (the same small tmpfs): the settings view says the change
// was not saved because the disk is full (not that the key cannot be used), and the file keeps
// what it held.
TEST_F(DictationDesktop, ASettingsChangeOnAFullDiskIsToldNotSaved) {
  if (!ProgramOnSmallDisk::possible()) {
    GTEST_SKIP() << "needs root and a private mount namespace to mount a small tmpfs";
  }
  sorv_test::StandInBackend backend;
  ASSERT_NO_FATAL_FAILURE(sign_in(backend));
  ProgramOnSmallDisk program(data / "app.sorv.dictation", root / "seed", env());
  ASSERT_NO_FATAL_FAILURE(program.wait_up());
  const auto settings_file = program.inside / "settings.json";
  const std::string before = sorv_test::read_file(settings_file);
  ASSERT_NE(before.find("\"keep_clipboard\": false"), std::string::npos) << before;
  ASSERT_NO_FATAL_FAILURE(program.fill());

  const std::string option = "Keep dictated text on the clipboard";
  std::string shown;
  ASSERT_TRUE(eventually(
      [&] {
        program.drain();
        (void)press_shown("page tab", "Settings");
        shown = shown_texts();
        return shown.find("toggle button|" + option) != std::string::npos;
      },
      30s))
      << shown;
  ASSERT_TRUE(press_shown("toggle button", option));
  EXPECT_TRUE(eventually(
      [&] {
        program.drain();
        shown = shown_texts();
        return shown.find(
                   "Your change was not saved: the disk is full. Free some space and try "
                   "again; your previous settings are still in use.") != std::string::npos;
      },
      30s))
      << shown << program.out;
  EXPECT_EQ(shown.find("can't use that key"), std::string::npos) << shown;
  EXPECT_EQ(sorv_test::read_file(settings_file), before);
  program.app->stop();
}

// What the program's windows show, as its accessibility tree tells it (the pages included):
// one accessible a line, "APP|ROLE|NAME|TEXT".
std::string shown_texts() {
  return run_command(
             "timeout 20 /usr/bin/python3 " +
             shell_quote((sorv_test::source_dir() / "tests/support/atspi_texts.py").string()) +
             " sorvanel 2>/dev/null")
      .output;
}

// The size of the raw samples a recording take has on disk in `folder` (its ".pcm" file).
std::size_t raw_bytes_in(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.path().extension() == ".pcm") return static_cast<std::size_t>(e.file_size(ec));
  }
  return 0;
}

bool empty_or_gone(const std::filesystem::path& folder) {
  std::error_code ec;
  return !std::filesystem::exists(folder, ec) || std::filesystem::is_empty(folder, ec);
}

// When the last log line holding `text` was written (the log's UTC stamps), if there is one.
std::optional<std::chrono::system_clock::time_point> last_logged_at(const std::string& log,
                                                                    const std::string& text) {
  const auto at = log.rfind(text);
  if (at == std::string::npos) return std::nullopt;
  const auto line = log.rfind('\n', at);
  const std::string stamp = log.substr(line == std::string::npos ? 0 : line + 1, 27);
  std::tm tm{};
  long micros = 0;
  if (std::sscanf(stamp.c_str(), "%d-%d-%dT%d:%d:%d.%ldZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
}

// The samples of a 16-bit mono WAV file.
std::vector<std::int16_t> wav_samples(const std::string& wav) {
  std::vector<std::int16_t> out;
  std::size_t at = 12;  // past "RIFF", the size and "WAVE"
  while (at + 8 <= wav.size()) {
    std::uint32_t size = 0;
    std::memcpy(&size, wav.data() + at + 4, 4);
    if (wav.compare(at, 4, "data") == 0) {
      const std::size_t n = std::min<std::size_t>(size, wav.size() - at - 8) / 2;
      out.resize(n);
      std::memcpy(out.data(), wav.data() + at + 8, n * 2);
      return out;
    }
    at += 8 + size + (size & 1);
  }
  return out;
}

// The program is killed (SIGKILL) while a held take records, 1 s and 30 s into it (and, with
// SORV_LONG_TAKE=1 set, 5 minutes into a hands-free take). The user speaks all along, from
// before the key goes down. The next start, with a healthy relay, puts the take into the
// history once, with all that was said up to the last second before the kill, types nothing,
// and the main window says that a dictation was recovered.
TEST_F(DictationDesktop, ATakeKilledWhileItRecordsIsInTheNextStartsHistory) {
  open_mic();
  // The microphone is read all along, as a real one runs in real time: with no reader the
  // pipe source lets its fifo fill, and a take would begin with what waited there.
  ChildProcess listener({"parec", "-d", "sorvtake", "--raw", "--format=s16le", "--rate=16000",
                         "--channels=1", "/dev/null"});
  sorv_test::StandInBackend backend;
  backend.decode_uploads(true);  // answers "Decoded N samples at 16000 Hz."
  ASSERT_NO_FATAL_FAILURE(sign_in(backend));
  TextView view;
  ASSERT_TRUE(view.ready);
  std::vector<std::string> argv = env();
  argv.push_back(sorv_test::binary_path());
  const auto unsent = data / "app.sorv.dictation" / "unsent";
  const auto db = data / "app.sorv.dictation" / "sorv.sqlite";
  const auto phrase = spoken(root, "Please send the quarterly report to the team today", 1);
  auto opened = [&] {
    std::size_t n = 0, at = 0;
    const std::string all = log_text();
    while ((at = all.find("audio: device=", at)) != std::string::npos) ++n, ++at;
    return n;
  };

  struct Moment {
    const char* name;
    std::chrono::seconds at;
    bool hands_free;
  };
  std::vector<Moment> moments = {{"1 s into a held take", 1s, false},
                                 {"30 s into a held take", 30s, false}};
  if (std::getenv("SORV_LONG_TAKE")) {
    moments.push_back({"5 min into a hands-free take", 300s, true});
  }
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.name);
    std::filesystem::remove_all(unsent);
    (void)sorv_test::sqlite3_shell(db, "DELETE FROM transcriptions;");
    const std::size_t uploads_before = backend.count("POST", "/transcribe");
    auto app = start_program(argv, view);
    // Speech without a pause longer than the phrase's own, from before the key goes down to
    // well after the kill.
    std::vector<std::int16_t> speech;
    while (speech.size() < 16000u * static_cast<std::size_t>(moment.at.count() + 20)) {
      speech.insert(speech.end(), phrase.samples.begin(), phrase.samples.end());
    }
    mic->play(std::move(speech));
    const std::size_t opened_before = opened();
    if (moment.hands_free) {
      run_command("xdotool keydown ctrl+shift keyup shift keyup ctrl");  // the chord latches
    } else {
      run_command("xdotool keydown ctrl+space");
    }
    ASSERT_TRUE(eventually([&] { return opened() > opened_before; }, 30s)) << log_text();
    const auto open = last_logged_at(log_text(), "audio: device=");
    ASSERT_TRUE(open);
    // The moment of the kill is the scenario itself, not a guess at the machine's speed.
    std::this_thread::sleep_until(*open + moment.at);
    ::kill(app->pid(), SIGKILL);
    const auto killed = std::chrono::system_clock::now();
    app->stop();
    app.reset();
    if (!moment.hands_free) run_command("xdotool keyup space keyup ctrl");
    const std::size_t on_disk = raw_bytes_in(unsent) / 2;
    const std::string typed = view.text();
    EXPECT_EQ(backend.count("POST", "/transcribe"), uploads_before);

    app = start_program(argv, view);
    EXPECT_TRUE(eventually(
        [&] {
          return sorv_test::sqlite3_shell(db, "SELECT count(*) FROM transcriptions;").output ==
                 "1\n";
        },
        60s))
        << log_text();
    const std::string row =
        sorv_test::sqlite3_shell(db,
                                 ".mode list\nSELECT polished_text, duration_ms FROM "
                                 "transcriptions;")
            .output;
    std::size_t sent = 0;
    long long duration_ms = 0;
    ASSERT_EQ(
        std::sscanf(row.c_str(), "Decoded %zu samples at 16000 Hz.|%lld", &sent, &duration_ms), 2)
        << row;
    EXPECT_EQ(backend.count("POST", "/transcribe"), uploads_before + 1);
    // The history's duration is what was on disk; the relay heard it all, but for the quiet
    // that the phrase's own pauses may leave at either end.
    EXPECT_NEAR(duration_ms, static_cast<long long>(on_disk / 16), 1);
    EXPECT_LE(sent, on_disk);
    EXPECT_GE(sent + 16000 / 2, on_disk) << "sent " << sent << " of " << on_disk;
    // All but the last second before the kill, and nothing twice.
    const auto recorded_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(killed - *open).count();
    const auto heard_ms = static_cast<long long>(sent / 16);
    std::printf("[ %s ] recording %lld ms at the kill; %lld ms on disk, %lld ms sent\n",
                moment.name, static_cast<long long>(recorded_ms),
                static_cast<long long>(on_disk / 16), heard_ms);
    EXPECT_GE(heard_ms, recorded_ms - 1250) << "lost more than the last second";
    EXPECT_LE(heard_ms, recorded_ms + 250);
    EXPECT_TRUE(eventually([&] { return empty_or_gone(unsent); }, 20s)) << log_text();
    EXPECT_EQ(view.text(), typed);
    // The main window tells the user.
    EXPECT_TRUE(eventually(
        [&] {
          return shown_texts().find("1 dictation recovered: it is in your history") !=
                 std::string::npos;
        },
        60s))
        << shown_texts() << log_text();
    app->stop();
  }
}

// Own keys and nobody signed in: the program is killed while a take records. The next start
// transcribes the take with the user's key (its recording, as WAV) and offers its text in the
// main window, with a Copy action, and to paste-last; it types nothing by itself, stores no
// row, and the take's files go.
TEST_F(DictationDesktop, OwnKeysATakeKilledWhileItRecordsIsOfferedAtTheNextStart) {
  if (getuid() != 0 || run_command("unshare -m true").exit_code != 0) {
    GTEST_SKIP() << "needs root for a private mount namespace";
  }
  open_mic();
  TestCertificates certs(root);
  ASSERT_TRUE(certs.ok);
  sorv_test::write_file(root / "hosts",
                        "127.0.0.1 localhost\n127.0.0.22 api.groq.com\n127.0.0.23 api.openai.com\n"
                        "127.0.0.24 api.anthropic.com\n");
  using Kind = sorv_test::StandInProvider::Kind;
  sorv_test::StandInProvider groq(
      Kind::Groq, "gsk-test",
      sorv_test::Listen{"127.0.0.22", 443, certs.cert.string(), certs.key.string()});
  groq.set_transcript(" Remind me to call the dentist on Friday. ");
  ASSERT_TRUE(set_key("groq", "gsk-test"));
  write_settings_with([](nlohmann::ordered_json& s) {
    s["proxy_url"] = "";
    s["polish_enabled"] = false;
  });
  TextView view;
  ASSERT_TRUE(view.ready);
  const auto argv = in_provider_namespace(root / "hosts", certs.ca, env());
  const auto unsent = data / "app.sorv.dictation" / "unsent";
  const std::vector<sorv_test::SpeechCandidate> phrases = {
      spoken(root, "Remind me to call the dentist on Friday", 1),
      spoken(root, "The weather is lovely this morning", 2)};

  auto app = start_program(argv, view);
  run_command("xdotool keydown ctrl+space");
  ASSERT_TRUE(logged("audio: device=", 30s)) << log_text();
  mic->play(phrases[0].samples);
  ASSERT_TRUE(mic->wait_played(30s));
  // Killed once the whole phrase is on disk (the microphone opened before it was spoken).
  ASSERT_TRUE(
      eventually([&] { return raw_bytes_in(unsent) >= 2 * phrases[0].samples.size(); }, 30s))
      << log_text();
  ::kill(app->pid(), SIGKILL);
  app->stop();
  run_command("xdotool keyup space keyup ctrl");
  EXPECT_EQ(groq.count("POST", groq.stt_path()), 0u);

  app = start_program(argv, view);
  const std::string said = "Remind me to call the dentist on Friday.";
  std::string shown;
  EXPECT_TRUE(eventually(
      [&] {
        shown = shown_texts();
        return shown.find("1 dictation recovered: copy it below") != std::string::npos &&
               shown.find(said) != std::string::npos &&
               shown.find("|push button|Copy|") != std::string::npos;
      },
      60s))
      << shown << log_text();
  // The provider heard the take, as WAV.
  const auto requests = groq.requests("POST", groq.stt_path());
  ASSERT_EQ(requests.size(), 1u);
  const auto file = std::find_if(requests[0].parts.begin(), requests[0].parts.end(),
                                 [](const auto& part) { return part.name == "file"; });
  ASSERT_NE(file, requests[0].parts.end());
  ASSERT_EQ(file->content.compare(0, 4, "RIFF"), 0);
  const auto match = sorv_test::match_speech(wav_samples(file->content), phrases);
  EXPECT_EQ(match.index, std::optional<std::size_t>(0))
      << match.scores[0] << " " << match.scores[1];
  EXPECT_TRUE(eventually([&] { return empty_or_gone(unsent); }, 20s)) << log_text();
  EXPECT_EQ(view.text(), "");
  EXPECT_EQ(history(), "");

  // Paste-last pastes it where the user wants it.
  ASSERT_TRUE(view.focus());
  run_command("xdotool key shift+alt+z");
  EXPECT_TRUE(eventually([&] { return view.text() == said; }, 20s))
      << "view holds [" << view.text() << "]\n"
      << log_text();
  app->stop();
}

}  // namespace

// The picture of the bar of the program `pid`: its window's area cut from the whole screen
// (what the user sees, not what the window holds), as a PNG file.
void bar_picture(const std::filesystem::path& png, pid_t pid) {
  auto crop = run_command("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                          " --name '^Sorvanel Bar$' getwindowgeometry --shell "
                          "| awk -F= '/^X=/{x=$2}/^Y=/{y=$2}/^WIDTH=/{w=$2}/^HEIGHT=/{h=$2}"
                          "END{print w\"x\"h\"+\"x\"+\"y}'")
                  .output;
  if (!crop.empty() && crop.back() == '\n') crop.pop_back();
  run_command("import -window root -crop " + crop + " +repage " + shell_quote(png.string()));
}

// Pixels that differ (beyond a little noise) between two pictures; pictures of different
// sizes (a bar not yet placed) differ everywhere.
long differing_pixels(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto counted = run_command("compare -metric AE -fuzz 10% " + shell_quote(a.string()) + " " +
                                   shell_quote(b.string()) + " null: 2>&1");
  if (counted.exit_code > 1) return std::numeric_limits<long>::max();
  return std::atol(counted.output.c_str());
}

// The bar after a take, on a screen without compositing: with the idle pill on, its picture
// returns to the idle look (a page that shrinks used to leave its old pill on screen); with
// it off, the bar goes. After a take whose text is typed, and after a silent one that ends
// with the bar's short notice.
TEST_F(DictationDesktop, TheBarLooksIdleAgainAfterATake) {
  open_mic();
  const auto phrase = spoken(root, "Remind me to call the dentist on Friday", 1);
  sorv_test::StandInBackend backend;
  backend.on("POST", "/transcribe", [&](const sorv_test::RecordedRequest&) {
    return sorv_test::StandInBackend::relay_reply(unicode_lowercase(phrase.text),
                                                  phrase.text + ".");
  });
  const auto idle = root / "idle.png";
  const auto now = root / "now.png";
  // A pill on screen differs from the idle look in about 5,000 of the bar's pixels; the idle
  // look from itself (the marker's glow over what lies below) in a few hundred.
  constexpr long kPill = 3000;
  constexpr long kIdle = 1500;
  struct Case {
    const char* name;
    bool speech;
  };
  for (const bool idle_bar : {true, false}) {
    SCOPED_TRACE(idle_bar ? "idle pill on" : "idle pill off");
    ASSERT_NO_FATAL_FAILURE(sign_in(backend));
    write_settings_with([&](nlohmann::ordered_json& s) {
      s["proxy_url"] = backend.url();
      s["idle_bar_visible"] = idle_bar;
    });
    TextView view;
    ASSERT_TRUE(view.ready);
    std::vector<std::string> argv = env();
    argv.push_back(sorv_test::binary_path());
    auto app = start_program(argv, view);
    // The program's own bar: a window of that name from elsewhere in the session is not it.
    const pid_t pid = app->pid();
    const auto bar_shown = [&] {
      return run_command("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                         " --name '^Sorvanel Bar$'")
                 .exit_code == 0;
    };
    const auto differs_from_idle = [&] {
      bar_picture(now, pid);
      return differing_pixels(idle, now);
    };
    if (idle_bar) {
      ASSERT_TRUE(eventually(bar_shown, 30s));
      // The idle look once the page has drawn it and it holds still.
      long changed = kPill;
      ASSERT_TRUE(eventually(
          [&] {
            bar_picture(now, pid);
            changed = std::filesystem::exists(idle) ? differing_pixels(idle, now) : kPill;
            std::filesystem::copy_file(now, idle,
                                       std::filesystem::copy_options::overwrite_existing);
            return changed == 0;
          },
          30s));
    }
    std::size_t typed = 0;
    for (const Case& take : {Case{"typed take", true}, Case{"silent take", false}}) {
      SCOPED_TRACE(take.name);
      run_command("xdotool keydown ctrl+space");
      if (idle_bar) {
        EXPECT_TRUE(eventually([&] { return differs_from_idle() > kPill; }, 15s))
            << "no pill while recording";
      } else {
        EXPECT_TRUE(eventually(bar_shown, 15s));
      }
      if (take.speech) {
        mic->play(phrase.samples);
        EXPECT_TRUE(mic->wait_played(20s));
      }
      run_command("xdotool keyup space keyup ctrl");
      if (take.speech) {
        ++typed;
        EXPECT_TRUE(
            eventually([&] { return view.text().size() == typed * (phrase.text.size() + 1); }, 30s))
            << log_text();
      }
      EXPECT_TRUE(
          eventually([&] { return idle_bar ? differs_from_idle() < kIdle : !bar_shown(); }, 20s))
          << "the bar still shows the take";
    }
    app->stop();
  }
}

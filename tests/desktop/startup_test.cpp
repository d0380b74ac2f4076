// The whole program started as its own process in the private desktop session: the health
// report reaches the stand-in backend and settles the last crash record; a start whose state
// cannot be initialised leaves a crash record and shows the start-up dialog; the single-instance
// rule holds against a stopped first instance and against simultaneous starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "support/stand_in_server.h"
#include "support/test_support.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using sorv_test::TempDir;

// One run of the program with its own HOME, XDG folders and instance socket.
class Program {
 public:
  explicit Program(const TempDir& dir) : dir_(dir) {
    for (const char* sub : {"home", "data", "config", "run"}) {
      std::filesystem::create_directories(dir_ / sub);
    }
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::filesystem::path data() const { return dir_ / "data" / "app.sorv.dictation"; }

  void start() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string v(*e);
      if (v.starts_with("HOME=") || v.starts_with("XDG_")) continue;
      env.push_back(v);
    }
    env.push_back("HOME=" + (dir_ / "home").string());
    env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
    env.push_back("SORV_TEST_SKIP_MIC_PROBE=1");
    env.push_back("NO_COLOR=1");
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string binary = sorv_test::binary_path();
    char* argv[] = {binary.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  }
  // The exit code, or -1 when the process did not end in time.
  int wait_exit(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto code = exit_code()) return *code;
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  // The exit code once the process has ended; none while it runs.
  std::optional<int> exit_code() {
    if (pid_ <= 0) return exit_code_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
  }
  pid_t pid() const { return pid_; }
  // The instance socket of the first start, once it listens.
  bool wait_listening(std::chrono::seconds limit) const {
    const auto socket = dir_ / "run" / "app.sorv.dictation.sock";
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (std::filesystem::exists(socket)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  const TempDir& dir_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

TEST(Startup, HealthBootReachesTheBackendAndSettlesTheCrashRecord) {
  SORV_REQUIRE_DESKTOP();
  sorv_test::StandInBackend backend;
  TempDir dir;
  Program program(dir);
  std::filesystem::create_directories(program.data());
  sorv_test::write_file(program.data() / "settings.json",
                        nlohmann::json({{"hotkey", "Ctrl+Space"},
                                        {"hotkey_mode", "hold"},
                                        {"cancel_hotkey", "Escape"},
                                        {"polish_enabled", true},
                                        {"language", "auto"},
                                        {"theme", "auto"},
                                        {"sorv_bar_visible", true},
                                        {"sorv_bar_opacity", 0.93},
                                        {"style", "casual"},
                                        {"mode", "refine"},
                                        {"settings_migrations", 2},
                                        {"proxy_url", backend.url() + "/"}})
                            .dump());
  sorv_test::write_file(
      program.data() / "last-crash.json",
      R"({"at":1700000000,"version":"1.46.0","phase":"running","file":"unknown","line":0,"message":"old"})");
  sorv_test::write_file(program.data() / "install.json",
                        R"({"install_id":"abc","last_version":"1.46.0"})");
  program.start();
  std::vector<nlohmann::ordered_json> events;
  const nlohmann::ordered_json* boot = nullptr;
  for (int i = 0; i < 300 && !boot; ++i) {
    std::this_thread::sleep_for(100ms);
    events = backend.telemetry_events();
    for (const auto& e : events) {
      if (e["event"] == "health.boot") boot = &e;
    }
  }
  ASSERT_NE(boot, nullptr) << "no health.boot";
  std::vector<std::string> keys;
  for (const auto& [k, v] : (*boot)["properties"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"hotkey_ok", "mic_ok", "sorvbar_ok", "msix", "channel",
                                            "healed", "ms_to_manage", "ms_state_init", "wal_bytes",
                                            "install_id", "updated_from", "last_crash", "version",
                                            "platform", "source"}))
      << boot->dump();
  const auto& p = (*boot)["properties"];
  EXPECT_EQ(p["mic_ok"], true);
  EXPECT_EQ(p["sorvbar_ok"], true);
  EXPECT_EQ(p["msix"], false);
  EXPECT_EQ(p["channel"], "direct");
  EXPECT_EQ(p["install_id"], "abc");
  EXPECT_EQ(p["updated_from"], "1.46.0");
  EXPECT_EQ(p["wal_bytes"], 0);
  EXPECT_EQ(p["last_crash"]["message"], "old");
  EXPECT_EQ(p["version"], "1.47.0");
  std::cout << "health.boot: " << boot->dump() << "\n";
  // Delivered: the record is gone.
  for (int i = 0; i < 100 && std::filesystem::exists(program.data() / "last-crash.json"); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(std::filesystem::exists(program.data() / "last-crash.json"));
}

TEST(Startup, UnreadableSettingsLeaveACrashRecordAndTheStartupDialog) {
  SORV_REQUIRE_DESKTOP();
  TempDir dir;
  Program program(dir);
  std::filesystem::create_directories(program.data() / "settings.json");  // a folder in its place
  program.start();
  // The dialog blocks until closed: close it the way a user would.
  bool closed = false;
  for (int i = 0; i < 150 && !closed; ++i) {
    std::this_thread::sleep_for(200ms);
    closed = std::system(
                 "id=$(xdotool search --onlyvisible --name \"couldn't start\" | head -n1); "
                 "[ -n \"$id\" ] && xdotool windowactivate --sync $id key --clearmodifiers "
                 "Return >/dev/null 2>&1") == 0;
  }
  EXPECT_TRUE(closed) << "no start-up dialog";
  EXPECT_EQ(program.wait_exit(30s), 1);
  auto record =
      nlohmann::ordered_json::parse(sorv_test::read_file(program.data() / "last-crash.json"));
  EXPECT_EQ(record["phase"], "startup");
  EXPECT_TRUE(record["message"].get<std::string>().starts_with("AppState::initialize failed: "))
      << record.dump();
  EXPECT_TRUE(record["file"].get<std::string>().ends_with("startup.cpp")) << record.dump();
}

// A first instance that hangs (stopped here) does not freeze a later start: that one gives up
// after the hand-over time-out, says so and ends with 1. Once the first one runs again, a
// later start hands over to it as usual.
TEST(Startup, AStoppedFirstInstanceMakesASecondStartEndWithOne) {
  SORV_REQUIRE_DESKTOP();
  TempDir dir;
  Program first(dir);
  first.start();
  ASSERT_TRUE(first.wait_listening(30s));
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  Program second(dir);
  const auto begun = std::chrono::steady_clock::now();
  second.start();
  const int code = second.wait_exit(20s);
  const auto took = std::chrono::steady_clock::now() - begun;
  ::kill(first.pid(), SIGCONT);
  EXPECT_EQ(code, 1);
  EXPECT_LT(took, 10s);

  Program third(dir);
  third.start();
  EXPECT_EQ(third.wait_exit(20s), 0);
  EXPECT_FALSE(first.exit_code()) << "the first instance ended";
}

// Three starts at once on a fresh session: exactly one becomes the running instance, the other
// two hand over to it and end with 0.
TEST(Startup, ThreeSimultaneousFirstStartsLeaveOneRunning) {
  SORV_REQUIRE_DESKTOP();
  TempDir dir;
  std::vector<std::unique_ptr<Program>> programs;
  for (int i = 0; i < 3; ++i) programs.push_back(std::make_unique<Program>(dir));
  for (auto& p : programs) p->start();
  int ended = 0;
  for (int i = 0; i < 600 && ended < 2; ++i) {
    std::this_thread::sleep_for(50ms);
    ended = 0;
    for (auto& p : programs) ended += p->exit_code() ? 1 : 0;
  }
  ASSERT_EQ(ended, 2);
  for (auto& p : programs) {
    if (auto code = p->exit_code()) {
      EXPECT_EQ(*code, 0);
    }
  }
  // The one left keeps running.
  std::this_thread::sleep_for(500ms);
  int running = 0;
  for (auto& p : programs) running += p->exit_code() ? 0 : 1;
  EXPECT_EQ(running, 1);
}

}  // namespace

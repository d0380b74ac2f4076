#include "logs/crash.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ground/build_config.h"
#include "ground/fixed_text.h"
#include "ground/phase.h"
#include "ground/text.h"
#include "ground/untrusted_json.h"
#include "logs/logging.h"
#include "platform/platform.h"

namespace sorv_lib {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWebViewCaption = "Sorvanel — WebKitGTK required";
constexpr const char* kWebViewText =
    "Sorvanel needs WebKitGTK to display its interface. Linux distributions normally include "
    "it, but this installation is missing or damaged.\n"
    "\n"
    "Repair WebKitGTK and reopen Sorvanel.\n"
    "\n"
    "Yes  —  Repair WebKitGTK (open the package installation instructions)\n"
    "No   —  Open the WebKitGTK download page\n"
    "Cancel  —  Quit";
constexpr const char* kGenericCaption = "Sorvanel couldn't start";

std::mutex g_presenter_mutex;
platform::DialogPresenter g_presenter;                  // empty: the system dialog
std::function<void(const std::string&)> g_open_url;     // empty: the system browser
std::terminate_handler g_previous_terminate = nullptr;  // set once by install_panic_hook
std::atomic<bool> g_record_written{false};              // the fatal-signal handler then skips
std::atomic<bool> g_last_record_saved{false};           // the latest record reached the disk
thread_local bool t_in_panic = false;

// Filled once when the hook is installed, read by the signal handler (no allocation there).
char g_signal_record_path[4096] = {0};

std::string version_text() {
  return build::kVersion;
}

bool is_continuation(unsigned char c) {
  return c >= 0x80 && c <= 0xBF;
}

// A failure is logged: the record then stays as it was, whole.
void remove_record(platform::FileSystem& files, const fs::path& path) {
  if (auto gone = files.remove(path); !gone) {
    spdlog::warn("could not remove crash record {}: {}", path.string(), gone.error().text());
  }
}

// The record's text; none when there is no file. Another failure (no regular file, too
// large, unreadable) gives the reason.
std::optional<std::string> read_text(const fs::path& path, std::string* why = nullptr) {
  platform::FileRead read = platform::read_regular_file(path);
  if (read.ok()) return std::move(read.bytes);
  if (why && read.error != ENOENT) *why = read.error_text();
  return std::nullopt;
}

// A failure is logged: an earlier record then stays as it was, whole.
bool write_record(platform::FileSystem& files, const fs::path& path, std::string_view text) {
  (void)files.create_dirs(path.parent_path());  // a failure here fails the write below
  if (auto written = files.write_file_atomic(path, text); !written) {
    try {
      spdlog::warn("could not write crash record {}: {}", path.string(), written.error().text());
    } catch (...) {
    }
    return false;
  }
  return true;
}

platform::DialogAnswer present(const platform::MessageDialog& dialog) {
  platform::DialogPresenter presenter;
  {
    std::lock_guard lock(g_presenter_mutex);
    presenter = g_presenter;
  }
  if (presenter) return presenter(dialog);
  // No window system was handed over (the console modes): the text goes to standard error.
  std::fprintf(stderr, "%s\n\n%s\n", dialog.caption.c_str(), dialog.text.c_str());
  return dialog.buttons == platform::DialogButtons::Ok ? platform::DialogAnswer::Ok
                                                       : platform::DialogAnswer::Cancel;
}

void open_link(const std::string& url) {
  std::function<void(const std::string&)> opener;
  {
    std::lock_guard lock(g_presenter_mutex);
    opener = g_open_url;
  }
  if (opener) opener(url);
}

// The panic path proper: log, record, dialog while starting. Returns to let the caller end
// the process through the previous handler.
void record_panic(const std::string& message, const std::optional<CrashLocation>& location) {
  const char* phase = current_phase();
  try {
    spdlog::error("panic ({}): {}", phase, message);
  } catch (...) {
  }
  write_crash_record(message, location, phase);
  g_record_written.store(true);
  if (std::string_view(phase) == "startup") show_fatal_startup_dialog("panic", message);
}

[[noreturn]] void end_process() {
  // The queued log lines, the panic line among them, reach the file before the end.
  try {
    spdlog::default_logger()->flush();
  } catch (...) {
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

void on_terminate() {
  if (t_in_panic) std::abort();  // the panic path itself failed
  t_in_panic = true;
  // There is no throw location for an exception; the record says "unknown".
  std::string message = "panicked at unknown";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message += ":\n";
      message += e.what();
    } catch (...) {
    }
  }
  record_panic(message, std::nullopt);
  end_process();
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

void on_fatal_signal(int sig) {
  // Only the async-signal-safe subset: no allocation, no locks, no stdio.
  if (!g_record_written.exchange(true)) {
    const char* phase = current_phase();
    FixedText<128> message;
    message.add("fatal signal ").add_number(sig).add(" (").add(signal_name(sig)).add(")");
    FixedText<256> line;
    line.add("panic (").add(phase).add("): ").add(message.c_str());
    log_error_from_signal_handler(line.c_str());
    if (g_signal_record_path[0] != 0) {
      struct timespec now {};
      clock_gettime(CLOCK_REALTIME, &now);
      FixedText<512> record;
      record.add("{\"at\":").add_number(static_cast<long long>(now.tv_sec));
      record.add(",\"version\":\"").add(build::kVersion).add("\",\"phase\":\"").add(phase);
      record.add("\",\"file\":\"unknown\",\"line\":0,\"message\":\"").add(message.c_str());
      record.add("\"}");
      int fd = ::open(g_signal_record_path,
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
      if (fd >= 0) {
        ssize_t ignored = ::write(fd, record.c_str(), record.size());
        (void)ignored;
        ::close(fd);
      }
    }
    const char note[] = "sorvanel: fatal signal, crash record written\n";
    ssize_t ignored = ::write(STDERR_FILENO, note, sizeof note - 1);
    (void)ignored;
  }
  // The handler was installed with SA_RESETHAND: raising again ends the process as usual.
  ::raise(sig);
}

void install_signal_handlers() {
  if (auto path = last_crash_path()) {
    const std::string text = path->string();
    if (text.size() < sizeof g_signal_record_path) {
      std::memcpy(g_signal_record_path, text.c_str(), text.size() + 1);
    }
  }
  // An alternate stack, so a stack overflow can still be recorded on the main thread.
  static std::vector<char> alt_stack(64 * 1024);
  stack_t ss{};
  ss.ss_sp = alt_stack.data();
  ss.ss_size = alt_stack.size();
  sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &sa, nullptr);
}

}  // namespace

std::optional<fs::path> last_crash_path() {
  auto dir = platform::app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "last-crash.json";
}

std::string json_escape_truncate(std::string_view text, std::size_t limit) {
  std::size_t cut = std::min(limit, text.size());
  while (cut > 0 && cut < text.size() && is_continuation(static_cast<unsigned char>(text[cut]))) {
    --cut;
  }
  std::string out;
  out.reserve(cut + 8);
  // Bytes that are not UTF-8 (an exception's text from outside) would make the record
  // unreadable, and the next start would delete it unreported.
  for (char c : utf8_lossy(text.substr(0, cut))) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += ' ';
        } else {
          out += c;
        }
    }
  }
  return out;
}

void write_crash_record(std::string_view message, const std::optional<CrashLocation>& location,
                        std::string_view phase) {
  auto path = last_crash_path();
  if (!path) return;
  write_crash_record(*platform::make_local_file_system(), *path, message, location, phase);
}

void write_crash_record(platform::FileSystem& files, const fs::path& path, std::string_view message,
                        const std::optional<CrashLocation>& location, std::string_view phase) {
  const auto at = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::string file = location ? location->file : "unknown";
  const uint32_t line = location ? location->line : 0;
  const std::string text = fmt::format(
      "{{\"at\":{},\"version\":\"{}\",\"phase\":\"{}\",\"file\":\"{}\",\"line\":{},"
      "\"message\":\"{}\"}}",
      at, version_text(), json_escape_truncate(phase, 16), json_escape_truncate(file, 260), line,
      json_escape_truncate(message, 800));
  g_last_record_saved = write_record(files, path, text);
}

void install_panic_hook() {
  std::terminate_handler previous = std::set_terminate(on_terminate);
  if (previous != on_terminate) g_previous_terminate = previous;
  install_signal_handlers();
}

void panic(std::string_view payload, std::source_location where) {
  if (t_in_panic) std::abort();
  t_in_panic = true;
  CrashLocation location{where.file_name(), where.line(), where.column()};
  std::string message = fmt::format("panicked at {}:{}:{}:\n{}", location.file, location.line,
                                    location.column, payload);
  record_panic(message, location);
  end_process();
}

void show_fatal_startup_dialog(std::string_view stage, std::string_view message) {
  if (FATAL_DIALOG_SHOWN.exchange(true)) return;
  const std::string lowered = ascii_lowercase(message);
  const bool suspected =
      lowered.find("webview") != std::string::npos || lowered.find("webkit") != std::string::npos ||
      (lowered.find("edge") != std::string::npos && (lowered.find("runtime") != std::string::npos ||
                                                     lowered.find("browser") != std::string::npos));
  try {
    spdlog::error("fatal startup ({}); webkitgtk_suspected={}: {}", stage, suspected, message);
  } catch (...) {
  }
  if (!suspected) {
    // The log is claimed only when something of it reached the disk: the crash record of this
    // failure, or the daily log file.
    if (g_last_record_saved || log_file_in_use()) {
      present({kGenericCaption,
               fmt::format("Sorvanel ran into a problem while starting and needs to close.\n\nA "
                           "diagnostic log was saved. If this keeps happening, reinstall Sorvanel "
                           "or contact support at {}.",
                           build::kSupportEmail),
               platform::DialogButtons::Ok});
      return;
    }
    const auto folder = platform::app_data_dir();
    present({kGenericCaption,
             fmt::format("Sorvanel ran into a problem while starting and needs to close.\n\nNo "
                         "diagnostic log could be saved: Sorvanel cannot write to its data folder "
                         "{}. Check that the folder and the disk holding it can be written. If "
                         "this keeps happening, reinstall Sorvanel or contact support at {}.",
                         folder ? "(" + folder->string() + ")" : std::string("(unknown)"),
                         build::kSupportEmail),
             platform::DialogButtons::Ok});
    return;
  }
  auto answer = present({kWebViewCaption, kWebViewText, platform::DialogButtons::YesNoCancel});
  if (answer == platform::DialogAnswer::Yes) {
    open_link(build::kWebViewRepairUrl);
  } else if (answer == platform::DialogAnswer::No) {
    open_link(build::kWebViewDownloadUrl);
  }
}

void set_fatal_dialog_presenter(platform::DialogPresenter present,
                                std::function<void(const std::string&)> open_url) {
  std::lock_guard lock(g_presenter_mutex);
  g_presenter = std::move(present);
  g_open_url = std::move(open_url);
}

namespace {
// The integer "at" of a record, when it fits a signed 64-bit value.
std::optional<int64_t> record_at(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("at");
  if (it == value.end()) return std::nullopt;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() &&
        it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return it->get<int64_t>();
  }
  return std::nullopt;
}

// The record as read from outside: nesting and width are bounded.
Result<nlohmann::ordered_json> parse_record(const std::string& text) {
  return parse_untrusted_ordered_json(text);
}
}  // namespace

LastCrash read_last_crash() {
  auto path = last_crash_path();
  if (!path) return {};
  std::string why;
  auto text = read_text(*path, &why);
  std::optional<nlohmann::ordered_json> value;
  if (text) {
    if (auto parsed = parse_record(*text)) {
      value = std::move(*parsed);
    } else {
      why = parsed.error().text();
    }
  }
  std::optional<int64_t> at = value ? record_at(*value) : std::nullopt;
  if (!at) {
    if (!why.empty()) {
      spdlog::warn("crash record {} is unusable ({}); removed it", path->string(), why);
    } else if (value) {
      spdlog::warn("crash record {} is unusable (no integer \"at\"); removed it", path->string());
    }
    if (text) remove_record(*platform::make_local_file_system(), *path);  // unread: left alone
    return {};
  }
  return {std::move(*value), at};
}

void ack_last_crash(std::optional<int64_t> at, bool delivered) {
  if (!at) return;
  auto path = last_crash_path();
  if (!path) return;
  ack_crash_record(*platform::make_local_file_system(), *path, at, delivered);
}

void ack_crash_record(platform::FileSystem& files, const fs::path& path, std::optional<int64_t> at,
                      bool delivered) {
  if (!at) return;
  auto text = read_text(path);
  if (!text) return;
  auto value = parse_record(*text);
  if (!value) {
    remove_record(files, path);
    return;
  }
  if (record_at(*value) != at) return;  // a newer record is left alone
  if (delivered) {
    remove_record(files, path);
    return;
  }
  int64_t n = 1;
  auto reports = value->find("reports");
  if (reports != value->end() && reports->is_number_integer() &&
      (reports->is_number_unsigned() || reports->get<int64_t>() >= 0)) {
    n = reports->get<int64_t>() + 1;
  }
  if (n > 2) {
    remove_record(files, path);
    return;
  }
  (*value)["reports"] = n;
  write_record(files, path, value->dump());
}

}  // namespace sorv_lib

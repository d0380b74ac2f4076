/*
 * Delivers text to the focused window. inject_text strips control characters, waits for a held
 * hotkey to go up and for any shell surface to give up the focus, reads the target once, and may
 * flatten line breaks for terminals. It then chooses a route: a clipboard hand-off for an elevated
 * target, typing for a target with no known paste keys, or a paste through the clipboard owner,
 * falling back to an eager clipboard paste and last to typing. The key-sending helpers here each
 * wait for the hotkey's release first.
 */
#include "desktop/injection.h"

#include <array>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "desktop/clipboard.h"
#include "desktop/clipboard_owner.h"
#include "ground/step_trace.h"
#include "ground/text.h"

namespace sorv_lib::desktop {

using platform::MonoTime;
using std::chrono::milliseconds;

namespace {

// Matched exactly, case included, by is_shell_window_class.
constexpr std::array<std::string_view, 8> kShellClasses = {"Progman",
                                                           "WorkerW",
                                                           "Shell_TrayWnd",
                                                           "Shell_SecondaryTrayWnd",
                                                           "ForegroundStaging",
                                                           "TaskListThumbnailWnd",
                                                           "MultitaskingViewFrame",
                                                           "XamlExplorerHostIslandWindow"};

bool is_shell(const WindowTarget& w) {
  // A null window handle counts as shell too, so an empty foreground is waited out like a shell
  // surface.
  return w.window == 0 || w.facts.shell || is_shell_window_class(w.facts.class_name);
}

long long whole_ms(milliseconds d) {
  return static_cast<long long>(d.count());
}

// Waits while a shell surface holds the focus; reports the wait. Returns the foreground window
// read last when no wait was needed (nothing when the focus moved meanwhile).
std::optional<WindowTarget> wait_out_shell_windows(Delivery& d) {
  auto& windows = *d.services().windows;
  WindowTarget first = foreground_window_info(windows);
  // The common case: a normal window already has the focus, and returning it saves the caller a
  // second read.
  if (!is_shell(first)) return first;
  const auto& t = d.services().timings;
  const MonoTime start = now(d);
  bool found = false;
  // Polls every shell_poll up to shell_wait_limit; once a non-shell window shows, it sleeps
  // shell_settle more before stopping.
  while (now(d) - start < t.shell_wait_limit) {
    d.services().sleep(t.shell_poll);
    if (!foreground_snapshot(windows).shell) {
      d.services().sleep(t.shell_settle);
      found = true;
      break;
    }
  }
  // Telemetry goes out after every wait with the time spent; found false means the limit ran out
  // with a shell surface still focused.
  const auto waited = std::chrono::duration_cast<milliseconds>(now(d) - start);
  nlohmann::ordered_json props;
  props["from"] = first.facts.class_name;
  props["found"] = found;
  props["waited_ms"] = whole_ms(waited);
  props["to"] = foreground_window_info(windows).facts.exe;
  send_telemetry(d, "heal.inject_waited", std::move(props));
  // After any wait nothing is returned, so the caller reads the foreground afresh rather than
  // using the shell window read first.
  return std::nullopt;
}

// The match is exact, so any code not listed, a regional one included, gets the English text.
std::string elevated_notice(std::string_view language) {
  if (language == "es") return "inject: Pulsa Ctrl+V — esta app se ejecuta como administrador.";
  if (language == "fr") {
    return "inject: Appuyez sur Ctrl+V — cette app s'exécute en tant qu'administrateur.";
  }
  if (language == "de") return "inject: Strg+V drücken – diese App läuft als Administrator.";
  if (language == "pt") {
    return "inject: Pressione Ctrl+V — este app está rodando como administrador.";
  }
  if (language == "ja") {
    return "inject: Ctrl+V を押してください。このアプリは管理者として実行されています。";
  }
  return "inject: Press Ctrl+V — this app runs as administrator.";
}

// The target runs with rights we lack: the text goes on the clipboard and the user is told.
Result<void> hand_off_to_clipboard(Delivery& d, const std::string& text,
                                   const DeliveryTarget& target) {
  const std::size_t chars = char_count(text);
  // Telemetry goes out on both branches, and left_on_clipboard records whether the write worked.
  auto written = set_clipboard_text(d, text);
  nlohmann::ordered_json props;
  props["detail"] = "elevated_target";
  props["chars"] = chars;
  props["left_on_clipboard"] = written.has_value();
  props["target"] = target.window.facts.exe;
  if (!written) {
    // Nothing is on the clipboard: say so instead of asking the user to paste.
    spdlog::warn("target app runs as administrator and the clipboard could not be written ({})",
                 written.error().text());
    send_telemetry(d, "dictation.inject_failed", std::move(props));
    return fail(AppError::inject(
        fmt::format("the target app runs as administrator and the text could not be put on "
                    "the clipboard ({})",
                    written.error().text())));
  }
  spdlog::warn("target app runs as administrator; left {} chars on the clipboard", chars);
  send_telemetry(d, "dictation.inject_failed", std::move(props));
  auto& host = *d.services().host;
  // The notice appears only when the host says notices are ready; the result is success either
  // way, since the text is on the clipboard.
  if (host.notices_ready()) host.emit_error(elevated_notice(host.ui_language()));
  return {};
}

Result<void> type_after_failure(Delivery& d, const std::string& text, const AppError& error,
                                std::string_view failed_tier) {
  spdlog::warn("{} clipboard inject failed ({}); falling back to XTest", failed_tier, error.text());
  send_telemetry(d, "heal.inject_fallback", {{"tier", "sendinput"}});
  // The paste keys are released before typing, so no paste modifier stays down while the
  // characters go out.
  release_paste_keys(d);
  return type_text(d, text);
}

}  // namespace

// Counts LF, VT, FF, CR, NEL and the Unicode line and paragraph separators; tab is not a break.
bool is_line_break(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool is_shell_window_class(std::string_view class_name) {
  for (std::string_view c : kShellClasses) {
    if (c == class_name) return true;
  }
  return false;
}

ForegroundSnapshot foreground_snapshot(platform::DesktopWindows& windows) {
  const WindowTarget w = foreground_window_info(windows);
  return {is_shell(w), w.facts.class_name};
}

// Counts code points, not bytes: a letter encoded in two UTF-8 bytes counts as one.
std::size_t char_count(std::string_view text) {
  return utf8_to_utf32(text).size();
}

std::string strip_control_characters(std::string_view text) {
  std::u32string out;
  for (char32_t c : utf8_to_utf32(text)) {
    // C0 controls are dropped except tab and line breaks; C1 controls from 0x7F to 0x9F are
    // dropped except NEL, which counts as a break. A text with ESC and BEL loses both and keeps
    // its newlines.
    const bool c0 = c < 0x20 && c != U'\t' && !is_line_break(c);
    const bool c1 = c >= 0x7F && c <= 0x9F && c != 0x85;
    if (!c0 && !c1) out += c;
  }
  return utf32_to_utf8(out);
}

std::optional<SingleLine> to_single_line(std::string_view text) {
  const std::u32string in = utf8_to_utf32(text);
  bool any = false;
  for (char32_t c : in) any = any || c == U'\t' || is_line_break(c);
  // No tab and no break: nothing is returned, so callers keep the text as it was.
  if (!any) return std::nullopt;

  std::u32string out;
  std::size_t breaks = 0;
  std::size_t i = 0;
  while (i < in.size()) {
    const char32_t c = in[i];
    if (!is_line_break(c)) {
      // Outside a break run each tab becomes one space; existing spaces are kept.
      out += c == U'\t' ? U' ' : c;
      ++i;
      continue;
    }
    // A run of breaks with the blanks around it.
    while (!out.empty() && out.back() == U' ') out.pop_back();
    while (i < in.size() && (in[i] == U' ' || in[i] == U'\t' || is_line_break(in[i]))) {
      if (is_line_break(in[i])) {
        const bool crlf = in[i] == U'\r' && i + 1 < in.size() && in[i + 1] == U'\n';
        ++breaks;
        i += crlf ? 2 : 1;
      } else {
        ++i;
      }
    }
    // One space joins the two sides, none at the start or end. Example: "a \r\n\n b" gives "a b"
    // with breaks 2, and "\n" alone gives an empty text with breaks 1.
    if (!out.empty() && i < in.size()) out += U' ';
  }
  return SingleLine{utf32_to_utf8(out), breaks};
}

PasteRoute paste_route(const platform::WindowFacts& facts, AppKind kind) {
  // Paste keys named by the window facts win; otherwise terminals are typed into and every other
  // kind gets Ctrl+V.
  if (facts.paste_keys) {
    switch (*facts.paste_keys) {
      case platform::PasteKeys::CtrlV:
        return PasteRoute::CtrlV;
      case platform::PasteKeys::CtrlShiftV:
        return PasteRoute::CtrlShiftV;
      case platform::PasteKeys::ShiftInsert:
        return PasteRoute::PrimaryShiftInsert;
    }
  }
  return kind == AppKind::Terminal ? PasteRoute::Type : PasteRoute::CtrlV;
}

DeliveryTarget read_delivery_target(Delivery& d, std::optional<WindowTarget> window) {
  DeliveryTarget target;
  // A window the caller already read is reused; without one the foreground is read now.
  target.window = window ? std::move(*window) : foreground_window_info(*d.services().windows);
  const std::string exe = target.window.table_exe();
  target.kind = classify_app_kind(exe, target.window.facts.title, target.window.facts.class_name);
  // The accessibility lookup runs only for app kinds that may host a web terminal; with no focused
  // element, web_terminal keeps its default.
  if (may_host_web_terminal(target.kind, exe)) {
    if (auto element = d.services().accessibility->focused_element(target.window.facts.pid)) {
      target.web_terminal = is_web_terminal(*element);
    }
  }
  target.route = paste_route(target.window.facts, target.kind);
  return target;
}

std::string terminal_single_line_guard(Delivery& d, const DeliveryTarget& target,
                                       std::string_view text, bool terminal_at_release,
                                       std::string_view path) {
  // at records where a terminal was seen: a native terminal always flattens; a possible
  // web-terminal host flattens when the release-time flag or the focused element says terminal;
  // any other app only when terminal_at_release is set.
  const char* at = nullptr;
  if (target.kind == AppKind::Terminal) {
    at = terminal_at_release ? "both" : "paste";
  } else if (may_host_web_terminal(target.kind, target.window.table_exe())) {
    if (terminal_at_release) {
      at = target.web_terminal ? "both" : "release";
    } else if (target.web_terminal) {
      at = "paste";
    }
  } else if (terminal_at_release) {
    at = "release";
  }
  if (!at) return std::string(text);
  auto line = to_single_line(text);
  if (!line) return std::string(text);
  // Telemetry only when a break was replaced; a text with tabs alone still comes back with tabs
  // made spaces, but nothing is logged.
  if (line->breaks > 0) {
    spdlog::info("terminal target ({}): {} line break(s) made spaces before {}", at, line->breaks,
                 path);
    nlohmann::ordered_json props;
    props["breaks"] = line->breaks;
    props["at"] = at;
    props["path"] = path;
    send_telemetry(d, "heal.terminal_single_line", std::move(props));
  }
  return std::move(line->text);
}

std::string terminal_single_line_guard(Delivery& d, std::string_view text, bool terminal_at_release,
                                       std::string_view path) {
  // Reads the target itself; inject_text calls the other overload with the target it already has.
  return terminal_single_line_guard(d, read_delivery_target(d), text, terminal_at_release, path);
}

void wait_for_hotkey_release(Delivery& d) {
  auto& host = *d.services().host;
  // Returns at once when no hotkey is held, so nothing is logged in the common case.
  if (!host.hotkey_held()) return;
  const auto& t = d.services().timings;
  const MonoTime start = now(d);
  while (host.hotkey_held()) {
    // After hotkey_wait_limit it stops waiting, and keys go out with the hotkey still down.
    if (now(d) - start >= t.hotkey_wait_limit) {
      spdlog::warn("a hotkey is still held after {} ms; sending keys anyway",
                   whole_ms(t.hotkey_wait_limit));
      return;
    }
    d.services().sleep(t.hotkey_poll);
  }
  spdlog::info("waited {} ms for the held hotkey to go up before sending keys",
               whole_ms(std::chrono::duration_cast<milliseconds>(now(d) - start)));
}

Result<void> send_paste_keys(Delivery& d, PasteRoute route) {
  using platform::PasteKeys;
  wait_for_hotkey_release(d);
  // PasteRoute::Type has no paste keys, so it falls through to the error below.
  switch (route) {
    case PasteRoute::CtrlV:
      return d.services().input->send_paste_keys(PasteKeys::CtrlV);
    case PasteRoute::CtrlShiftV:
      return d.services().input->send_paste_keys(PasteKeys::CtrlShiftV);
    case PasteRoute::PrimaryShiftInsert:
      return d.services().input->send_paste_keys(PasteKeys::ShiftInsert);
    case PasteRoute::Type:
      break;
  }
  return fail(AppError::inject("the target takes no paste keys"));
}

void release_paste_keys(Delivery& d) {
  wait_for_hotkey_release(d);
  d.services().input->release_paste_keys();
}

Result<void> type_text(Delivery& d, std::string_view text) {
  wait_for_hotkey_release(d);
  return d.services().input->type_text(text);
}

Result<void> inject_text(Delivery& d, std::string_view raw, bool keep_clipboard,
                         bool terminal_at_release) {
  // Empty input, or input of control characters only, succeeds without touching the clipboard or
  // the keyboard.
  if (raw.empty()) return {};
  // Text from a relay or a language model must not drive a terminal.
  const std::string clean = strip_control_characters(raw);
  if (clean.empty()) return {};

  // The target and the clipboard are read once the keyboard is ours to use.
  wait_for_hotkey_release(d);
  trace_step("inject starts");
  // After no wait, the window wait_out_shell_windows read is reused; after a wait, the target is
  // read afresh.
  const DeliveryTarget target = read_delivery_target(d, wait_out_shell_windows(d));
  trace_step("target read");
  const std::string text =
      terminal_single_line_guard(d, target, clean, terminal_at_release, "inject");
  // Flattening can empty the text, for example a text of line breaks only, and then nothing is
  // sent.
  if (text.empty()) return {};

  // An elevated target gets no keys from this path; the text only goes on the clipboard.
  if (d.services().windows->is_target_elevated()) return hand_off_to_clipboard(d, text, target);

  if (target.route == PasteRoute::Type) {
    // A terminal whose paste keys we do not know: type, and keep the text when asked to.
    spdlog::info("terminal target ({}) takes no paste keys we know; typing {} chars",
                 target.window.facts.exe, char_count(text));
    // The clipboard copy is best effort: a write failure is ignored and typing goes ahead.
    if (keep_clipboard) (void)set_clipboard_text(d, text);
    release_paste_keys(d);
    return type_text(d, text);
  }

  // keep_clipboard skips the owner path and calls paste_direct with false as its third argument;
  // the fallback below passes true.
  if (keep_clipboard) {
    auto direct = paste_direct(d, text, false, target.route);
    if (direct) return {};
    return type_after_failure(d, text, direct.error(), "eager");
  }

  // Without keep_clipboard the owner path comes first; when it fails, paste_direct is tried, then
  // typing.
  auto owned = paste_via_owner(d, text, target.route);
  if (owned) return {};
  spdlog::warn("delayed clipboard inject failed ({}); trying eager path", owned.error().text());
  send_telemetry(d, "heal.inject_fallback", {{"tier", "eager"}});

  auto direct = paste_direct(d, text, true, target.route);
  if (direct) return {};
  return type_after_failure(d, text, direct.error(), "eager");
}

}  // namespace sorv_lib::desktop

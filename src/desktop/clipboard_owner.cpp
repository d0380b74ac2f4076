#include "desktop/clipboard_owner.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "desktop/clipboard.h"
#include "desktop/injection.h"
#include "ground/step_trace.h"
#include "ground/text.h"

namespace sorv_lib::desktop {

using platform::MonoTime;
using platform::Selection;
using platform::WindowId;

namespace {

// FNV-1a, 64 bits: the same text gives the same value in every run.
std::uint64_t text_hash(std::string_view text) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool window_is_shell(Delivery& d, WindowId window) {
  if (window == 0) return true;
  const auto facts = d.services().windows->window_facts(window);
  return facts.shell || is_shell_window_class(facts.class_name);
}

std::string exe_of(Delivery& d, WindowId window) {
  return window == 0 ? std::string() : d.services().windows->window_facts(window).exe;
}

// The target's focused element is a button or the like: typed, the text's spaces and line
// breaks would press it (a dialog answered for the user), and its letters would not land.
bool focus_pressed_by_keys(Delivery& d, WindowId window) {
  auto& services = d.services();
  if (window == 0 || !services.accessibility) return false;
  auto element =
      services.accessibility->focused_element(services.windows->window_facts(window).pid);
  return element && element->pressed_by_keys().value_or(false);
}

// The text could be neither pasted nor left on the clipboard: say so.
void clipboard_failed_notice(Delivery& d, const AppError& error) {
  auto& host = *d.services().host;
  if (!host.notices_ready()) return;
  host.emit_error(fmt_app_error(AppError::inject(
      fmt::format("the text could not be pasted here, and putting it on the clipboard failed ({})",
                  error.text()))));
}

// Leaves the text for the paste-last key or on the clipboard; returns whether it is on the
// clipboard. Shows the matching notice.
struct LeftBehind {
  bool on_clipboard = false;
  std::optional<AppError> clipboard_error;
};
LeftBehind leave_text(Delivery& d, const std::string& text, const std::optional<std::string>& key) {
  LeftBehind left;
  if (!key) {
    auto written = set_clipboard_text(d, text);
    left.on_clipboard = written.has_value();
    if (!written) left.clipboard_error = written.error();
  }
  return left;
}

void notify_left(Delivery& d, const LeftBehind& left, const std::optional<std::string>& key) {
  if (left.clipboard_error) {
    clipboard_failed_notice(d, *left.clipboard_error);
  } else {
    paste_notice_text(d, key);
  }
}

// A paste nobody took whose text goes nowhere else: left for paste-last or on the clipboard,
// reported as a failed delivery, and the user told where it is.
void leave_unconsumed(Delivery& d, const std::string& text, const std::optional<std::string>& key,
                      std::string detail, const std::string& target_exe,
                      const std::optional<std::string>& moved_to = std::nullopt) {
  const LeftBehind left = leave_text(d, text, key);
  nlohmann::ordered_json props;
  props["detail"] = std::move(detail);
  props["chars"] = char_count(text);
  props["left_on_clipboard"] = left.on_clipboard;
  props["target"] = target_exe;
  if (moved_to) props["moved_to"] = *moved_to;
  send_telemetry(d, "dictation.inject_failed", std::move(props));
  notify_left(d, left, key);
}

void report_seq_changed(Delivery& d) {
  nlohmann::ordered_json props;
  props["reason"] = "seq_changed";
  send_telemetry(d, "inject.restore_skipped", std::move(props));
}

void report_no_consumer(Delivery& d, const PendingPaste& unread, std::chrono::milliseconds after) {
  nlohmann::ordered_json props;
  props["timeout_ms"] = static_cast<long long>(after.count());
  props["chars"] = char_count(unread.text);
  props["target"] = exe_of(d, unread.target);
  send_telemetry(d, "inject.no_consumer", std::move(props));
}

// A paste still unread when the next one must replace it went nowhere: into a window that takes
// no text, or into the grab of a key pressed just as its chord went out. Like one whose time ran
// out, it is recovered, here and now so that its words come before the next ones; replaced
// unseen, they would be lost without a word.
void recover_replaced(Delivery& d, const PendingPaste& unread, Selection selection) {
  if (d.services().clipboard->sequence(selection) != unread.seq) {
    report_seq_changed(d);
    return;
  }
  put_back(d, unread.previous, selection);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(now(d) - *unread.pasted_at);
  spdlog::warn("paste still unread after {} ms when the next one came; recovering it first",
               waited.count());
  report_no_consumer(d, unread, waited);
  recover_unconsumed_paste(d, unread.text, unread.target);
}

}  // namespace

TimerStep owner_timer_step(const std::optional<PendingPaste>& pending, MonoTime now,
                           const DeliveryTimings& timings) {
  if (!pending) return TimerStep::KeepWaiting;
  if (!pending->live) return TimerStep::StopTimer;
  if (!pending->pasted_at) return TimerStep::KeepWaiting;
  if (pending->rendered_at) {
    const bool settled = now - *pending->rendered_at >= timings.render_settle &&
                         now - *pending->pasted_at >= timings.paste_settle;
    return settled ? TimerStep::Restore : TimerStep::KeepWaiting;
  }
  return now - *pending->pasted_at >= timings.no_consumer_after ? TimerStep::Recover
                                                                : TimerStep::KeepWaiting;
}

bool ClipboardOwner::ensure_started() {
  std::lock_guard lock(start_mutex_);
  if (started_) return true;
  if (unavailable_) return false;
  auto& clipboard = *d_.services().clipboard;
  auto started = clipboard.start(this, d_.services().timings.owner_start_limit);
  if (!started) {
    spdlog::warn("clipboard owner unavailable: {}", started.error().text());
    unavailable_ = true;
    return false;
  }
  started_ = true;
  return true;
}

void ClipboardOwner::on_replaced(Selection selection) {
  on_ownership_lost(selection);
}

void ClipboardOwner::begin(PendingPaste paste) {
  std::lock_guard lock(mutex_);
  pending_ = std::move(paste);
}

void ClipboardOwner::pasted() {
  {
    std::lock_guard lock(mutex_);
    if (pending_ && pending_->live) pending_->pasted_at = now(d_);
  }
  d_.services().clipboard->set_timer(d_.services().timings.owner_tick);
}

std::optional<PendingPaste> ClipboardOwner::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

void ClipboardOwner::on_render(Selection selection) {
  std::lock_guard lock(mutex_);
  if (pending_ && pending_->live && pending_->selection == selection && !pending_->rendered_at) {
    pending_->rendered_at = now(d_);
    trace_step("rendered");
  }
}

void ClipboardOwner::on_ownership_lost(Selection selection) {
  {
    std::lock_guard lock(mutex_);
    if (!pending_ || !pending_->live || pending_->selection != selection) return;
    pending_->live = false;
    pending_->previous = {};
  }
  d_.services().clipboard->set_timer(std::nullopt);
  nlohmann::ordered_json props;
  props["reason"] = "owner_lost";
  send_telemetry(d_, "inject.restore_skipped", std::move(props));
}

void ClipboardOwner::finish_at_exit() {
  auto& clipboard = *d_.services().clipboard;
  PreviousClipboard previous;
  Selection selection;
  {
    std::lock_guard lock(mutex_);
    if (!pending_ || !pending_->live) return;
    pending_->live = false;
    if (clipboard.sequence(pending_->selection) != pending_->seq) return;
    previous = std::move(pending_->previous);
    pending_->previous = {};
    selection = pending_->selection;
  }
  clipboard.set_timer(std::nullopt);
  put_back(d_, previous, selection);
}

std::optional<PendingPaste> ClipboardOwner::take_unread(Selection selection) {
  std::optional<PendingPaste> unread;
  {
    std::lock_guard lock(mutex_);
    if (!pending_ || !pending_->live || pending_->rendered_at || !pending_->pasted_at ||
        pending_->selection != selection) {
      return std::nullopt;
    }
    pending_->live = false;
    unread = *pending_;
    pending_->previous = {};
  }
  d_.services().clipboard->set_timer(std::nullopt);
  return unread;
}

void ClipboardOwner::on_timer() {
  auto& clipboard = *d_.services().clipboard;
  PendingPaste finished;
  bool unchanged = false;
  TimerStep step;
  {
    std::lock_guard lock(mutex_);
    step = owner_timer_step(pending_, now(d_), d_.services().timings);
    if (step == TimerStep::KeepWaiting) return;
    if (step == TimerStep::StopTimer) {
      clipboard.set_timer(std::nullopt);
      return;
    }
    pending_->live = false;
    // The host answers this on its own thread without reporting events back.
    unchanged = clipboard.sequence(pending_->selection) == pending_->seq;
    finished = *pending_;
    if (unchanged) pending_->previous = {};
  }
  clipboard.set_timer(std::nullopt);
  if (!unchanged) {
    report_seq_changed(d_);
    return;
  }
  put_back(d_, finished.previous, finished.selection);
  if (step != TimerStep::Recover) return;
  report_no_consumer(d_, finished, d_.services().timings.no_consumer_after);
  d_.services().spawn(
      [self = d_.shared_from_this(), text = std::move(finished.text), target = finished.target] {
        recover_unconsumed_paste(*self, text, target);
      });
}

Result<void> paste_via_owner(Delivery& d, std::string_view text, PasteRoute route) {
  if (route == PasteRoute::Type) return fail(AppError::inject("the target takes no paste keys"));
  const Selection selection = selection_of(route);
  auto& owner = d.owner();
  // A paste still waiting to put the user's clipboard back holds the selection: what is owed
  // to the user is its previous content, not our own offer (two takes in quick succession).
  PreviousClipboard previous;
  if (auto last = owner.pending(); last && last->live && last->selection == selection &&
                                   d.services().clipboard->sequence(selection) == last->seq) {
    previous = last->previous;
  } else {
    previous = read_previous(d, selection);
  }

  trace_step("previous read");
  if (!owner.ensure_started()) return fail(AppError::inject("clipboard owner unavailable"));
  // The target fetches a paste's text only when it asks for it: a paste offered before the
  // last one was read would hand this text to both. Two takes can end together (one cut at the
  // take limit waits for the key, the next ends on it).
  const auto& services = d.services();
  const auto wait_until = services.clock->now_monotonic() + services.timings.unread_paste_wait;
  for (auto last = owner.pending();
       last && last->live && !last->rendered_at && services.clock->now_monotonic() < wait_until;
       last = owner.pending()) {
    services.sleep(std::chrono::milliseconds(20));
  }
  if (auto unread = owner.take_unread(selection)) {
    recover_replaced(d, *unread, selection);
    // What the recovery left in the selection is what this paste owes back.
    previous = read_previous(d, selection);
  }
  auto& clipboard = *d.services().clipboard;
  const WindowId target = d.services().windows->foreground_window();
  owner.on_replaced(selection);
  if (auto offered = clipboard.own(selection, std::string(text), target); !offered) {
    return offered;
  }
  const std::uint64_t seq = clipboard.sequence(selection);
  trace_step("owned");

  PendingPaste paste;
  paste.text = std::string(text);
  paste.previous = std::move(previous);
  paste.target = target;
  paste.seq = seq;
  paste.live = true;
  paste.selection = selection;
  owner.begin(std::move(paste));

  // No pause before the chord: the server has made us the owner by the time own() returns,
  // so the target's request, which comes after the keys, finds our offer.
  if (auto sent = send_paste_keys(d, route); !sent) return sent;
  trace_step("keys sent");
  // No strong reference goes to the owner thread: the last one must never end there (the
  // Delivery stops the owner thread when it goes).
  clipboard.post([owner = &owner] { owner->pasted(); });
  return {};
}

void recover_unconsumed_paste(Delivery& d, const std::string& original, WindowId target) {
  // The user may hold the hotkey of the next take by now: where the focus is, and whether to
  // type, is decided once it is up (typed keys would end that take and reach its grab).
  wait_for_hotkey_release(d);
  const std::string text = terminal_single_line_guard(d, original, false, "recover");
  if (text.empty()) return;
  const std::size_t chars = char_count(text);
  const WindowId foreground = d.services().windows->foreground_window();
  const std::string target_exe = exe_of(d, target);
  auto& host = *d.services().host;

  if (foreground == target && focus_pressed_by_keys(d, target)) {
    const auto key = live_paste_last_hotkey(host);
    spdlog::warn("paste was never consumed and a control that takes no text has the focus; {}",
                 key ? fmt::format("{} chars left for paste-last, clipboard untouched", chars)
                     : fmt::format("leaving {} chars on the clipboard (no paste-last key)", chars));
    leave_unconsumed(d, text, key, "no_consumer: the focused control takes no text", target_exe);
    return;
  }
  if (foreground == target) {
    release_paste_keys(d);
    auto typed = type_text(d, text);
    if (typed) {
      spdlog::warn("paste was never consumed; typed {} chars instead", chars);
      nlohmann::ordered_json props;
      props["tier"] = "sendinput";
      props["after"] = "no_consumer";
      props["chars"] = chars;
      props["target"] = target_exe;
      send_telemetry(d, "heal.inject_fallback", std::move(props));
      return;
    }
    const auto key = live_paste_last_hotkey(host);
    spdlog::error("paste was never consumed and typing failed ({}); {}", typed.error().text(),
                  key ? "left for paste-last, clipboard untouched"
                      : "leaving text on the clipboard (no paste-last key)");
    leave_unconsumed(d, text, key,
                     fmt::format("no_consumer, typing failed: {}", typed.error().text()),
                     target_exe);
    return;
  }

  const std::string moved_to = exe_of(d, foreground);
  const std::uint64_t hash = text_hash(text);
  const bool follow = window_is_shell(d, target) && !window_is_shell(d, foreground) &&
                      d.last_followed() != hash && !d.services().windows->is_target_elevated();
  if (follow) {
    d.set_last_followed(hash);
    if (paste_via_owner(d, text, read_delivery_target(d).route)) {
      spdlog::warn("paste went to a window that takes no text; sent {} chars to where focus went",
                   chars);
      nlohmann::ordered_json props;
      props["tier"] = "follow_focus";
      props["after"] = "no_consumer";
      props["chars"] = chars;
      props["target"] = target_exe;
      props["moved_to"] = moved_to;
      send_telemetry(d, "heal.inject_fallback", std::move(props));
      return;
    }
  }

  const auto key = live_paste_last_hotkey(host);
  spdlog::warn("paste was never consumed and focus moved; {}",
               key ? fmt::format("{} chars left for paste-last, clipboard untouched", chars)
                   : fmt::format("leaving {} chars on the clipboard (no paste-last key)", chars));
  leave_unconsumed(d, text, key, "no_consumer: focus moved before typing", target_exe, moved_to);
}

std::optional<std::string> live_paste_last_hotkey(DeliveryHost& host) {
  auto key = host.paste_last_hotkey_setting();
  if (!key || trim_unicode(*key).empty() || !host.paste_last_hotkey_live()) return std::nullopt;
  return key;
}

std::string paste_notice(std::string_view language, const std::optional<std::string>& label) {
  if (!label) {
    if (language == "es") {
      return "inject: Ctrl+V lo pega — no se pudo pegar aquí; el texto está en tu portapapeles.";
    }
    if (language == "fr") {
      return "inject: Ctrl+V pour coller — impossible de coller ici ; le texte est dans le "
             "Presse-papiers.";
    }
    if (language == "de") {
      return "inject: Strg+V fügt es ein – hier ging es nicht; der Text ist in der "
             "Zwischenablage.";
    }
    if (language == "pt") {
      return "inject: Ctrl+V cola — não deu para colar aqui; o texto está na Área de "
             "Transferência.";
    }
    if (language == "ja") {
      return "inject: Ctrl+V "
             "で貼り付け。ここには貼り付けできませんでした。テキストはクリップボードにあります。";
    }
    return "inject: Ctrl+V pastes it — it couldn't be pasted here; the text is on your "
           "clipboard.";
  }
  const std::string& k = *label;
  if (language == "es")
    return fmt::format("inject: {} lo pega de nuevo — no se pudo pegar aquí.", k);
  if (language == "fr")
    return fmt::format("inject: {} pour recoller — impossible de coller ici.", k);
  if (language == "de")
    return fmt::format("inject: {} fügt es erneut ein – hier ging es nicht.", k);
  if (language == "pt") return fmt::format("inject: {} cola de novo — não deu para colar aqui.", k);
  if (language == "ja")
    return fmt::format("inject: {} で再度貼り付け。ここには貼り付けできませんでした。", k);
  return fmt::format("inject: {} pastes it again — it couldn't be pasted here.", k);
}

void paste_notice_text(Delivery& d, const std::optional<std::string>& hotkey) {
  auto& host = *d.services().host;
  if (!host.notices_ready()) return;
  const std::string language = host.ui_language();
  std::optional<std::string> label;
  if (hotkey) label = host.hotkey_display_label(*hotkey, language);
  host.emit_error(paste_notice(language, label));
}

}  // namespace sorv_lib::desktop

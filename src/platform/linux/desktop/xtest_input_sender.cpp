// Synthesised input through XTest. Paste chords are plain key presses. Typing looks every
// character up in the current keyboard map (group and Caps Lock considered); a character the
// map lacks is typed through a spare keycode (one with no symbols) that we map to it for a
// moment: the clients reload their map, the key is tapped, and the spare keycodes get their
// empty map back a while after the typing ended, when the target has read its keys.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "ground/text.h"
#include "platform/input_sender.h"
#include "platform/linux/desktop/x11_display.h"
#include "platform/linux/desktop/x11_keys.h"
#include "platform/linux/desktop/x11_synthetic_marks.h"

namespace sorv_lib::platform {

namespace {

using std::chrono::milliseconds;

constexpr std::size_t kPacket = 32;       // characters between flushes
constexpr milliseconds kPacketPause{2};   // after each packet
constexpr milliseconds kRemapSettle{30};  // for clients to reload a changed keyboard map
constexpr milliseconds kReuseWait{150};   // before a keycode typed just now gets a new symbol
constexpr milliseconds kRestoreAfter{1500};
// A paste chord waits this long for keys the user still holds (the hotkey that asked for the
// paste, typically) to be let go; modifiers held longer are released for them.
constexpr milliseconds kHeldKeysLimit{1000};
constexpr milliseconds kHeldKeysPoll{5};

struct Key {
  KeyCode code = 0;
  bool shift = false;
};

class XTestInputSender final : public InputSender {
 public:
  XTestInputSender() : restorer_([this] { restore_loop(); }) {}

  ~XTestInputSender() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    restorer_.join();
    std::lock_guard lock(mutex_);
    restore_spares();
  }

  Result<void> send_paste_keys(PasteKeys keys) override {
    std::lock_guard lock(mutex_);
    const char* label = keys == PasteKeys::CtrlV        ? "Ctrl+V"
                        : keys == PasteKeys::CtrlShiftV ? "Ctrl+Shift+V"
                                                        : "Shift+Insert";
    std::vector<KeySym> chord;
    switch (keys) {
      case PasteKeys::CtrlV:
        chord = {XK_Control_L, XK_v};
        break;
      case PasteKeys::CtrlShiftV:
        chord = {XK_Control_L, XK_Shift_L, XK_v};
        break;
      case PasteKeys::ShiftInsert:
        chord = {XK_Shift_L, XK_Insert};
        break;
    }
    const std::size_t total = chord.size() * 2;
    if (!open())
      return fail(AppError::inject(fmt::format("XTest {} sent 0 of {} events", label, total)));
    let_held_keys_go();
    std::size_t sent = 0;
    {
      x11::MarkedBatch ours(display_);
      for (KeySym sym : chord) sent += press(XKeysymToKeycode(display_, sym), true);
      for (auto it = chord.rbegin(); it != chord.rend(); ++it) {
        sent += press(XKeysymToKeycode(display_, *it), false);
      }
    }
    XSync(display_, False);
    if (sent < total) {
      return fail(
          AppError::inject(fmt::format("XTest {} sent {} of {} events", label, sent, total)));
    }
    return {};
  }

  void release_paste_keys() override {
    std::lock_guard lock(mutex_);
    if (!open()) return;
    {
      x11::MarkedBatch ours(display_);
      for (KeySym sym : {XK_v, XK_Insert, XK_Shift_L, XK_Control_L}) {
        press(XKeysymToKeycode(display_, sym), false);
      }
    }
    XSync(display_, False);
  }

  Result<void> type_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    const std::vector<KeySym> strokes = strokes_of(text);
    if (!open()) {
      return fail(AppError::inject(fmt::format("XTest sent 0 of {} events", strokes.size() * 2)));
    }
    // Keys sent while nothing holds the focus reach no one: say so rather than count them typed.
    if (!focus_held()) return fail(AppError::inject("no window has the keyboard focus"));
    load_map();
    std::set<KeyCode> previous_batch;
    std::size_t sent = 0;
    std::size_t total = 0;
    std::size_t i = 0;
    while (i < strokes.size()) {
      // One batch: as many strokes as half the spare keycodes can carry.
      std::vector<KeySym> needed;
      std::size_t end = i;
      const std::size_t cap = std::max<std::size_t>(1, spares_.size() / 2);
      for (; end < strokes.size(); ++end) {
        const KeySym sym = strokes[end];
        if (typed_keys_.count(sym)) continue;
        if (std::find(needed.begin(), needed.end(), sym) != needed.end()) continue;
        if (needed.size() == cap) break;
        needed.push_back(sym);
      }
      auto batch_keys = map_spares(needed, previous_batch);
      if (!batch_keys) return fail(AppError::inject(batch_keys.error().text()));

      // Packets of keys, each one marked batch, with a pause between them.
      for (std::size_t j = i; j < end;) {
        const std::size_t packet_end = std::min(end, j + kPacket);
        {
          x11::MarkedBatch ours(display_);
          for (; j < packet_end; ++j) {
            const KeySym sym = strokes[j];
            Key key;
            if (auto it = typed_keys_.find(sym); it != typed_keys_.end()) {
              key = it->second;
            } else {
              key = Key{batch_keys->at(sym), false};
            }
            total += key.shift ? 4 : 2;
            sent += tap(key);
          }
        }
        if (j < end) std::this_thread::sleep_for(kPacketPause);
      }
      XSync(display_, False);
      std::this_thread::sleep_for(kPacketPause);
      previous_batch.clear();
      for (const auto& [sym, code] : *batch_keys) previous_batch.insert(code);
      i = end;
    }
    if (!spare_map_.empty()) {
      restore_at_ = std::chrono::steady_clock::now() + kRestoreAfter;
      wake_.notify_all();
    }
    if (sent < total) {
      // Let no modifier stay down.
      {
        x11::MarkedBatch ours(display_);
        press(XKeysymToKeycode(display_, XK_Shift_L), false);
      }
      XSync(display_, False);
      return fail(AppError::inject(fmt::format("XTest sent {} of {} events", sent, total)));
    }
    return {};
  }

 private:
  bool open() {
    display_ = connection_.open([](Display* display) {
      int event_base = 0;
      int error_base = 0;
      int major = 0;
      int minor = 0;
      return XTestQueryExtension(display, &event_base, &error_base, &major, &minor) != False;
    });
    return display_ != nullptr;
  }

  // Whether typed keys reach a window: not when the focus is None, nor when the window manager
  // parked it on its own check window (openbox does once the focused window closed).
  bool focus_held() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    if (focus == None) return false;
    if (focus == PointerRoot) return true;  // keys go to the window under the pointer
    const Window root = DefaultRootWindow(display_);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    Window check = 0;
    if (XGetWindowProperty(display_, root, XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False),
                           0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data && format == 32 && count == 1) {
      check = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return focus != check;
  }

  // A modifier still down turns the chord into another one (Shift+Alt+Ctrl+V pastes nothing),
  // and while a grabbed hotkey's key is down the chord goes to the grabbing program. So wait
  // until no key is held, then release the modifiers that are still down.
  void let_held_keys_go() {
    const auto deadline = std::chrono::steady_clock::now() + kHeldKeysLimit;
    char keys[32];
    for (;;) {
      XQueryKeymap(display_, keys);
      if (std::all_of(std::begin(keys), std::end(keys), [](char k) { return k == 0; })) return;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(kHeldKeysPoll);
    }
    XModifierKeymap* map = XGetModifierMapping(display_);
    if (!map) return;
    {
      x11::MarkedBatch ours(display_);
      for (int i = 0; i < 8 * map->max_keypermod; ++i) {
        const KeyCode code = map->modifiermap[i];
        if (code != 0 && (keys[code / 8] & (1 << (code % 8)))) press(code, false);
      }
    }
    XFreeModifiermap(map);
    XSync(display_, False);
  }

  std::size_t press(KeyCode code, bool down) {
    if (code == 0) return 0;
    return XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime) ? 1 : 0;
  }

  std::size_t tap(const Key& key) {
    const KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
    std::size_t n = 0;
    if (key.shift) n += press(shift, true);
    n += press(key.code, true);
    n += press(key.code, false);
    if (key.shift) n += press(shift, false);
    return n;
  }

  // The keysym of every character: line breaks are Return (CR LF once), tabs Tab.
  static std::vector<KeySym> strokes_of(std::string_view text) {
    const std::u32string chars = utf8_to_utf32(text);
    std::vector<KeySym> out;
    for (std::size_t i = 0; i < chars.size(); ++i) {
      const char32_t c = chars[i];
      if (c == U'\r' && i + 1 < chars.size() && chars[i + 1] == U'\n') continue;
      if ((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) {
        out.push_back(XK_Return);
      } else if (c == U'\t') {
        out.push_back(XK_Tab);
      } else if (xkb_keysym_t sym = xkb_utf32_to_keysym(static_cast<uint32_t>(c))) {
        out.push_back(sym);
      }
    }
    return out;
  }

  // Reads the keyboard map: which key (and Shift) types each symbol in the current group
  // and Caps Lock state, and which keycodes are spare.
  void load_map() {
    typed_keys_.clear();
    spares_.clear();
    auto map = x11::read_keyboard_map(display_);
    if (!map) return;
    const int per = map->per_code;
    XkbStateRec state{};
    XkbGetState(display_, XkbUseCoreKbd, &state);
    const bool caps = (state.locked_mods & LockMask) != 0;
    const int group = state.group;

    std::set<KeyCode> modifiers;
    if (XModifierKeymap* mods = XGetModifierMapping(display_)) {
      for (int k = 0; k < 8 * mods->max_keypermod; ++k) {
        if (mods->modifiermap[k]) modifiers.insert(mods->modifiermap[k]);
      }
      XFreeModifiermap(mods);
    }

    for (int code = map->min_code; code <= map->max_code; ++code) {
      const KeySym* syms = map->of(code);
      const auto kc = static_cast<KeyCode>(code);
      if (spare_map_.count(kc)) {
        spares_.push_back(kc);
        continue;
      }
      bool empty = true;
      for (int k = 0; k < per; ++k) empty = empty && syms[k] == NoSymbol;
      if (empty) {
        if (!modifiers.count(kc)) spares_.push_back(kc);
        continue;
      }
      int base = 2 * group;
      if (base + 1 >= per || (syms[base] == NoSymbol && syms[base + 1] == NoSymbol)) base = 0;
      KeySym level1 = syms[base];
      KeySym level2 = per > base + 1 ? syms[base + 1] : NoSymbol;
      bool alphabetic = false;
      if (level1 != NoSymbol) {
        KeySym lower = 0;
        KeySym upper = 0;
        XConvertCase(level1, &lower, &upper);
        if (level2 == NoSymbol && lower != upper) {
          level1 = lower;
          level2 = upper;
        }
        alphabetic = lower != upper;
      }
      // Caps Lock turns the levels of a letter key around.
      const bool flip = caps && alphabetic;
      if (level1 != NoSymbol) typed_keys_.emplace(level1, Key{kc, flip});
      if (level2 != NoSymbol) typed_keys_.emplace(level2, Key{kc, !flip});
    }
    per_keycode_ = per;
  }

  // Gives each needed symbol a spare keycode (reusing one that already carries it), away
  // from the keycodes of the previous batch when it can, and waits for the clients once.
  Result<std::map<KeySym, KeyCode>> map_spares(const std::vector<KeySym>& needed,
                                               const std::set<KeyCode>& previous_batch) {
    std::map<KeySym, KeyCode> out;
    std::set<KeyCode> taken;
    std::vector<KeySym> fresh;
    for (KeySym sym : needed) {
      auto it = std::find_if(spare_map_.begin(), spare_map_.end(),
                             [&](const auto& entry) { return entry.second == sym; });
      if (it != spare_map_.end()) {
        out[sym] = it->first;
        taken.insert(it->first);
        last_use_[it->first] = ++use_clock_;
      } else {
        fresh.push_back(sym);
      }
    }
    if (fresh.empty()) return out;
    if (spares_.empty()) {
      return fail(
          AppError::inject(fmt::format("no spare keycode to type U+{:04X}",
                                       xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(fresh[0])))));
    }
    bool waited = false;
    for (KeySym sym : fresh) {
      // The least recently used spare outside this batch, the previous batch's last.
      std::optional<KeyCode> pick;
      for (int pass = 0; pass < 2 && !pick; ++pass) {
        for (KeyCode kc : spares_) {
          if (taken.count(kc) || (pass == 0 && previous_batch.count(kc))) continue;
          if (!pick || last_use_[kc] < last_use_[*pick]) pick = kc;
        }
        if (!pick && pass == 0 && !waited) {
          // Reusing a keycode typed a moment ago: let the target read that key first.
          XSync(display_, False);
          std::this_thread::sleep_for(kReuseWait);
          waited = true;
        }
      }
      if (!pick) return fail(AppError::inject("no spare keycode left"));
      std::vector<KeySym> syms(static_cast<std::size_t>(std::max(per_keycode_, 2)), NoSymbol);
      syms[0] = sym;
      syms[1] = sym;
      XChangeKeyboardMapping(display_, *pick, static_cast<int>(syms.size()), syms.data(), 1);
      spare_map_[*pick] = sym;
      last_use_[*pick] = ++use_clock_;
      taken.insert(*pick);
      out[sym] = *pick;
    }
    XSync(display_, False);
    std::this_thread::sleep_for(kRemapSettle);
    return out;
  }

  // Gives the spare keycodes their empty map back. Caller holds the mutex.
  void restore_spares() {
    if (!display_ || spare_map_.empty()) return;
    std::vector<KeySym> empty(static_cast<std::size_t>(std::max(per_keycode_, 2)), NoSymbol);
    for (const auto& [kc, sym] : spare_map_) {
      XChangeKeyboardMapping(display_, kc, static_cast<int>(empty.size()), empty.data(), 1);
    }
    spare_map_.clear();
    XSync(display_, False);
  }

  void restore_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (!restore_at_) {
        wake_.wait(lock);
        continue;
      }
      if (wake_.wait_until(lock, *restore_at_) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= *restore_at_) {
        restore_at_.reset();
        restore_spares();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  x11::LazyDisplay connection_{"xtest"};
  Display* display_ = nullptr;
  int per_keycode_ = 2;
  std::unordered_map<KeySym, Key> typed_keys_;  // from the current map
  std::vector<KeyCode> spares_;
  std::map<KeyCode, KeySym> spare_map_;  // spare keycodes we gave a symbol
  std::map<KeyCode, std::uint64_t> last_use_;
  std::uint64_t use_clock_ = 0;
  std::optional<std::chrono::steady_clock::time_point> restore_at_;
  std::thread restorer_;
};

}  // namespace

std::shared_ptr<InputSender> make_xtest_input_sender() {
  return std::make_shared<XTestInputSender>();
}

}  // namespace sorv_lib::platform

// The focused element through AT-SPI. From the first call on, the layer listens for the
// programs' focus events and keeps, per program, the element that last took the focus: a
// lookup is then answered without a walk. A program that reported nothing is searched (the
// program whose process matches first), from its active window down, for the element in the
// focused state (a bounded walk that skips hidden subtrees). One caller at a time: libatspi is
// not made for concurrent use. Focus events arrive on the thread that runs GLib's default
// main context (the event loop in the desktop program).
#include <atspi/atspi.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ground/text.h"
#include "platform/accessibility.h"

namespace sorv_lib::platform {

namespace {

constexpr int kWalkBudget = 3000;  // elements looked at per program

std::mutex& atspi_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Drops the error a call left, if any; true when there was one.
bool failed(GError*& error) {
  if (!error) return false;
  g_error_free(error);
  error = nullptr;
  return true;
}

bool has_state(AtspiAccessible* accessible, AtspiStateType state) {
  AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
  if (!states) return false;
  const bool has = atspi_state_set_contains(states, state);
  g_object_unref(states);
  return has;
}

// The program (bus name) and path that name an element; empty when libatspi gave none.
std::string bus_name_of(AtspiAccessible* accessible) {
  const AtspiObject& object = accessible->parent;
  return object.app && object.app->bus_name ? object.app->bus_name : std::string();
}
std::string path_of(AtspiAccessible* accessible) {
  return accessible->parent.path ? accessible->parent.path : std::string();
}

// Per program, the element it last reported taking the focus. Fed by focus events, which may
// be dispatched while a lookup on the same thread waits for another program's reply: its
// lock is never held across such a call.
class FocusRecord {
 public:
  FocusRecord() = default;
  FocusRecord(const FocusRecord&) = delete;
  FocusRecord& operator=(const FocusRecord&) = delete;
  ~FocusRecord() {
    for (auto& [bus, entry] : entries_) g_object_unref(entry.element);
  }

  void took_focus(AtspiAccessible* element) {
    const std::string bus = bus_name_of(element);
    if (bus.empty()) return;
    std::lock_guard lock(mutex_);
    Entry& entry = entries_[bus];
    if (entry.element) g_object_unref(entry.element);
    entry.element = static_cast<AtspiAccessible*>(g_object_ref(element));
    entry.serial = changes_.fetch_add(1) + 1;
  }
  // A new reference to the element the program last reported, or null.
  AtspiAccessible* last_of(const std::string& bus) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(bus);
    if (it == entries_.end()) return nullptr;
    return static_cast<AtspiAccessible*>(g_object_ref(it->second.element));
  }
  void forget(const std::string& bus) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(bus);
    if (it == entries_.end()) return;
    g_object_unref(it->second.element);
    entries_.erase(it);
  }
  struct Known {
    std::string bus;
    int pid = -1;  // -1: not asked yet
  };
  // The programs that reported an element, the latest report first.
  std::vector<Known> known() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::uint64_t, Known>> order;
    for (const auto& [bus, entry] : entries_) order.push_back({entry.serial, {bus, entry.pid}});
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Known> out;
    for (auto& [serial, known] : order) out.push_back(std::move(known));
    return out;
  }
  void set_pid(const std::string& bus, int pid) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(bus); it != entries_.end()) it->second.pid = pid;
  }
  std::uint64_t changes() const { return changes_.load(); }

 private:
  struct Entry {
    AtspiAccessible* element = nullptr;
    int pid = -1;              // -1: not asked yet
    std::uint64_t serial = 0;  // the report's place among all reports
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::atomic<std::uint64_t> changes_{0};
};

// Only gains count: a program also reports a loss while another client grabs the keyboard
// (a held hotkey), and its element gets the focus back when the grab ends.
void on_focus_event(AtspiEvent* event, void* record) {
  if (event->detail1 == 1 && event->source) {
    static_cast<FocusRecord*>(record)->took_focus(event->source);
  }
  g_boxed_free(ATSPI_TYPE_EVENT, event);
}

class AtspiElement final : public FocusedElement {
 public:
  explicit AtspiElement(AtspiAccessible* accessible)
      : accessible_(accessible), bus_(bus_name_of(accessible)), path_(path_of(accessible)) {}
  ~AtspiElement() override {
    std::lock_guard lock(atspi_mutex());
    g_object_unref(accessible_);
  }

  std::string class_name() override {
    std::lock_guard lock(atspi_mutex());
    GError* error = nullptr;
    GHashTable* attributes = atspi_accessible_get_attributes(accessible_, &error);
    std::string out;
    if (!failed(error) && attributes) {
      if (auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, "class"))) {
        out = utf8_lossy(value);
      }
    }
    if (attributes) g_hash_table_unref(attributes);
    return out;
  }

  std::string name() override {
    std::lock_guard lock(atspi_mutex());
    GError* error = nullptr;
    gchar* name = atspi_accessible_get_name(accessible_, &error);
    std::string out = !failed(error) && name ? utf8_lossy(name) : std::string();
    g_free(name);
    return out;
  }

  std::optional<bool> is_password() override {
    std::lock_guard lock(atspi_mutex());
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(accessible_, &error);
    if (failed(error)) return std::nullopt;
    return role == ATSPI_ROLE_PASSWORD_TEXT;
  }

  std::optional<bool> pressed_by_keys() override {
    std::lock_guard lock(atspi_mutex());
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(accessible_, &error);
    if (failed(error)) return std::nullopt;
    switch (role) {
      case ATSPI_ROLE_PUSH_BUTTON:
      case ATSPI_ROLE_TOGGLE_BUTTON:
      case ATSPI_ROLE_CHECK_BOX:
      case ATSPI_ROLE_RADIO_BUTTON:
      case ATSPI_ROLE_MENU_ITEM:
      case ATSPI_ROLE_CHECK_MENU_ITEM:
      case ATSPI_ROLE_RADIO_MENU_ITEM:
      case ATSPI_ROLE_LINK:
        return true;
      default:
        return false;
    }
  }

  std::optional<TextBeforeCaret> text_before_caret(int max_chars) override {
    std::lock_guard lock(atspi_mutex());
    AtspiText* text = atspi_accessible_get_text_iface(accessible_);
    if (!text) return std::nullopt;
    std::optional<TextBeforeCaret> out;
    GError* error = nullptr;
    int position = atspi_text_get_caret_offset(text, &error);
    if (!failed(error) && position >= 0) {
      // With a selection, the text before its start.
      const int selections = atspi_text_get_n_selections(text, &error);
      if (!failed(error) && selections > 0) {
        AtspiRange* range = atspi_text_get_selection(text, 0, &error);
        if (!failed(error) && range) {
          position = std::min(range->start_offset, range->end_offset);
        }
        if (range) g_free(range);
      }
      const int begin = std::max(0, position - std::max(max_chars, 0));
      gchar* chars = atspi_text_get_text(text, begin, position, &error);
      if (!failed(error)) {
        out = TextBeforeCaret{position - begin, chars ? utf8_lossy(chars) : std::string()};
      }
      g_free(chars);
    }
    g_object_unref(text);
    return out;
  }

  std::optional<std::string> field_text(int max_chars) override {
    std::lock_guard lock(atspi_mutex());
    GError* error = nullptr;
    if (AtspiText* text = atspi_accessible_get_text_iface(accessible_)) {
      std::optional<std::string> out;
      const int count = atspi_text_get_character_count(text, &error);
      if (!failed(error) && count >= 0) {
        gchar* chars =
            atspi_text_get_text(text, 0, std::min(count, std::max(max_chars, 0)), &error);
        if (!failed(error)) out = chars ? utf8_lossy(chars) : std::string();
        g_free(chars);
      }
      g_object_unref(text);
      if (out) return out;
    }
    if (AtspiValue* value = atspi_accessible_get_value_iface(accessible_)) {
      std::optional<std::string> out;
      gchar* chars = atspi_value_get_text(value, &error);
      if (!failed(error) && chars) out = utf8_prefix(utf8_lossy(chars), std::max(max_chars, 0));
      g_free(chars);
      g_object_unref(value);
      return out;
    }
    return std::nullopt;
  }

  bool same_element(const FocusedElement& other) const override {
    const auto* element = dynamic_cast<const AtspiElement*>(&other);
    return element && !bus_.empty() && element->bus_ == bus_ && element->path_ == path_;
  }

 private:
  AtspiAccessible* accessible_;
  const std::string bus_;
  const std::string path_;
};

class AtspiAccessibility final : public Accessibility {
 public:
  AtspiAccessibility() = default;
  AtspiAccessibility(const AtspiAccessibility&) = delete;
  AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;
  ~AtspiAccessibility() override {
    std::lock_guard lock(atspi_mutex());
    if (!listener_) return;
    GError* error = nullptr;
    atspi_event_listener_deregister(listener_, kFocusEvent, &error);
    failed(error);
    g_object_unref(listener_);
  }

  std::unique_ptr<FocusedElement> focused_element(int pid) override {
    std::lock_guard lock(atspi_mutex());
    if (!ready()) return nullptr;
    if (AtspiAccessible* reported = reported_focus(pid)) {
      return std::make_unique<AtspiElement>(reported);
    }
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    AtspiAccessible* found = nullptr;
    for (int pass = pid > 0 ? 0 : 1; pass < 2 && !found; ++pass) {
      GError* error = nullptr;
      const int apps = atspi_accessible_get_child_count(desktop, &error);
      if (failed(error)) break;
      for (int i = 0; i < apps && !found; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
        if (failed(error) || !app) continue;
        const int app_pid = static_cast<int>(atspi_accessible_get_process_id(app, &error));
        const bool matches = !failed(error) && app_pid == pid;
        // First pass: the program of the window; second pass: every other one.
        if ((pass == 0) == matches) found = focused_in(app);
        g_object_unref(app);
      }
    }
    g_object_unref(desktop);
    if (!found) return nullptr;
    return std::make_unique<AtspiElement>(found);
  }

  std::uint64_t focus_changes() override { return record_->changes(); }

  std::string active_window_name(int pid) override {
    std::lock_guard lock(atspi_mutex());
    if (pid <= 0 || !ready()) return {};
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return {};
    std::string out;
    GError* error = nullptr;
    const int apps = atspi_accessible_get_child_count(desktop, &error);
    for (int i = 0; !failed(error) && i < apps && out.empty(); ++i) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &error);
      if (failed(error) || !app) continue;
      if (static_cast<int>(atspi_accessible_get_process_id(app, &error)) == pid && !failed(error)) {
        const int windows = atspi_accessible_get_child_count(app, &error);
        for (int w = 0; !failed(error) && w < windows && out.empty(); ++w) {
          AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, &error);
          if (failed(error) || !window) continue;
          if (has_state(window, ATSPI_STATE_ACTIVE)) {
            gchar* name = atspi_accessible_get_name(window, &error);
            if (!failed(error) && name) out = utf8_lossy(name);
            g_free(name);
          }
          g_object_unref(window);
        }
      }
      g_object_unref(app);
    }
    g_object_unref(desktop);
    return out;
  }

  void follow_focus() override {
    std::lock_guard lock(atspi_mutex());
    (void)ready();
  }

 private:
  static constexpr const char* kFocusEvent = "object:state-changed:focused";

  bool ready() {
    if (!initialised_) {
      initialised_ = true;
      usable_ = atspi_init() <= 1;  // 1: already initialised by someone else
      if (usable_) listen_for_focus();
    }
    return usable_;
  }

  // The record lives as long as this object, which takes the listener off before it goes.
  void listen_for_focus() {
    listener_ = atspi_event_listener_new(on_focus_event, record_.get(), nullptr);
    GError* error = nullptr;
    const bool registered = atspi_event_listener_register(listener_, kFocusEvent, &error);
    if (failed(error) || !registered) {
      g_object_unref(listener_);
      listener_ = nullptr;
    }
  }

  // A new reference to the element that the program with process id `pid` (0: any program)
  // last reported taking the focus, while that element exists; null otherwise.
  AtspiAccessible* reported_focus(int pid) {
    for (const auto& [bus, known_pid] : record_->known()) {
      int program = known_pid;
      if (program < 0) {
        AtspiAccessible* element = record_->last_of(bus);
        if (!element) continue;
        GError* error = nullptr;
        program = static_cast<int>(atspi_accessible_get_process_id(element, &error));
        g_object_unref(element);
        if (failed(error)) program = 0;
        record_->set_pid(bus, program);
      }
      if (pid > 0 && program != pid) continue;
      AtspiAccessible* element = record_->last_of(bus);
      if (!element) continue;
      if (exists(element)) return element;
      g_object_unref(element);
      record_->forget(bus);  // the element, or its program, went away
    }
    return nullptr;
  }

  static bool exists(AtspiAccessible* element) {
    AtspiStateSet* states = atspi_accessible_get_state_set(element);
    if (!states) return false;
    const bool defunct = atspi_state_set_contains(states, ATSPI_STATE_DEFUNCT);
    g_object_unref(states);
    return !defunct;
  }

  // The focused element under one program, active windows first.
  AtspiAccessible* focused_in(AtspiAccessible* app) {
    GError* error = nullptr;
    const int windows = atspi_accessible_get_child_count(app, &error);
    if (failed(error)) return nullptr;
    int budget = kWalkBudget;
    for (int active_only = 1; active_only >= 0; --active_only) {
      for (int i = 0; i < windows; ++i) {
        AtspiAccessible* window = atspi_accessible_get_child_at_index(app, i, &error);
        if (failed(error) || !window) continue;
        AtspiAccessible* found = nullptr;
        if (has_state(window, ATSPI_STATE_ACTIVE) == static_cast<bool>(active_only)) {
          found = walk(window, budget);
        }
        g_object_unref(window);
        if (found) return found;
      }
    }
    return nullptr;
  }

  // Depth first through showing elements; returns a new reference.
  AtspiAccessible* walk(AtspiAccessible* node, int& budget) {
    if (--budget < 0) return nullptr;
    AtspiStateSet* states = atspi_accessible_get_state_set(node);
    if (!states) return nullptr;
    const bool focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
    const bool showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    const bool manages = atspi_state_set_contains(states, ATSPI_STATE_MANAGES_DESCENDANTS);
    g_object_unref(states);
    if (focused) return static_cast<AtspiAccessible*>(g_object_ref(node));
    if (!showing || manages) return nullptr;
    GError* error = nullptr;
    const int children = atspi_accessible_get_child_count(node, &error);
    if (failed(error)) return nullptr;
    for (int i = 0; i < children && budget > 0; ++i) {
      AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
      if (failed(error) || !child) continue;
      AtspiAccessible* found = walk(child, budget);
      g_object_unref(child);
      if (found) return found;
    }
    return nullptr;
  }

  bool initialised_ = false;
  bool usable_ = false;
  std::unique_ptr<FocusRecord> record_ = std::make_unique<FocusRecord>();
  AtspiEventListener* listener_ = nullptr;
};

}  // namespace

std::shared_ptr<Accessibility> make_atspi_accessibility() {
  return std::make_shared<AtspiAccessibility>();
}

}  // namespace sorv_lib::platform

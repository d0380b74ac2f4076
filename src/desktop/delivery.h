// Text delivery into the focused application: the services it runs on, its time constants and
// the one object that holds its process-wide state (the clipboard owner with its pending
// paste, and the last text that a recovery followed the focus with).
//
// One Delivery per process, made by start-up (or by a test with doubles) and shared. Every
// operation may be called from any thread; the clipboard owner's events run on the owner
// thread of the clipboard host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/app_context.h"
#include "ground/error.h"
#include "platform/accessibility.h"
#include "platform/clipboard_host.h"
#include "platform/clock.h"
#include "platform/desktop_windows.h"
#include "platform/input_sender.h"

namespace sorv_lib::desktop {

// What delivery needs of the application above it; start-up fills it, tests record it.
class DeliveryHost {
 public:
  virtual ~DeliveryHost() = default;
  // True once the application handle for notices is registered (first-turn setup).
  virtual bool notices_ready() = 0;
  // Marks the notice time and sends "sorv:error" with the message to the pages.
  virtual void emit_error(const std::string& message) = 0;
  // The UI language code: "en", "es", "fr", "de", "pt" or "ja".
  virtual std::string ui_language() = 0;
  // The paste-last hotkey text of the current settings, as stored.
  virtual std::optional<std::string> paste_last_hotkey_setting() = 0;
  // Whether the paste-last hotkey is live (its status flag).
  virtual bool paste_last_hotkey_live() = 0;
  // The display label of a hotkey text in a UI language.
  virtual std::string hotkey_display_label(const std::string& hotkey,
                                           const std::string& language) = 0;
  // Sends one telemetry event.
  virtual void telemetry(const std::string& name, nlohmann::ordered_json properties) = 0;
  // Whether the user holds a hotkey down now (the key of a held take). While it is down the
  // keyboard belongs to the hotkey: keys we send would reach the hotkey's grab instead of the
  // target, arrive with its modifiers, or end the take with their releases.
  virtual bool hotkey_held() = 0;
};

// The waits of delivery. The defaults are the product's; tests shorten them.
struct DeliveryTimings {
  using ms = std::chrono::milliseconds;
  ms shell_wait_limit{2500};  // longest wait for a real window after a shell surface
  ms shell_poll{50};
  ms shell_settle{120};          // after a real window took the focus
  ms eager_restore_after{1500};  // the direct write's restore
  ms owner_tick{200};            // the owner's timer period
  ms render_settle{400};         // after the first render ...
  ms paste_settle{800};          // ... and after the paste, before the restore
  ms no_consumer_after{5000};    // a paste nobody read by then goes to the recovery
  ms unread_paste_wait{1500};    // longest wait for the last paste to be read before the next
  ms owner_start_limit{2000};
  ms hotkey_poll{20};                              // while a hotkey is held ...
  ms hotkey_wait_limit{std::chrono::minutes(10)};  // ... at most this long (a take's limit)
};

struct DeliveryServices {
  std::shared_ptr<platform::DesktopWindows> windows;
  std::shared_ptr<platform::Accessibility> accessibility;
  std::shared_ptr<platform::InputSender> input;
  std::shared_ptr<platform::ClipboardHost> clipboard;
  std::shared_ptr<platform::Clock> clock;
  std::shared_ptr<DeliveryHost> host;
  // Sleeps on the calling thread (tests move a fake clock instead).
  std::function<void(std::chrono::milliseconds)> sleep;
  // Runs a short-lived job (a restore, a recovery) on a new thread.
  std::function<void(std::function<void()>)> spawn;
  DeliveryTimings timings;
};

// The standard sleep and thread starter.
void sleep_for(std::chrono::milliseconds duration);
void spawn_thread(std::function<void()> job);

// What the layers above use to deliver text and read the target; a double stands in for it
// in their tests.
class Injector {
 public:
  virtual ~Injector() = default;
  // Delivers the text into the focused application (see inject_text).
  virtual Result<void> inject_text(std::string_view text, bool keep_clipboard,
                                   bool terminal_at_release) = 0;
  // The foreground application's context (see capture_app_context).
  virtual AppContext capture_app_context() = 0;
  // The target when a take starts, and the same target refreshed at its stop (see
  // read_target and refresh_target). Without windows and elements to keep, both read the
  // context whole.
  virtual TargetReading read_target() { return TargetReading{.context = capture_app_context()}; }
  virtual void refresh_target(TargetReading& reading) { reading.context = capture_app_context(); }
};

// How a paste reaches the target: the selection and chord, or typing when the target is a
// terminal that pastes with no chord we know.
enum class PasteRoute { CtrlV, CtrlShiftV, PrimaryShiftInsert, Type };

// What a selection held before a paste: everything its owner offered when that could be
// copied within the host's limits (an image, rich text), else only its text (none: it was
// empty or held no text).
struct PreviousClipboard {
  std::optional<std::string> text;
  std::shared_ptr<const platform::SelectionContent> whole;
};

// One paste that the clipboard owner watches.
struct PendingPaste {
  std::string text;
  PreviousClipboard previous;                     // the selection before the paste
  std::optional<platform::MonoTime> pasted_at;    // when the owner learned the chord was sent
  std::optional<platform::MonoTime> rendered_at;  // the first read by the target
  platform::WindowId target = 0;
  std::uint64_t seq = 0;  // the selection's owner-change count right after the offer
  bool live = false;
  platform::Selection selection = platform::Selection::Clipboard;
};

class ClipboardOwner;

class Delivery final : public Injector, public std::enable_shared_from_this<Delivery> {
 public:
  static std::shared_ptr<Delivery> create(DeliveryServices services);
  ~Delivery() override;

  Result<void> inject_text(std::string_view text, bool keep_clipboard,
                           bool terminal_at_release) override;
  AppContext capture_app_context() override;
  TargetReading read_target() override;
  void refresh_target(TargetReading& reading) override;

  // Ends the clipboard owner (at exit): a paste still watched puts back what the selection
  // held, then a clipboard manager that follows the freedesktop protocol is offered what
  // the owner holds (the host may keep serving it itself). Later pastes fall back to typing.
  void stop();

  const DeliveryServices& services() const { return services_; }
  ClipboardOwner& owner() { return *owner_; }

  // The hash of the text a recovery last followed the focus with; none at start.
  std::optional<std::uint64_t> last_followed() {
    std::lock_guard lock(followed_mutex_);
    return last_followed_;
  }
  void set_last_followed(std::uint64_t hash) {
    std::lock_guard lock(followed_mutex_);
    last_followed_ = hash;
  }

 private:
  explicit Delivery(DeliveryServices services);

  DeliveryServices services_;
  std::unique_ptr<ClipboardOwner> owner_;
  std::mutex followed_mutex_;
  std::optional<std::uint64_t> last_followed_;
};

// Shorthands for the services.
void send_telemetry(Delivery& d, const std::string& name, nlohmann::ordered_json properties);
platform::MonoTime now(Delivery& d);

}  // namespace sorv_lib::desktop

// The clipboard and the primary selection as the core uses them: a hidden owner window on
// its own thread ("clipboard-owner") that holds what we offer and hands it out when a
// program asks, tells which requests came from the program we pasted into, counts the
// owner changes of each selection and runs one repeating timer; and reading what another
// program offers, with a time limit.
//
// Events reach the core on the owner thread. Every other call may come from any thread;
// calls made on the owner thread itself run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ground/error.h"
#include "platform/desktop_windows.h"

namespace sorv_lib::platform {

enum class Selection { Clipboard, Primary };

// Everything a selection's owner offered, copied to be offered again as it was: each data
// target (an image, rich text, the plain text ...) with the type and unit size of its answer
// and its bytes. Targets that are requests rather than data (the target list, time stamps,
// save or delete requests) are not part of it.
struct SelectionContent {
  struct Item {
    std::string target;
    std::string type;
    int format = 8;  // bits per unit: 8, 16 or 32
    std::string data;
  };
  std::vector<Item> items;
  std::size_t bytes() const {
    std::size_t n = 0;
    for (const auto& item : items) n += item.data.size();
    return n;
  }
};

// What the owner thread reports. Called on the owner thread only.
class ClipboardEvents {
 public:
  virtual ~ClipboardEvents() = default;
  // The watched program (see own) asked for our text in `selection`. Requests for the list
  // of formats, and requests of any other program (clipboard managers poll), are served
  // without a report.
  virtual void on_render(Selection selection) = 0;
  // Another program took `selection` from us.
  virtual void on_ownership_lost(Selection selection) = 0;
  // The repeating timer fired.
  virtual void on_timer() = 0;
};

class ClipboardHost {
 public:
  virtual ~ClipboardHost() = default;
  // Starts the owner thread and its window and waits at most `limit` for them. Called once;
  // an error means the owner cannot run in this process.
  virtual Result<void> start(ClipboardEvents* events, std::chrono::milliseconds limit) = 0;
  virtual bool running() = 0;
  // Ends the owner thread; no event is reported once it returns. What we offered is gone.
  virtual void stop() = 0;
  // Runs `task` on the owner thread, after the calls and events queued before it.
  virtual void post(std::function<void()> task) = 0;
  // Starts (or restarts) the repeating timer with `period`; none stops it.
  virtual void set_timer(std::optional<std::chrono::milliseconds> period) = 0;
  // Takes `selection` and offers `text` in it (none offers nothing: an empty selection).
  // Text requests from the program that owns window `watch` are reported as renders until
  // the next call of own for this selection (0 watches nobody). The text is offered with
  // a hint that asks clipboard histories to keep it out.
  virtual Result<void> own(Selection selection, std::optional<std::string> text,
                           WindowId watch) = 0;
  // How many times the owner of `selection` has changed, our own changes included.
  virtual std::uint64_t sequence(Selection selection) = 0;
  // The text that `selection` offers now; none when it is empty, holds no text or its owner
  // does not answer in time. A very long text is cut at the host's limit.
  virtual std::optional<std::string> read_text(Selection selection) = 0;
  // Copies everything `selection` offers now (an empty selection gives no items). An error,
  // saying why, when the copy does not fit the host's size or time limit or the owner does
  // not list its targets.
  virtual Result<SelectionContent> read_content(Selection selection) = 0;
  // Takes `selection` and offers `content` as it was copied, with the hint that asks clipboard
  // histories to keep it out (they saw it when it was first copied).
  virtual Result<void> own_content(Selection selection, SelectionContent content) = 0;
};

// Time limits of the X11 selection owner and reader.
struct X11ClipboardLimits {
  std::chrono::milliseconds answer{1000};    // for the owner of a selection to answer
  std::chrono::milliseconds transfer{5000};  // for a whole large (incremental) transfer
  std::size_t max_utf16_units = 1'000'000;   // longest text read
  // A whole copy of what another program offers: it must not delay a paste noticeably, and
  // what is held stays modest.
  std::chrono::milliseconds content_time{300};
  std::size_t content_bytes = 32u << 20;
  // Run with the argument "--keep-selections" when the owner stops, to go on serving the
  // selections it still holds and no clipboard manager took (see run_selection_keeper);
  // none: they end with the owner.
  std::optional<std::string> keeper_program;
};

// The owner window and reader of the X session's display.
std::shared_ptr<ClipboardHost> make_x11_clipboard_host(X11ClipboardLimits limits = {});

// The keeper's body: reads what to keep from `fd`, takes the selections and serves them until
// other programs have taken every one. Returns the exit code.
int run_selection_keeper(int fd);

}  // namespace sorv_lib::platform

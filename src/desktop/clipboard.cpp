#include "desktop/clipboard.h"

#include <spdlog/spdlog.h>

#include "desktop/clipboard_owner.h"
#include "desktop/injection.h"

namespace sorv_lib::desktop {

using platform::Selection;

namespace {

void report_skipped(Delivery& d, const char* reason) {
  nlohmann::ordered_json props;
  props["reason"] = reason;
  props["tier"] = "eager";
  send_telemetry(d, "inject.restore_skipped", std::move(props));
}

}  // namespace

Selection selection_of(PasteRoute route) {
  return route == PasteRoute::PrimaryShiftInsert ? Selection::Primary : Selection::Clipboard;
}

std::optional<std::string> read_clipboard_text(Delivery& d, Selection selection) {
  return d.services().clipboard->read_text(selection);
}

PreviousClipboard read_previous(Delivery& d, Selection selection) {
  // The text first: a whole copy cut short by its limits leaves the owner in the middle of a
  // transfer, after which it may answer no further request (a long text is lost).
  PreviousClipboard previous;
  previous.text = read_clipboard_text(d, selection);
  auto whole = d.services().clipboard->read_content(selection);
  if (whole) {
    previous.whole = std::make_shared<const platform::SelectionContent>(std::move(*whole));
    previous.text.reset();
    return previous;
  }
  spdlog::info("clipboard: keeping only the text of what {} held: {}",
               selection == Selection::Clipboard ? "the clipboard" : "the primary selection",
               whole.error().text());
  return previous;
}

void put_back(Delivery& d, const PreviousClipboard& previous, Selection selection) {
  if (!previous.whole) {
    (void)set_clipboard_text(d, previous.text, selection);
    return;
  }
  if (!d.owner().ensure_started()) return;
  d.owner().on_replaced(selection);
  (void)d.services().clipboard->own_content(selection, *previous.whole);
}

Result<void> set_clipboard_text(Delivery& d, std::optional<std::string> text, Selection selection) {
  if (!d.owner().ensure_started()) return fail(AppError::inject("clipboard owner unavailable"));
  d.owner().on_replaced(selection);
  return d.services().clipboard->own(selection, std::move(text), 0);
}

Result<void> paste_direct(Delivery& d, std::string_view text, bool restore, PasteRoute route) {
  const Selection selection = selection_of(route);
  PreviousClipboard previous;
  if (restore) previous = read_previous(d, selection);

  if (auto written = set_clipboard_text(d, std::string(text), selection); !written) {
    return written;
  }
  auto& clipboard = *d.services().clipboard;
  const std::uint64_t seq = clipboard.sequence(selection);
  if (!restore && selection == Selection::Primary) {
    // The dictation stays on the clipboard as the user asked, whichever selection pasted it.
    (void)set_clipboard_text(d, std::string(text), Selection::Clipboard);
  }

  // No pause before the chord: the selection is ours once set_clipboard_text returned.
  if (auto sent = send_paste_keys(d, route); !sent) return sent;

  if (restore) {
    RestoreJob job{std::string(text), std::move(previous), seq, selection};
    d.services().spawn([self = d.shared_from_this(), job = std::move(job)] {
      clipboard_restore_thread(*self, job);
    });
  }
  return {};
}

void clipboard_restore_thread(Delivery& d, const RestoreJob& job) {
  d.services().sleep(d.services().timings.eager_restore_after);
  if (d.services().clipboard->sequence(job.selection) != job.seq) {
    report_skipped(d, "seq_changed");
    return;
  }
  auto current = read_clipboard_text(d, job.selection);
  if (current && *current == job.pasted) {
    // Put the previous content back; with none, the selection is left empty.
    put_back(d, job.previous, job.selection);
    return;
  }
  report_skipped(d, "text_changed");
}

}  // namespace sorv_lib::desktop

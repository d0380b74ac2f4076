// Clipboard writes and restore: the direct ("eager") paste, which offers the text, sends the
// paste chord and, unless the user keeps the dictation on the clipboard, puts the previous
// text back 1.5 s later when nobody else changed the selection meanwhile; and the primitives
// the other injection paths share (read the current text or all of what a selection holds,
// write or empty a selection).
// Every text we offer carries the hint that keeps it out of clipboard histories.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/delivery.h"

namespace sorv_lib::desktop {

// The text a selection offers now; none when it is empty, holds no text or does not answer.
std::optional<std::string> read_clipboard_text(
    Delivery& d, platform::Selection selection = platform::Selection::Clipboard);

// What the selection holds now, to be put back after a paste: all of it when it can be copied
// within the limits, else its text (logged).
PreviousClipboard read_previous(Delivery& d, platform::Selection selection);

// Puts what the selection held back; failures are ignored.
void put_back(Delivery& d, const PreviousClipboard& previous, platform::Selection selection);

// Offers `text` in the selection (none leaves it empty), starting the clipboard owner first
// when it is not running. An error when nothing could be written.
Result<void> set_clipboard_text(Delivery& d, std::optional<std::string> text,
                                platform::Selection selection = platform::Selection::Clipboard);

// Writes the text into the selection of the route, sends the route's chord and, with
// `restore`, starts the restore thread. A text for the primary selection that is kept
// (no restore) is put on the clipboard as well.
Result<void> paste_direct(Delivery& d, std::string_view text, bool restore, PasteRoute route);

// What the restore thread gets.
struct RestoreJob {
  std::string pasted;
  PreviousClipboard previous;
  std::uint64_t seq = 0;  // the selection's owner-change count right after the write
  platform::Selection selection = platform::Selection::Clipboard;
};
// The restore thread's body: waits, then puts the previous content back when the selection
// still holds ours; otherwise reports why it gave up.
void clipboard_restore_thread(Delivery& d, const RestoreJob& job);

// The selection a route pastes from.
platform::Selection selection_of(PasteRoute route);

}  // namespace sorv_lib::desktop

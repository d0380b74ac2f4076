#include "platform/linux/desktop/page_channel.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace sorv_lib::platform {

namespace {

// A page that never asks for its events (one that failed to load) must not make the core
// grow: past this much, the oldest entries queued for it are dropped.
constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;

}  // namespace

// Runs in the page's main world (where its `__sorvShell` is), before its scripts, in the top
// frame only. Everything else lives in a closure the page cannot reach.
//
// The caret: WebKit lights a caret only when it is placed, and a change of blink period leaves
// it lit or dark, as it happened to be. To light it again, the focused field gives up the focus
// for one drawn frame and takes it back, which places its caret where it was (the page sees
// blur and focus on the field). Skipped while an input method composes (the focus change would
// end the composition); a key pressed in the gap brings the focus back before the key lands,
// and a click in the gap leaves the focus where the click put it.
//
// A side button: what a browser sends for it (mousedown, then mouseup and auxclick), on the
// element under the pointer.
//
// A request the core refuses, or one cut off while the page goes, is asked again a second
// later; a page that is going stops asking with it.
const char* const kPageChannelScript = R"JS((() => {
  const events = "ipc://localhost/events";
  let composing = false;
  addEventListener("compositionstart", () => { composing = true; }, true);
  addEventListener("compositionend", () => { composing = false; }, true);
  const relightCaret = () => {
    const field = document.activeElement;
    const selection = document.getSelection();
    if (composing || !document.hasFocus() || !selection || selection.type !== "Caret") return;
    const text = field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement;
    if (!text || !field.matches(":read-write")) return;
    let settled = false;
    const settle = (refocus) => {
      if (settled) return;
      settled = true;
      removeEventListener("keydown", onKey, true);
      removeEventListener("mousedown", onPointer, true);
      const free = !document.activeElement || document.activeElement === document.body;
      if (refocus && free && field.isConnected) field.focus({ preventScroll: true });
    };
    const onKey = () => settle(true);
    const onPointer = () => settle(false);
    addEventListener("keydown", onKey, true);
    addEventListener("mousedown", onPointer, true);
    field.blur();
    requestAnimationFrame(() => requestAnimationFrame(() => settle(true)));
  };
  const sideButton = (b) => {
    const target = document.elementFromPoint(b.clientX, b.clientY) || document.activeElement ||
      document.documentElement;
    if (!target) return;
    const init = { ...b, bubbles: true, cancelable: true, composed: true, view: window };
    for (const type of b.types) target.dispatchEvent(new MouseEvent(type, init));
  };
  const take = ([kind, a, b, c]) => {
    if (kind === "event") window.__sorvShell?.event(a, b, c);
    else if (kind === "caret") relightCaret();
    else if (kind === "button") sideButton(a);
  };
  (async () => {
    for (;;) {
      let batch;
      try {
        const response = await fetch(events, { method: "POST" });
        batch = JSON.parse(await response.text());
      } catch {
        await new Promise((resume) => setTimeout(resume, 1000));
        continue;
      }
      for (const entry of batch) {
        try {
          take(entry);
        } catch (e) {
          console.error("a shell event failed", e);
        }
      }
    }
  })();
})();)JS";

HeldRequest::HeldRequest(WebKitURISchemeRequest* request)
    : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}

HeldRequest::HeldRequest(HeldRequest&& other) noexcept
    : request_(std::exchange(other.request_, nullptr)) {}

HeldRequest& HeldRequest::operator=(HeldRequest&& other) noexcept {
  if (this != &other) {
    if (request_) refuse("dropped");
    request_ = std::exchange(other.request_, nullptr);
  }
  return *this;
}

HeldRequest::~HeldRequest() {
  if (request_) refuse("dropped");
}

void HeldRequest::answer(const std::string& body, const char* allowed_origin) {
  if (!request_) return;
  // The stream keeps its own reference to the body for as long as the web view reads it.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", allowed_origin);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request_, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_object_unref(std::exchange(request_, nullptr));
}

void HeldRequest::refuse(const char* why) {
  if (!request_) return;
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, why);
  webkit_uri_scheme_request_finish_error(request_, error);
  g_error_free(error);
  g_object_unref(std::exchange(request_, nullptr));
}

std::optional<std::string> request_body(WebKitURISchemeRequest* request) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return std::nullopt;
  std::string body;
  char chunk[16384];
  gssize n = 0;
  while ((n = g_input_stream_read(in, chunk, sizeof chunk, nullptr, nullptr)) > 0) {
    body.append(chunk, static_cast<std::size_t>(n));
  }
  g_object_unref(in);
  if (n < 0) return std::nullopt;
  return body;
}

void PageMailbox::post(std::string entry, const char* origin) {
  queued_bytes_ += entry.size();
  queued_.push_back(std::move(entry));
  while (queued_bytes_ > kMaxQueuedBytes && queued_.size() > 1) {
    if (!overflow_logged_) {
      spdlog::warn("a page asks for no events: the oldest queued for it are dropped");
      overflow_logged_ = true;
    }
    queued_bytes_ -= queued_.front().size();
    queued_.pop_front();
  }
  deliver(origin);
}

void PageMailbox::wait(HeldRequest request, const char* origin) {
  if (waiting_) waiting_.answer("[]", origin);
  waiting_ = std::move(request);
  overflow_logged_ = false;
  deliver(origin);
}

void PageMailbox::clear() {
  queued_.clear();
  queued_bytes_ = 0;
  waiting_.refuse("the page is gone");
}

void PageMailbox::deliver(const char* origin) {
  if (!waiting_ || queued_.empty()) return;
  std::string body;
  body.reserve(queued_bytes_ + queued_.size() + 2);
  body += '[';
  for (const auto& entry : queued_) {
    if (body.size() > 1) body += ',';
    body += entry;
  }
  body += ']';
  queued_.clear();
  queued_bytes_ = 0;
  waiting_.answer(body, origin);
}

std::string event_entry(const std::string& name, const std::string& payload_json,
                        const std::optional<std::string>& target) {
  return fmt::format(R"(["event",{},{},{}])", nlohmann::json(name).dump(), payload_json,
                     target ? nlohmann::json(*target).dump() : "null");
}

std::string caret_entry() {
  return R"(["caret"])";
}

std::string side_button_entry(const std::string& init_json) {
  return fmt::format(R"(["button",{}])", init_json);
}

}  // namespace sorv_lib::platform

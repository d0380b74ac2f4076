// How the pages and the core talk: requests from the pages to the "ipc" scheme, which the core
// answers itself. A page posts each command to ipc://localhost/invoke and gets its answer as
// the response; it asks ipc://localhost/events for what the core sends it, and the core holds
// that request until something is queued for the page's window, then answers it with the whole
// batch, in order. Neither way evaluates a script in the page or reads a script value here, so
// this process never starts a JavaScript engine of its own.
//
// What travels as events: the core's own events (handed to the page's `__sorvShell.event`), a
// relight of the focused field's caret and a mouse side button to hand to the page as a DOM
// event. The page side is `kPageChannelScript`, which every page runs before its own scripts.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace sorv_lib::platform {

inline constexpr const char* kChannelScheme = "ipc";
inline constexpr const char* kChannelCommandPath = "/invoke";
inline constexpr const char* kChannelEventsPath = "/events";

// The page side of the channel: asks for events again as soon as a batch is handled.
extern const char* const kPageChannelScript;

// A request of the scheme, held until it is answered: answered or refused once, and refused
// if it is dropped unanswered.
class HeldRequest {
 public:
  HeldRequest() = default;
  explicit HeldRequest(WebKitURISchemeRequest* request);  // takes a reference of its own
  HeldRequest(HeldRequest&& other) noexcept;
  HeldRequest& operator=(HeldRequest&& other) noexcept;
  HeldRequest(const HeldRequest&) = delete;
  HeldRequest& operator=(const HeldRequest&) = delete;
  ~HeldRequest();

  explicit operator bool() const { return request_ != nullptr; }
  // A 200 answer with `body` as JSON; the page's origin `allowed_origin` may read it.
  void answer(const std::string& body, const char* allowed_origin);
  void refuse(const char* why);

 private:
  WebKitURISchemeRequest* request_ = nullptr;
};

// The request's whole body; none when it has none or it cannot be read.
std::optional<std::string> request_body(WebKitURISchemeRequest* request);

// What the core has for one page: the entries queued for it and its request for them, if one
// waits. Each entry is a JSON array written by the helpers below.
class PageMailbox {
 public:
  // Queues `entry`, then answers a waiting request.
  void post(std::string entry, const char* origin);
  // The page asks for its events: answered now when some are queued, else held. A request
  // already held (its page has gone since) is answered empty first.
  void wait(HeldRequest request, const char* origin);
  // The page is gone: what was queued for it is dropped and a held request refused.
  void clear();

 private:
  void deliver(const char* origin);

  std::deque<std::string> queued_;
  std::size_t queued_bytes_ = 0;
  HeldRequest waiting_;
  bool overflow_logged_ = false;
};

// The entries the page side knows.
std::string event_entry(const std::string& name, const std::string& payload_json,
                        const std::optional<std::string>& target);
std::string caret_entry();
std::string side_button_entry(const std::string& init_json);

}  // namespace sorv_lib::platform

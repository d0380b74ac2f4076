// The clipboard and the primary selection of the X session.
//
// The owner: an unmapped window "SorvanelClipboardOwner" on its own connection and thread
// ("clipboard-owner"). It takes a selection with XSetSelectionOwner and answers each
// SelectionRequest from what it holds: TARGETS, TIMESTAMP, the text as UTF8_STRING,
// text/plain;charset=utf-8, TEXT and STRING (Latin-1), large texts incrementally (INCR), and
// x-kde-passwordManagerHint ("secret"), which asks clipboard histories to keep the text out.
// A text request from the watched program (same X client or same process as the watched
// window, told apart with the X resource extension's client ids) is reported as a render;
// clipboard managers, which ask every half second, are served without a report. The
// owner-change count of each selection comes from XFixes selection events. Calls from other
// threads are queued to the owner thread (an eventfd wakes it).
//
// The reader: a second connection with a window of its own, used by the calling thread under
// a mutex, converts a selection to UTF8_STRING (else STRING) and reads it, incrementally when
// it is large, within the time limits; only an answer typed as text counts. It also copies
// everything an owner offers (each data target of its TARGETS list, with the answer's type
// and unit size) within a size and time limit, which the owner can offer again as it was.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "ground/text.h"
#include "platform/clipboard_host.h"
#include "platform/linux/desktop/x11_display.h"

namespace sorv_lib::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kOwnerName = "SorvanelClipboardOwner";
constexpr const char* kKeeperArgument = "--keep-selections";
constexpr milliseconds kCallLimit{2000};         // a call queued to the owner thread
constexpr milliseconds kHandOverLimit{1000};     // a clipboard manager saving our text at stop
constexpr milliseconds kHandOverQuiet{200};      // ... and silent after fetching it
constexpr milliseconds kKeeperStartLimit{3000};  // our keeper taking the selections over

std::size_t index_of(Selection s) {
  return s == Selection::Clipboard ? 0 : 1;
}
const char* name_of(Selection s) {
  return s == Selection::Clipboard ? "CLIPBOARD" : "PRIMARY";
}

// Latin-1 for STRING; characters beyond it become '?'.
std::string to_latin1(const std::string& utf8) {
  std::string out;
  for (char32_t c : utf8_to_utf32(utf8)) out += c < 0x100 ? static_cast<char>(c) : '?';
  return out;
}

std::string from_latin1(const std::string& bytes) {
  std::u32string chars;
  for (unsigned char c : bytes) chars += static_cast<char32_t>(c);
  return utf32_to_utf8(chars);
}

// Waits until the connection has something to read or the deadline passes.
bool wait_readable(Display* display, SteadyClock::time_point deadline) {
  if (XPending(display)) return true;
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return false;
  pollfd fd{ConnectionNumber(display), POLLIN, 0};
  return poll(&fd, 1, static_cast<int>(left)) > 0 && XPending(display);
}

// Largest property chunk we write or read at once.
std::size_t chunk_bytes(Display* display) {
  long units = XExtendedMaxRequestSize(display);
  if (units == 0) units = XMaxRequestSize(display);
  return std::min<std::size_t>(static_cast<std::size_t>(units) * 4 - 100, 256 * 1024);
}

// The keeper's input on its standard input: per selection, its index (one byte) and its
// items; each item as target, type, unit size and data, every field preceded by its length.
constexpr char kKeeperMagic[] = "sorvanel-selections-1\n";

void put_field(std::string& out, std::string_view field) {
  const std::uint64_t n = field.size();
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(field);
}

std::optional<std::string> take_field(std::string_view& in) {
  std::uint64_t n = 0;
  if (in.size() < sizeof n) return std::nullopt;
  std::memcpy(&n, in.data(), sizeof n);
  in.remove_prefix(sizeof n);
  if (in.size() < n) return std::nullopt;
  std::string field(in.substr(0, n));
  in.remove_prefix(n);
  return field;
}

struct Kept {
  unsigned long from_window = 0;  // the owner it takes over from; a newer owner is left alone
  std::vector<std::pair<Selection, SelectionContent>> selections;
};

std::string encode_kept(const Kept& all) {
  const auto& kept = all.selections;
  std::string out = kKeeperMagic;
  put_field(out, std::to_string(all.from_window));
  for (const auto& [selection, content] : kept) {
    out += static_cast<char>(index_of(selection));
    put_field(out, std::to_string(content.items.size()));
    for (const auto& item : content.items) {
      put_field(out, item.target);
      put_field(out, item.type);
      put_field(out, std::to_string(item.format));
      put_field(out, item.data);
    }
  }
  return out;
}

std::optional<Kept> decode_kept(std::string_view in) {
  if (!in.starts_with(kKeeperMagic)) return std::nullopt;
  in.remove_prefix(std::strlen(kKeeperMagic));
  Kept all;
  auto window = take_field(in);
  if (!window) return std::nullopt;
  all.from_window = std::strtoul(window->c_str(), nullptr, 10);
  auto& kept = all.selections;
  while (!in.empty()) {
    const Selection selection = in.front() == 0 ? Selection::Clipboard : Selection::Primary;
    in.remove_prefix(1);
    auto count = take_field(in);
    if (!count) return std::nullopt;
    SelectionContent content;
    for (unsigned long i = 0, n = std::strtoul(count->c_str(), nullptr, 10); i < n; ++i) {
      auto target = take_field(in);
      auto type = take_field(in);
      auto format = take_field(in);
      auto data = take_field(in);
      if (!target || !type || !format || !data) return std::nullopt;
      const int bits = std::atoi(format->c_str());
      if (bits != 8 && bits != 16 && bits != 32) return std::nullopt;
      content.items.push_back({std::move(*target), std::move(*type), bits, std::move(*data)});
    }
    kept.emplace_back(selection, std::move(content));
  }
  return all;
}

// Starts the keeper program in a session of its own and hands it what it keeps. It outlives
// us; nobody waits for it.
bool spawn_selection_keeper(const std::string& program, const Kept& kept) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Nothing of ours but the data: no output pipe a waiting parent of ours would wait on.
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(kKeeperArgument), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[0]);
  if (spawned == 0) {
    const std::string data = encode_kept(kept);
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = write(fds[1], data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  close(fds[1]);
  return spawned == 0;
}

class X11ClipboardHost final : public ClipboardHost {
 public:
  explicit X11ClipboardHost(X11ClipboardLimits limits) : limits_(limits) {}

  ~X11ClipboardHost() override {
    stop();
    std::lock_guard lock(reader_mutex_);
    if (reader_) XDestroyWindow(reader_, reader_window_);
    reader_connection_.reset();
  }

  Result<void> start(ClipboardEvents* events, milliseconds limit) override {
    std::unique_lock lock(state_mutex_);
    if (thread_.joinable()) return fail(AppError::inject("clipboard owner already started"));
    events_ = events;
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return fail(AppError::inject("clipboard owner: eventfd failed"));
    thread_ = std::thread([this] { run(); });
    if (!started_.wait_for(lock, limit, [this] { return start_done_; })) {
      stopping_ = true;
      return fail(AppError::inject("clipboard owner window did not start in time"));
    }
    if (!start_error_.empty()) return fail(AppError::inject(start_error_));
    return {};
  }

  bool running() override {
    std::lock_guard lock(state_mutex_);
    return start_done_ && start_error_.empty() && !stopping_;
  }

  void stop() override {
    {
      std::lock_guard lock(state_mutex_);
      if (!thread_.joinable()) return;
      stopping_ = true;
    }
    wake();
    thread_.join();
    std::lock_guard lock(state_mutex_);
    if (wake_fd_ >= 0) close(wake_fd_);
    wake_fd_ = -1;
  }

  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(state_mutex_);
      tasks_.push_back(std::move(task));
    }
    wake();
  }

  void set_timer(std::optional<milliseconds> period) override {
    if (on_owner_thread()) {
      apply_timer(period);
    } else {
      post([this, period] { apply_timer(period); });
    }
  }

  Result<void> own(Selection selection, std::optional<std::string> text, WindowId watch) override {
    auto result = call<Result<void>>([this, selection, text = std::move(text), watch]() mutable {
      return own_now(selection, std::move(text), watch);
    });
    if (!result) return fail(AppError::inject("clipboard owner does not answer"));
    return *result;
  }

  std::uint64_t sequence(Selection selection) override {
    auto result = call<std::uint64_t>([this, selection] {
      count_owner_changes();
      return sequence_[index_of(selection)].load();
    });
    return result.value_or(sequence_[index_of(selection)].load());
  }

  std::optional<std::string> read_text(Selection selection) override;
  Result<SelectionContent> read_content(Selection selection) override;

  Result<void> own_content(Selection selection, SelectionContent content) override {
    auto result = call<Result<void>>([this, selection, content = std::move(content)]() mutable {
      return own_content_now(selection, std::move(content));
    });
    if (!result) return fail(AppError::inject("clipboard owner does not answer"));
    return *result;
  }

 private:
  struct Offer {
    bool owned = false;
    std::optional<std::string> text;
    // Or another program's content offered again, with the atom of each item's target.
    std::optional<SelectionContent> content;
    std::vector<Atom> content_targets;
    Time time = CurrentTime;
    WindowId watch = 0;
    XID watch_client = 0;
    int watch_pid = 0;
    std::unordered_map<Window, bool> from_watched;  // requestor -> counts as a render
  };
  struct Transfer {  // an incremental answer in progress
    Window requestor = 0;
    Atom property = None;
    Atom type = None;
    std::string data;
    std::size_t offset = 0;
    bool finished = false;  // the closing empty chunk was written
    SteadyClock::time_point deadline;
  };
  struct Client {
    XID base = 0;
    int pid = 0;
  };

  bool on_owner_thread() const { return std::this_thread::get_id() == owner_id_.load(); }

  void wake() {
    int fd;
    {
      std::lock_guard lock(state_mutex_);
      fd = wake_fd_;
    }
    if (fd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(fd, &one, sizeof one);
    }
  }

  // Runs `f` on the owner thread and returns its result; none when it does not answer.
  template <typename R>
  std::optional<R> call(std::function<R()> f) {
    if (on_owner_thread()) return f();
    {
      std::lock_guard lock(state_mutex_);
      if (!start_done_ || !start_error_.empty() || stopping_) return std::nullopt;
    }
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post([promise, f = std::move(f)] { promise->set_value(f()); });
    if (future.wait_for(kCallLimit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  Atom atom(const char* name) { return XInternAtom(display_, name, False); }
  Atom selection_atom(Selection s) { return s == Selection::Clipboard ? clipboard_ : XA_PRIMARY; }

  void finish_start(std::string error) {
    std::lock_guard lock(state_mutex_);
    start_error_ = std::move(error);
    start_done_ = true;
    started_.notify_all();
  }

  void run() {
    pthread_setname_np(pthread_self(), "clipboard-owner");
    owner_id_ = std::this_thread::get_id();
    auto connection = x11::OwnDisplay::open("clipboard-owner");
    if (!connection) return finish_start("clipboard owner: no X display");
    owner_connection_ = std::move(*connection);
    display_ = owner_connection_->get();
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XStoreName(display_, window_, kOwnerName);
    XClassHint hint{const_cast<char*>(kOwnerName), const_cast<char*>(kOwnerName)};
    XSetClassHint(display_, window_, &hint);
    XSelectInput(display_, window_, PropertyChangeMask);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    timestamp_ = atom("TIMESTAMP");
    utf8_ = atom("UTF8_STRING");
    text_ = atom("TEXT");
    plain_utf8_ = atom("text/plain;charset=utf-8");
    hint_ = atom("x-kde-passwordManagerHint");
    copyq_hidden_ = atom("application/x-copyq-hidden");
    multiple_ = atom("MULTIPLE");
    incr_ = atom("INCR");
    time_probe_ = atom("SORV_TIME");
    int error_base = 0;
    has_fixes_ = XFixesQueryExtension(display_, &fixes_event_, &error_base);
    if (has_fixes_) {
      const unsigned long mask = XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask;
      XFixesSelectSelectionInput(display_, DefaultRootWindow(display_), clipboard_, mask);
      XFixesSelectSelectionInput(display_, DefaultRootWindow(display_), XA_PRIMARY, mask);
    }
    int xres_event = 0;
    has_xres_ = XResQueryExtension(display_, &xres_event, &error_base);
    chunk_ = chunk_bytes(display_);
    XSync(display_, False);
    {
      std::lock_guard lock(state_mutex_);
      if (stopping_) {
        start_done_ = true;
        start_error_ = "clipboard owner stopped";
        close_display();
        return;
      }
    }
    finish_start("");
    loop();
    const bool saved = hand_over_to_manager();
    start_keeper(saved);
    close_display();
  }

  void close_display() {
    XDestroyWindow(display_, window_);
    owner_connection_.reset();
    display_ = nullptr;
  }

  void loop() {
    for (;;) {
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        dispatch(event);
      }
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(state_mutex_);
        if (stopping_) return;
        tasks.swap(tasks_);
      }
      for (auto& task : tasks) task();
      fire_timer_if_due();
      expire_transfers();
      XFlush(display_);
      if (XPending(display_)) continue;
      {
        std::lock_guard lock(state_mutex_);
        if (!tasks_.empty() || stopping_) continue;
      }
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      poll(fds, 2, poll_timeout_ms());
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        [[maybe_unused]] auto r = read(wake_fd_, &n, sizeof n);
      }
    }
  }

  int poll_timeout_ms() {
    std::optional<SteadyClock::time_point> next = timer_next_;
    for (const auto& t : transfers_) {
      if (!next || t.deadline < *next) next = t.deadline;
    }
    if (!next) return -1;
    const auto left = std::chrono::duration_cast<milliseconds>(*next - SteadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 60'000));
  }

  void apply_timer(std::optional<milliseconds> period) {
    timer_period_ = period;
    timer_next_.reset();
    if (period) timer_next_ = SteadyClock::now() + *period;
  }

  void fire_timer_if_due() {
    if (!timer_next_ || SteadyClock::now() < *timer_next_) return;
    timer_next_ = *timer_next_ + *timer_period_;
    if (*timer_next_ < SteadyClock::now()) timer_next_ = SteadyClock::now() + *timer_period_;
    events_->on_timer();
  }

  void dispatch(XEvent& event) {
    if (has_fixes_ && event.type == fixes_event_ + XFixesSelectionNotify) {
      count_fixes_event(event);
      return;
    }
    switch (event.type) {
      case SelectionRequest:
        answer(event.xselectionrequest);
        break;
      case SelectionClear:
        lost(event.xselectionclear);
        break;
      case PropertyNotify:
        continue_transfer(event.xproperty);
        break;
      default:
        break;
    }
  }

  void count_fixes_event(const XEvent& event) {
    const auto& fixes = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    if (fixes.selection == clipboard_) ++sequence_[0];
    if (fixes.selection == XA_PRIMARY) ++sequence_[1];
  }

  // Brings the owner-change counts up to date without handling any other event.
  void count_owner_changes() {
    if (!has_fixes_) return;
    XSync(display_, False);
    XEvent event;
    while (XCheckTypedEvent(display_, fixes_event_ + XFixesSelectionNotify, &event)) {
      count_fixes_event(event);
    }
  }

  // A server timestamp: a zero-length append to our window reports the time.
  Time server_time() {
    XChangeProperty(display_, window_, time_probe_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    XIfEvent(
        display_, &event,
        [](Display*, XEvent* e, XPointer arg) -> Bool {
          auto* self = reinterpret_cast<X11ClipboardHost*>(arg);
          return e->type == PropertyNotify && e->xproperty.window == self->window_ &&
                 e->xproperty.atom == self->time_probe_;
        },
        reinterpret_cast<XPointer>(this));
    return event.xproperty.time;
  }

  Result<void> own_content_now(Selection selection, SelectionContent content) {
    std::vector<Atom> targets;
    for (const auto& item : content.items) targets.push_back(atom(item.target.c_str()));
    auto owned = own_now(selection, std::nullopt, 0);
    if (!owned) return owned;
    Offer& offer = offers_[index_of(selection)];
    offer.content = std::move(content);
    offer.content_targets = std::move(targets);
    return {};
  }

  Result<void> own_now(Selection selection, std::optional<std::string> text, WindowId watch) {
    const Atom sel = selection_atom(selection);
    const Time time = server_time();
    XSetSelectionOwner(display_, sel, window_, time);
    if (XGetSelectionOwner(display_, sel) != window_) {
      return fail(
          AppError::inject(fmt::format("XSetSelectionOwner({}) was refused", name_of(selection))));
    }
    Offer& offer = offers_[index_of(selection)];
    offer = Offer{};
    offer.owned = true;
    offer.text = std::move(text);
    offer.time = time;
    offer.watch = watch;
    if (watch != 0) {
      const Client client = client_of(static_cast<Window>(watch));
      offer.watch_client = client.base;
      offer.watch_pid = client.pid;
    }
    if (has_fixes_) {
      count_owner_changes();
    } else {
      ++sequence_[index_of(selection)];
    }
    return {};
  }

  // The X client (resource base) and process behind a window.
  Client client_of(Window window) {
    Client client;
    if (!has_xres_) return client;
    XResClientIdSpec spec{window, XRES_CLIENT_ID_XID_MASK | XRES_CLIENT_ID_PID_MASK};
    long n = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(display_, 1, &spec, &n, &values) == Success) {
      for (long i = 0; i < n; ++i) {
        if (values[i].spec.mask & XRES_CLIENT_ID_XID_MASK) client.base = values[i].spec.client;
        const pid_t pid = XResGetClientPid(&values[i]);
        if (pid > 0) client.pid = pid;
      }
      XResClientIdsDestroy(n, values);
    }
    return client;
  }

  bool counts_as_render(Offer& offer, Window requestor) {
    if (offer.watch == 0 || requestor == reader_window_.load()) return false;
    auto cached = offer.from_watched.find(requestor);
    if (cached != offer.from_watched.end()) return cached->second;
    const Client client = client_of(requestor);
    const bool same = (client.base != 0 && client.base == offer.watch_client) ||
                      (client.pid > 0 && client.pid == offer.watch_pid);
    offer.from_watched.emplace(requestor, same);
    return same;
  }

  void answer(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display_;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.property = None;
    reply.time = request.time;

    std::optional<Selection> which;
    if (request.selection == clipboard_) which = Selection::Clipboard;
    if (request.selection == XA_PRIMARY) which = Selection::Primary;
    const Atom property = request.property == None ? request.target : request.property;
    bool rendered = false;

    // Errors (a requestor that went away) are dropped for this connection.
    if (which) {
      Offer& offer = offers_[index_of(*which)];
      const bool current =
          offer.owned && (request.time == CurrentTime || request.time >= offer.time);
      if (!current) {
        // Not ours (any more): refused.
      } else if (request.target == multiple_) {
        // Several targets at once (clipboard managers saving the clipboard ask this way): the
        // property holds (target, property) pairs; a refused target is set to None.
        if (request.property != None) {
          answer_multiple(offer, request.requestor, request.property, &rendered);
          reply.property = property;
        }
      } else if (write_target(offer, request.requestor, request.target, property, &rendered)) {
        reply.property = property;
      }
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display_);
    if (rendered) events_->on_render(*which);
  }

  void answer_multiple(Offer& offer, Window requestor, Atom property, bool* rendered) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, requestor, property, 0, 4096, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success) {
      return;
    }
    std::vector<long> pairs;
    if (data && format == 32) {
      const long* values = reinterpret_cast<const long*>(data);
      pairs.assign(values, values + count - count % 2);
    }
    if (data) XFree(data);
    for (std::size_t i = 0; i < pairs.size(); i += 2) {
      const Atom target = static_cast<Atom>(pairs[i]);
      const Atom into = static_cast<Atom>(pairs[i + 1]);
      if (into == None || !write_target(offer, requestor, target, into, rendered)) {
        pairs[i] = None;
      }
    }
    XChangeProperty(display_, requestor, property, atom("ATOM_PAIR"), 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
  }

  // Writes what we hold for `target` into `property` of `requestor`; false when we hold
  // nothing for it.
  bool write_target(Offer& offer, Window requestor, Atom target, Atom property, bool* rendered) {
    if (target == targets_) {
      std::vector<Atom> list = {targets_, timestamp_};
      if (offer.text) list.insert(list.end(), {utf8_, plain_utf8_, text_, XA_STRING});
      list.insert(list.end(), offer.content_targets.begin(), offer.content_targets.end());
      if (offer.text || offer.content) {
        for (Atom marker : {multiple_, hint_, copyq_hidden_}) {
          if (std::find(list.begin(), list.end(), marker) == list.end()) list.push_back(marker);
        }
      }
      XChangeProperty(display_, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
      return true;
    }
    if (target == timestamp_) {
      long time = static_cast<long>(offer.time);
      XChangeProperty(display_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&time), 1);
      return true;
    }
    if (auto item = std::find(offer.content_targets.begin(), offer.content_targets.end(), target);
        item != offer.content_targets.end()) {
      const auto& held =
          offer.content->items[static_cast<std::size_t>(item - offer.content_targets.begin())];
      const Atom type = atom(held.type.c_str());
      if (held.format == 8 && held.data.size() > chunk_) {
        start_transfer(requestor, property, type, held.data);
      } else {
        const std::size_t unit = held.format == 32   ? sizeof(long)
                                 : held.format == 16 ? sizeof(short)
                                                     : 1;
        XChangeProperty(display_, requestor, property, type, held.format, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(held.data.data()),
                        static_cast<int>(held.data.size() / unit));
      }
      return true;
    }
    if (!offer.text && !offer.content) return false;
    // The markers that ask clipboard histories to keep what we offer out: KDE's (Klipper and
    // the managers that follow it) and CopyQ's.
    if (target == hint_ || target == copyq_hidden_) {
      const std::string value = target == hint_ ? "secret" : "1";
      XChangeProperty(display_, requestor, property, target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(value.data()),
                      static_cast<int>(value.size()));
      return true;
    }
    if (!offer.text) return false;
    if (target == utf8_ || target == plain_utf8_ || target == text_ || target == XA_STRING) {
      std::string data = target == XA_STRING ? to_latin1(*offer.text) : *offer.text;
      const Atom type = target == text_ ? utf8_ : target;
      if (data.size() > chunk_) {
        start_transfer(requestor, property, type, std::move(data));
      } else {
        XChangeProperty(display_, requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size()));
      }
      if (counts_as_render(offer, requestor)) *rendered = true;
      return true;
    }
    return false;
  }

  void start_transfer(Window requestor, Atom property, Atom type, std::string data) {
    XSelectInput(display_, requestor, PropertyChangeMask);
    long size = static_cast<long>(data.size());
    XChangeProperty(display_, requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    transfers_.push_back(Transfer{requestor, property, type, std::move(data), 0, false,
                                  SteadyClock::now() + limits_.transfer});
  }

  void continue_transfer(const XPropertyEvent& event) {
    if (event.state != PropertyDelete) return;
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.requestor == event.window && t.property == event.atom;
    });
    if (it == transfers_.end()) return;
    if (it->finished) {
      XSelectInput(display_, it->requestor, NoEventMask);
      transfers_.erase(it);
      return;
    }
    const std::size_t n = std::min(chunk_, it->data.size() - it->offset);
    XChangeProperty(display_, it->requestor, it->property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->offset),
                    static_cast<int>(n));
    it->offset += n;
    if (n == 0) it->finished = true;
  }

  void expire_transfers() {
    const auto now = SteadyClock::now();
    std::erase_if(transfers_, [&](const Transfer& t) {
      if (t.deadline > now) return false;
      XSelectInput(display_, t.requestor, NoEventMask);
      return true;
    });
  }

  void lost(const XSelectionClearEvent& event) {
    for (Selection s : {Selection::Clipboard, Selection::Primary}) {
      Offer& offer = offers_[index_of(s)];
      if (event.selection != selection_atom(s) || !offer.owned) continue;
      if (event.time != CurrentTime && event.time < offer.time) continue;
      offer = Offer{};
      if (!has_fixes_) ++sequence_[index_of(s)];
      events_->on_ownership_lost(s);
    }
  }

  // Before our window goes, a clipboard manager that follows the freedesktop protocol may
  // keep a copy of the clipboard we hold (it asks for our targets, usually with MULTIPLE).
  // True when the manager says it did.
  bool hand_over_to_manager() {
    const Offer& offer = offers_[0];
    if (!offer.owned || (!offer.text && !offer.content)) return false;
    const Atom manager = atom("CLIPBOARD_MANAGER");
    if (XGetSelectionOwner(display_, manager) == None) return false;
    const Atom save = atom("SAVE_TARGETS");
    XConvertSelection(display_, manager, save, atom("SORV_SAVED"), window_, offer.time);
    // Some managers (xfce4-clipman) copy what we hold but never answer the request: one that
    // fetched our data and then went quiet for a moment has taken it too.
    auto deadline = SteadyClock::now() + kHandOverLimit;
    bool fetched = false;
    while (wait_readable(display_, deadline)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == SelectionNotify && event.xselection.selection == manager) {
        return event.xselection.property != None;
      }
      if (event.type == SelectionRequest) {
        const Atom target = event.xselectionrequest.target;
        if (target != targets_ && target != timestamp_) fetched = true;
        answer(event.xselectionrequest);
      }
      if (event.type == PropertyNotify) continue_transfer(event.xproperty);
      if (fetched) deadline = std::min(deadline, SteadyClock::now() + kHandOverQuiet);
    }
    return fetched;
  }

  // What we hold in a selection as content another owner can offer: our text with the
  // targets we answer for it, or the content we offered again.
  static std::optional<SelectionContent> content_of(const Offer& offer) {
    if (offer.content) return offer.content;
    if (!offer.text) return std::nullopt;
    SelectionContent content;
    for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8"}) {
      content.items.push_back({target, target, 8, *offer.text});
    }
    content.items.push_back({"TEXT", "UTF8_STRING", 8, *offer.text});
    content.items.push_back({"STRING", "STRING", 8, to_latin1(*offer.text)});
    content.items.push_back(
        {"x-kde-passwordManagerHint", "x-kde-passwordManagerHint", 8, "secret"});
    content.items.push_back({"application/x-copyq-hidden", "application/x-copyq-hidden", 8, "1"});
    return content;
  }

  // What no clipboard manager took stays available after we go: a small process of our own
  // takes over the selections and serves them until another program takes each one.
  void start_keeper(bool clipboard_saved) {
    if (!limits_.keeper_program) return;
    std::vector<std::pair<Selection, SelectionContent>> kept;
    for (Selection s : {Selection::Clipboard, Selection::Primary}) {
      const Offer& offer = offers_[index_of(s)];
      if (!offer.owned || (s == Selection::Clipboard && clipboard_saved)) continue;
      if (auto content = content_of(offer)) kept.emplace_back(s, std::move(*content));
    }
    if (kept.empty()) return;
    const std::size_t count = kept.size();
    if (!spawn_selection_keeper(*limits_.keeper_program, Kept{window_, std::move(kept)})) return;
    // Our window stays until the keeper has taken over, so the selections are never empty
    // in between and a keeper that starts late never takes a newer copy of someone else.
    std::size_t taken = 0;
    const auto deadline = SteadyClock::now() + kKeeperStartLimit;
    while (taken < count && wait_readable(display_, deadline)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == SelectionClear) ++taken;
      if (event.type == SelectionRequest) answer(event.xselectionrequest);
      if (event.type == PropertyNotify) continue_transfer(event.xproperty);
    }
  }

  // Reader side.
  struct Reply {
    std::string data;
    Atom type = None;
    int format = 8;
    bool cut = false;  // longer than asked for: only the beginning is here
  };
  bool open_reader();
  // Asks the owner of `selection` for `target`; the answer must come by `deadline` and a
  // large (incremental) one must be whole by `transfer_deadline`.
  std::optional<Reply> convert(Atom selection, Atom target, SteadyClock::time_point deadline,
                               SteadyClock::time_point transfer_deadline, std::size_t max_bytes);
  std::optional<std::string> read_property(Atom property, Atom* type, int* format,
                                           bool remove = true);

  // What this process offers in a selection it still owns.
  struct HeldOffer {
    std::optional<std::string> text;
    std::optional<SelectionContent> content;
  };
  // Our offer when the server still names our window the selection's owner; nothing when another
  // program owns it or the owner thread does not answer. Read from memory: through the server,
  // every request of the reader would come back to this very process.
  std::optional<HeldOffer> held_offer(Selection selection);

  X11ClipboardLimits limits_;

  // Shared with callers.
  std::mutex state_mutex_;
  std::condition_variable started_;
  bool start_done_ = false;
  std::string start_error_;
  bool stopping_ = false;
  std::deque<std::function<void()>> tasks_;
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<std::thread::id> owner_id_{};
  std::atomic<std::uint64_t> sequence_[2] = {0, 0};
  std::atomic<Window> reader_window_{0};

  // The owner thread's own.
  ClipboardEvents* events_ = nullptr;
  std::optional<x11::OwnDisplay> owner_connection_;
  Display* display_ = nullptr;
  Window window_ = 0;
  Atom clipboard_ = None, targets_ = None, timestamp_ = None, utf8_ = None, text_ = None,
       plain_utf8_ = None, hint_ = None, copyq_hidden_ = None, multiple_ = None, incr_ = None,
       time_probe_ = None;
  bool has_fixes_ = false;
  int fixes_event_ = 0;
  bool has_xres_ = false;
  std::size_t chunk_ = 4096;
  Offer offers_[2];
  std::vector<Transfer> transfers_;
  std::optional<milliseconds> timer_period_;
  std::optional<SteadyClock::time_point> timer_next_;

  // The reader's own, under reader_mutex_.
  std::mutex reader_mutex_;
  std::optional<x11::OwnDisplay> reader_connection_;
  Display* reader_ = nullptr;
  bool reader_tried_ = false;
  Atom reader_property_ = None;
  Atom reader_incr_ = None;
};

bool X11ClipboardHost::open_reader() {
  if (reader_) return true;
  if (reader_tried_) return false;
  reader_tried_ = true;
  auto connection = x11::OwnDisplay::open("clipboard-reader");
  if (!connection) return false;
  reader_connection_ = std::move(*connection);
  reader_ = reader_connection_->get();
  Window w = XCreateSimpleWindow(reader_, DefaultRootWindow(reader_), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(reader_, w, PropertyChangeMask);
  reader_window_ = w;
  reader_property_ = XInternAtom(reader_, "SORV_READ", False);
  reader_incr_ = XInternAtom(reader_, "INCR", False);
  XSync(reader_, False);
  return true;
}

std::optional<std::string> X11ClipboardHost::read_property(Atom property, Atom* type, int* format,
                                                           bool remove) {
  const Window w = reader_window_.load();
  std::string out;
  long offset = 0;
  for (;;) {
    Atom actual = None;
    int unit_bits = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(reader_, w, property, offset, 1 << 20, False, AnyPropertyType, &actual,
                           &unit_bits, &count, &after, &data) != Success) {
      return std::nullopt;
    }
    *type = actual;
    *format = unit_bits;
    if (data) {
      // Xlib hands 32-bit units over as longs and 16-bit ones as shorts.
      const std::size_t unit = unit_bits == 32 ? sizeof(long) : unit_bits == 16 ? sizeof(short) : 1;
      out.append(reinterpret_cast<char*>(data), count * unit);
      XFree(data);
    }
    if (after == 0 || actual == None) break;
    offset += static_cast<long>(count * static_cast<unsigned long>(unit_bits) / 32);
  }
  if (remove) XDeleteProperty(reader_, w, property);
  return out;
}

std::optional<X11ClipboardHost::Reply> X11ClipboardHost::convert(
    Atom selection, Atom target, SteadyClock::time_point deadline,
    SteadyClock::time_point transfer_deadline, std::size_t max_bytes) {
  const Window w = reader_window_.load();
  // Answers to earlier, abandoned requests are of no use now.
  XSync(reader_, False);
  XEvent stale;
  while (XCheckWindowEvent(reader_, w, PropertyChangeMask, &stale)) {
  }
  while (XCheckTypedWindowEvent(reader_, w, SelectionNotify, &stale)) {
  }
  XConvertSelection(reader_, selection, target, reader_property_, w, CurrentTime);
  XFlush(reader_);

  std::optional<XSelectionEvent> answer;
  while (!answer && wait_readable(reader_, deadline)) {
    XEvent event;
    if (XCheckTypedWindowEvent(reader_, w, SelectionNotify, &event)) {
      answer = event.xselection;
    } else {
      XNextEvent(reader_, &event);  // nothing else is ours to handle
    }
  }
  if (!answer || answer->property == None) return std::nullopt;

  Reply reply;
  auto data = read_property(reader_property_, &reply.type, &reply.format, false);
  if (!data) return std::nullopt;
  if (reply.type != reader_incr_) {
    XDeleteProperty(reader_, w, reader_property_);
    reply.data = std::move(*data);
    reply.cut = reply.data.size() > max_bytes;
    return reply;
  }
  // The owner's INCR marker reported itself as a new value before its answer: drop that
  // report, then ask for the first chunk by deleting the marker.
  while (XCheckWindowEvent(reader_, w, PropertyChangeMask, &stale)) {
  }
  XDeleteProperty(reader_, w, reader_property_);

  // Incremental: every deletion of the property asks for the next chunk; an empty one ends.
  reply.type = None;
  for (;;) {
    std::optional<XEvent> chunk;
    while (!chunk && wait_readable(reader_, std::min(transfer_deadline,
                                                     SteadyClock::now() + limits_.answer))) {
      XEvent event;
      XNextEvent(reader_, &event);
      if (event.type == PropertyNotify && event.xproperty.window == w &&
          event.xproperty.atom == reader_property_ && event.xproperty.state == PropertyNewValue) {
        chunk = event;
      }
    }
    if (!chunk) return std::nullopt;
    Atom part_type = None;
    int part_format = 8;
    auto part = read_property(reader_property_, &part_type, &part_format);
    if (!part) return std::nullopt;
    if (part->empty()) return reply;
    if (reply.type == None) {
      reply.type = part_type;
      reply.format = part_format;
    }
    reply.data += *part;
    if (reply.data.size() > max_bytes) {  // long enough: the rest is not wanted
      reply.cut = true;
      return reply;
    }
  }
}

std::optional<X11ClipboardHost::HeldOffer> X11ClipboardHost::held_offer(Selection selection) {
  auto held = call<std::optional<HeldOffer>>([this, selection]() -> std::optional<HeldOffer> {
    const Offer& offer = offers_[index_of(selection)];
    if (!offer.owned || XGetSelectionOwner(display_, selection_atom(selection)) != window_) {
      return std::nullopt;
    }
    return HeldOffer{offer.text, offer.content};
  });
  return held ? std::move(*held) : std::nullopt;
}

std::optional<std::string> X11ClipboardHost::read_text(Selection selection) {
  if (auto held = held_offer(selection)) {
    // As a request for text would find it: the text offered, or a text item of the content.
    if (held->text) return utf8_fit_utf16(*held->text, limits_.max_utf16_units);
    if (!held->content) return std::nullopt;
    for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"}) {
      for (const auto& item : held->content->items) {
        if (item.target != target || item.type != target || item.format != 8) continue;
        return utf8_fit_utf16(item.type == "STRING" ? from_latin1(item.data) : item.data,
                              limits_.max_utf16_units);
      }
    }
    return std::nullopt;
  }
  std::lock_guard lock(reader_mutex_);
  if (!open_reader()) return std::nullopt;
  const Atom sel =
      selection == Selection::Clipboard ? XInternAtom(reader_, "CLIPBOARD", False) : XA_PRIMARY;
  const Atom utf8 = XInternAtom(reader_, "UTF8_STRING", False);
  const Atom plain_utf8 = XInternAtom(reader_, "text/plain;charset=utf-8", False);
  const auto deadline = SteadyClock::now() + limits_.answer;
  const auto transfer_deadline = SteadyClock::now() + limits_.transfer;
  const std::size_t max_bytes = limits_.max_utf16_units * 3 + 4;
  // Only an answer typed as text is text: an owner holding an image may answer a text
  // request with the image's bytes.
  if (auto reply = convert(sel, utf8, deadline, transfer_deadline, max_bytes)) {
    if (reply->format == 8 && (reply->type == utf8 || reply->type == plain_utf8)) {
      return utf8_fit_utf16(reply->data, limits_.max_utf16_units);
    }
  }
  if (SteadyClock::now() < deadline) {
    if (auto reply = convert(sel, XA_STRING, deadline, transfer_deadline, max_bytes)) {
      if (reply->format == 8 && reply->type == XA_STRING) {
        return utf8_fit_utf16(from_latin1(reply->data), limits_.max_utf16_units);
      }
    }
  }
  return std::nullopt;
}

Result<SelectionContent> X11ClipboardHost::read_content(Selection selection) {
  if (auto held = held_offer(selection)) {
    if (held->content) return std::move(*held->content);
    SelectionContent content;
    if (held->text) {
      // The data targets a text offer answers (see write_target).
      content.items = {{"UTF8_STRING", "UTF8_STRING", 8, *held->text},
                       {"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, *held->text},
                       {"TEXT", "UTF8_STRING", 8, *held->text},
                       {"STRING", "STRING", 8, to_latin1(*held->text)}};
    }
    return content;
  }
  std::lock_guard lock(reader_mutex_);
  if (!open_reader()) return fail(AppError::inject("no X display"));
  const Atom sel =
      selection == Selection::Clipboard ? XInternAtom(reader_, "CLIPBOARD", False) : XA_PRIMARY;
  if (XGetSelectionOwner(reader_, sel) == None) return SelectionContent{};
  const auto deadline = SteadyClock::now() + limits_.content_time;
  const auto list =
      convert(sel, XInternAtom(reader_, "TARGETS", False), deadline, deadline, 64 * 1024);
  if (!list || list->type != XA_ATOM || list->format != 32 || list->cut) {
    return fail(AppError::inject("its owner lists no targets in time"));
  }
  std::vector<Atom> targets(list->data.size() / sizeof(long));
  for (std::size_t i = 0; i < targets.size(); ++i) {
    long value = 0;
    std::memcpy(&value, list->data.data() + i * sizeof(long), sizeof value);
    targets[i] = static_cast<Atom>(value);
  }
  std::vector<char*> names(targets.size(), nullptr);
  if (!targets.empty() &&
      !XGetAtomNames(reader_, targets.data(), static_cast<int>(targets.size()), names.data())) {
    return fail(AppError::inject("its targets have no names"));
  }
  std::vector<std::string> target_names;
  for (char* name : names) {
    target_names.emplace_back(name ? name : "");
    if (name) XFree(name);
  }

  // Requests rather than data: asking for them does something or tells about the owner.
  static const std::string kNotData[] = {
      "TARGETS", "MULTIPLE",         "TIMESTAMP",       "SAVE_TARGETS",
      "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY", "CLIPBOARD_MANAGER",
      ""};
  SelectionContent content;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const std::string& name = target_names[i];
    if (std::find(std::begin(kNotData), std::end(kNotData), name) != std::end(kNotData)) continue;
    if (std::any_of(content.items.begin(), content.items.end(),
                    [&](const SelectionContent::Item& item) { return item.target == name; })) {
      continue;
    }
    auto reply = convert(sel, targets[i], deadline, deadline, limits_.content_bytes - bytes);
    if (!reply) {
      if (SteadyClock::now() >= deadline) {
        return fail(AppError::inject(
            fmt::format("copying it took over {} ms", limits_.content_time.count())));
      }
      continue;  // refused: the owner offers it but cannot give it now
    }
    if (reply->cut) {
      return fail(
          AppError::inject(fmt::format("it holds over {} MiB", limits_.content_bytes >> 20)));
    }
    if (reply->type == None || reply->type == reader_incr_) continue;
    char* type = XGetAtomName(reader_, reply->type);
    if (!type) continue;
    bytes += reply->data.size();
    content.items.push_back({name, type, reply->format, std::move(reply->data)});
    XFree(type);
  }
  return content;
}

}  // namespace

std::shared_ptr<ClipboardHost> make_x11_clipboard_host(X11ClipboardLimits limits) {
  return std::make_shared<X11ClipboardHost>(limits);
}

namespace {

// Counts the selections that other programs took from the keeper.
class KeeperEvents final : public ClipboardEvents {
 public:
  void on_render(Selection) override {}
  void on_ownership_lost(Selection) override {
    std::lock_guard lock(mutex_);
    ++lost_;
    changed_.notify_all();
  }
  void on_timer() override {}
  void wait_for_losses(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return lost_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t lost_ = 0;
};

}  // namespace

int run_selection_keeper(int fd) {
  std::string input;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    input.append(buffer, static_cast<std::size_t>(n));
  }
  auto kept = decode_kept(input);
  if (!kept || kept->selections.empty()) return 1;
  input.clear();
  input.shrink_to_fit();
  KeeperEvents events;
  auto host = make_x11_clipboard_host();
  if (!host->start(&events, std::chrono::seconds(5))) return 1;
  std::size_t owned = 0;
  {
    auto query = x11::OwnDisplay::open("selection-keeper");
    if (!query) return 1;
    for (auto& [selection, content] : kept->selections) {
      const Atom atom = selection == Selection::Clipboard
                            ? XInternAtom(query->get(), "CLIPBOARD", False)
                            : XA_PRIMARY;
      if (XGetSelectionOwner(query->get(), atom) != kept->from_window) continue;
      if (host->own_content(selection, std::move(content))) ++owned;
    }
  }
  kept.reset();
  if (owned == 0) return 0;
  events.wait_for_losses(owned);
  host->stop();
  return 0;
}

}  // namespace sorv_lib::platform

/*
 * Lets the pages' web process load our module and tells it when to hand free memory back.
 * check_extension_folder vets the module folder; attach points WebKit at it only when it is usable
 * and listens for the module's reports. TrimSchedule decides when a trim is due, and PageMemory
 * keeps one GLib timer for that time and sends the trim message to every extension when it fires.
 * attach must run first: until it succeeds, take_state and pages_changed do nothing.
 */
#include "platform/linux/desktop/page_memory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ground/build_config.h"
#include "platform/linux/desktop/page_memory_messages.h"

namespace sorv_lib::platform {

namespace fs = std::filesystem;

namespace {

// Why an entry of the module folder is not safe to load code from; none when it is.
std::optional<std::string> unsafe(const fs::path& path, const struct stat& st, mode_t type,
                                  uid_t user) {
  // lstat results are compared by file type, so a symbolic link matches neither a folder nor a
  // plain file and is refused.
  if ((st.st_mode & S_IFMT) != type) {
    return fmt::format("{} is not a {}", path.string(), type == S_IFDIR ? "folder" : "plain file");
  }
  // Only the effective user or root may own the entry.
  if (st.st_uid != user && st.st_uid != 0) {
    return fmt::format("{} belongs to user {}", path.string(), st.st_uid);
  }
  // A group-write or other-write bit on the entry is enough to refuse it.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("{} may be written by others (mode {:o})", path.string(),
                       st.st_mode & 07777);
  }
  return std::nullopt;
}

}  // namespace

ExtensionFolderCheck check_extension_folder(const fs::path& folder, const std::string& module,
                                            uid_t user) {
  using enum ExtensionFolderState;
  struct stat st {};
  // lstat does not follow links, so a folder reached through a symbolic link is refused.
  if (::lstat(folder.c_str(), &st) != 0) {
    // A missing folder is Missing, which attach logs at info; any other failure is Unsafe.
    if (errno == ENOENT) return {Missing, fmt::format("there is no {}", folder.string())};
    return {Unsafe, fmt::format("{}: {}", folder.string(), std::strerror(errno))};
  }
  if (auto why = unsafe(folder, st, S_IFDIR, user)) return {Unsafe, *why};
  bool found = false;
  std::error_code ec;
  // Every entry must pass the check, not only the module, so one stray entry makes the whole
  // folder unsafe. An iteration error ends the loop and is reported below.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (::lstat(path.c_str(), &st) != 0) {
      return {Unsafe, fmt::format("{}: {}", path.string(), std::strerror(errno))};
    }
    if (auto why = unsafe(path, st, S_IFREG, user)) return {Unsafe, *why};
    if (path.filename() == module) found = true;
  }
  if (ec) return {Unsafe, fmt::format("{}: {}", folder.string(), ec.message())};
  if (!found) return {Missing, fmt::format("there is no {}", (folder / module).string())};
  return {Usable, {}};
}

void TrimSchedule::take_state(std::string_view state, MonoTime now) {
  // Any state other than "idle" counts as a running take.
  take_running_ = state != "idle";
  if (take_running_) {
    due_.reset();
  } else {
    // When idle, the trim is due quiet_ from now; each later change pushes it back again.
    due_ = now + quiet_;
  }
}

void TrimSchedule::pages_changed(MonoTime now) {
  // While a take runs, page changes schedule nothing.
  if (!take_running_) due_ = now + quiet_;
}

bool TrimSchedule::fire(MonoTime now) {
  // Returns true at most once per due time, since the due time is cleared.
  if (!due_ || now < *due_) return false;
  due_.reset();
  return true;
}

PageMemory::~PageMemory() {
  if (timer_) g_source_remove(timer_);
  // Disconnects the handler so that a report arriving later cannot reach this freed object.
  if (context_)
    g_signal_handlers_disconnect_by_func(context_, (gpointer)&PageMemory::on_report, this);
}

void PageMemory::attach(WebKitWebContext* context, const std::optional<fs::path>& named) {
  std::error_code ec;
  // Without a named folder, the folder sits next to the executable, which is resolved through
  // /proc/self/exe.
  const fs::path folder =
      named ? *named
            : fs::read_symlink("/proc/self/exe", ec).parent_path() / build::kWebExtensionsFolder;
  const ExtensionFolderCheck check =
      ec ? ExtensionFolderCheck{ExtensionFolderState::Missing, "the executable is unknown"}
         : check_extension_folder(folder, build::kPageMemoryModule, ::geteuid());
  switch (check.state) {
    case ExtensionFolderState::Usable:
      webkit_web_context_set_web_extensions_directory(context, folder.c_str());
      // The handler is connected only when the folder is usable; otherwise context_ stays null.
      g_signal_connect(context, "user-message-received", G_CALLBACK(&PageMemory::on_report), this);
      context_ = context;
      return;
    case ExtensionFolderState::Missing:
      spdlog::info(
          "the pages' process runs without our module: {}; its free memory is not "
          "handed back and its console is not logged",
          check.reason);
      return;
    case ExtensionFolderState::Unsafe:
      spdlog::warn(
          "the pages' process runs without our module: {}; its free memory is not "
          "handed back and its console is not logged",
          check.reason);
      return;
  }
}

void PageMemory::take_state(std::string_view state) {
  if (!context_) return;
  schedule_.take_state(state, std::chrono::steady_clock::now());
  reschedule();
}

void PageMemory::pages_changed() {
  if (!context_) return;
  schedule_.pages_changed(std::chrono::steady_clock::now());
  reschedule();
}

// One timer at most, for the time the trim is due: nothing runs while nothing changes.
void PageMemory::reschedule() {
  if (timer_) {
    g_source_remove(timer_);
    timer_ = 0;
  }
  const auto due = schedule_.due();
  if (!due) return;
  // Rounded up so the timer never fires before the due time. A due time already past gives a
  // negative wait, which is clamped to 0 ms.
  const auto wait =
      std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
  timer_ = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(wait.count(), 0)),
                         &PageMemory::on_quiet, this);
}

gboolean PageMemory::on_quiet(gpointer data) {
  auto* self = static_cast<PageMemory*>(data);
  // Cleared first because returning G_SOURCE_REMOVE ends this source, and reschedule must not
  // remove it again.
  self->timer_ = 0;
  if (self->schedule_.fire(std::chrono::steady_clock::now())) {
    // Floating until the call takes it.
    webkit_web_context_send_message_to_all_extensions(
        self->context_, webkit_user_message_new(kTrimHeapMessage, nullptr));
  } else {
    self->reschedule();
  }
  return G_SOURCE_REMOVE;
}

gboolean PageMemory::on_report(WebKitWebContext*, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  // Returns FALSE for any other message, which leaves it to other handlers.
  if (!name || std::string_view(name) != kHeapTrimmedMessage) return FALSE;
  GVariant* figures = webkit_user_message_get_parameters(message);
  // Malformed figures are still consumed, but not logged.
  if (!figures || !g_variant_is_of_type(figures, G_VARIANT_TYPE("(xxx)"))) return TRUE;
  gint64 before = 0;
  gint64 after = 0;
  gint64 took_us = 0;
  g_variant_get(figures, "(xxx)", &before, &after, &took_us);
  // The time arrives in microseconds; for example, 2500 µs is logged as 2.5 ms.
  spdlog::debug("the pages' process trimmed its heap: resident {} kB, {} kB before, in {:.1f} ms",
                after, before, took_us / 1000.0);
  return TRUE;
}

}  // namespace sorv_lib::platform

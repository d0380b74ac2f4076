/*
 * Builds the process's Delivery and routes its Injector calls to the free delivery functions with
 * the services it holds. The constructor makes the clipboard owner bound to this object, and both
 * stop() and the destructor stop the clipboard host so the owner gets no more events.
 */
#include "desktop/delivery.h"

#include <thread>

#include "desktop/clipboard_owner.h"
#include "desktop/injection.h"

namespace sorv_lib::desktop {

void sleep_for(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

void spawn_thread(std::function<void()> job) {
  std::thread(std::move(job)).detach();
}

// Empty sleep and spawn services get the standard ones, so later code calls them without checks.
// The constructor is private, so the shared_ptr is built with new instead of make_shared.
std::shared_ptr<Delivery> Delivery::create(DeliveryServices services) {
  if (!services.sleep) services.sleep = sleep_for;
  if (!services.spawn) services.spawn = spawn_thread;
  return std::shared_ptr<Delivery>(new Delivery(std::move(services)));
}

Delivery::Delivery(DeliveryServices services)
    : services_(std::move(services)), owner_(std::make_unique<ClipboardOwner>(*this)) {}

Delivery::~Delivery() {
  // No owner event may arrive once the owner is gone.
  if (services_.clipboard) services_.clipboard->stop();
}

void Delivery::stop() {
  // The watched paste is finished before the host stops, because putting back the earlier
  // selection needs the host still running.
  if (owner_) owner_->finish_at_exit();
  if (services_.clipboard) services_.clipboard->stop();
}

Result<void> Delivery::inject_text(std::string_view text, bool keep_clipboard,
                                   bool terminal_at_release) {
  return desktop::inject_text(*this, text, keep_clipboard, terminal_at_release);
}

AppContext Delivery::capture_app_context() {
  return desktop::capture_app_context(*services_.windows, *services_.accessibility);
}

TargetReading Delivery::read_target() {
  return desktop::read_target(*services_.windows, *services_.accessibility);
}

void Delivery::refresh_target(TargetReading& reading) {
  desktop::refresh_target(reading, *services_.windows, *services_.accessibility);
}

void send_telemetry(Delivery& d, const std::string& name, nlohmann::ordered_json properties) {
  d.services().host->telemetry(name, std::move(properties));
}

// The monotonic clock of the services, which tests can replace with a fake.
platform::MonoTime now(Delivery& d) {
  return d.services().clock->now_monotonic();
}

}  // namespace sorv_lib::desktop

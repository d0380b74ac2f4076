// The meeting commands: start, stop and cancel a recording, what the meetings view asks when
// it opens (the running meeting, the output device), and the list, delete and export of past
// meetings.
#include "commands/meeting_commands.h"

#include "auth/session.h"
#include "commands/bodies.h"
#include "meeting/export.h"
#include "meeting/stop.h"
#include "net/telemetry.h"
#include "settings/caps.h"

namespace sorv_lib::commands {

// Built afresh by each meeting command. Every callback that reads the context holds only a weak
// pointer, so a meeting task keeping the env does not keep the context alive. Once the context is
// gone, those callbacks answer none or false, or do nothing.
meeting::MeetingEnv meeting_env(const std::shared_ptr<CommandContext>& state) {
  std::weak_ptr<CommandContext> weak = state;
  meeting::MeetingEnv env;
  env.backend.runtime = state->runtime;
  // The token comes from the global `auth()` lifecycle, not from this context; with no lifecycle
  // the call fails with "not signed in".
  env.backend.fresh_token = []() -> asio::awaitable<Result<std::string>> {
    auto lifecycle = auth();
    if (!lifecycle) co_return fail(AppError::other("not signed in"));
    co_return co_await lifecycle->fresh_access_token();
  };
  // The server URL is read from the settings on each call, so a server change made during a
  // meeting takes effect on the next request.
  env.backend.proxy_url = [weak]() -> std::optional<std::string> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    return backend_url(settings_snapshot(*s->settings));
  };
  env.backend.now_unix = [] { return now_unix(); };
  env.slot = state->meeting;
  env.clock = state->platform.clock;
  env.files = state->platform.files;
  env.meetings_dir = state->data_dir / "meetings";
  env.capture.app = state->app;
  env.capture.capture = state->platform.audio;
  // Meeting telemetry is fire-and-forget: the completion callback ignores whether the send
  // succeeded.
  env.capture.telemetry = [](const std::string& name, nlohmann::ordered_json properties) {
    telemetry_capture(name, std::move(properties), [](bool) {});
  };
  // The microphone is read at call time, so the choice in the settings when capture begins is what
  // counts.
  env.mic_id = [weak]() -> std::optional<std::string> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    return settings_snapshot(*s->settings).mic_id;
  };
  // With no history store in the context there is no account, the same as a destroyed context.
  env.account = [weak]() -> std::optional<std::string> {
    auto s = weak.lock();
    if (!s || !s->store) return std::nullopt;
    return s->store->read_user_key();
  };
  // Captures the system handle itself rather than the context, so this callback does not depend on
  // the context still existing. A missing handle counts as not packaged.
  env.lane_features = [system = state->platform.system] {
    // Never packaged on this platform: the lane is "windows-direct" unless a package says so.
    const bool packaged = system && system->package_full_name().has_value();
    return lane_features(build_lane(packaged));
  };
  // Reports no capture once the context is gone, so meeting code never sees a take from a
  // destroyed context.
  env.take.capturing = [weak] {
    auto s = weak.lock();
    return s && s->recording.get();
  };
  env.take.busy_since = [weak]() -> std::optional<meeting::MonoTime> {
    auto s = weak.lock();
    if (!s) return std::nullopt;
    return s->take_started.get();
  };
  // Once the context is gone, setting the busy time does nothing.
  env.take.set_busy_since = [weak](std::optional<meeting::MonoTime> at) {
    if (auto s = weak.lock()) s->take_started.set(at);
  };
  env.pending = state->meeting_retry;
  return env;
}

asio::awaitable<CommandAnswer> command_start_meeting(const CommandCall& call) {
  auto args = call.args();
  auto kind = args.required<std::string>("kind");
  if (!kind) co_return answer_error(kind.error());
  // A malformed `participantConsent` fails the call before the meeting starts; `kind` is only
  // checked to be a string here.
  auto consent = args.optional<bool>("participantConsent");
  if (!consent) co_return answer_error(consent.error());
  co_return answer_void(
      co_await meeting::start_meeting(meeting_env(call.state), std::move(*kind), *consent));
}

asio::awaitable<CommandAnswer> command_stop_meeting(const CommandCall& call) {
  auto stopped = co_await meeting::stop_meeting(meeting_env(call.state));
  // A stopped meeting is answered in the same encoding the list command uses for each entry.
  co_return answer_result(stopped, meeting::serialize_meeting);
}

asio::awaitable<CommandAnswer> command_cancel_meeting(const CommandCall& call) {
  co_return answer_void(co_await meeting::cancel_meeting(meeting_env(call.state)));
}

CommandAnswer command_meeting_state(const CommandCall& call) {
  // The running meeting's state is measured against the monotonic clock, not wall time.
  return answer_value(meeting::meeting_state_json(*call.state->meeting,
                                                  call.state->platform.clock->now_monotonic()));
}

CommandAnswer command_output_kind(const CommandCall& call) {
  return answer_value(
      meeting::output_kind_name(meeting::default_output_kind(call.state->platform.audio.get())));
}

asio::awaitable<CommandAnswer> command_list_meetings(const CommandCall& call) {
  auto args = call.args();
  // Unlike the history list, limit and offset are passed to the backend unclamped, absent values
  // included.
  auto limit = args.optional<std::int64_t>("limit");
  if (!limit) co_return answer_error(limit.error());
  auto offset = args.optional<std::int64_t>("offset");
  if (!offset) co_return answer_error(offset.error());
  const auto env = meeting_env(call.state);
  auto meetings = co_await meeting::list_meetings(env.backend, *limit, *offset);
  co_return answer_result(meetings, [](const std::vector<meeting::Meeting>& list) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& m : list) out.push_back(meeting::serialize_meeting(m));
    return out;
  });
}

asio::awaitable<CommandAnswer> command_delete_meeting(const CommandCall& call) {
  auto id = call.args().required<std::int64_t>("id");
  if (!id) co_return answer_error(id.error());
  co_return answer_void(co_await meeting::delete_meeting(meeting_env(call.state), *id));
}

asio::awaitable<CommandAnswer> command_export_meeting(const CommandCall& call) {
  auto args = call.args();
  auto id = args.required<std::int64_t>("id");
  if (!id) co_return answer_error(id.error());
  auto format = args.required<std::string>("format");
  if (!format) co_return answer_error(format.error());
  const auto env = meeting_env(call.state);
  meeting::ExportEnv exports;
  exports.clock = call.state->platform.clock;
  exports.files = call.state->platform.files;
  exports.data_dir = call.state->data_dir;
  // An unset language callback falls back to "en".
  exports.ui_language = [ui = call.state->ui_language] { return ui ? ui() : std::string("en"); };
  auto path = co_await meeting::export_meeting(env.backend, exports, *id, std::move(*format));
  // Answers the path of the exported file as a JSON string.
  co_return answer_result(path, [](const std::string& p) { return nlohmann::ordered_json(p); });
}

}  // namespace sorv_lib::commands

/*
 * Writes and reads the pending record of a meeting folder, and runs the background pass that
 * uploads what such folders still hold. A pass lists the folders that have a record: real
 * directories only, never links, sorted by name. It skips the meeting the slot is recording and
 * any meeting recorded under another account. It uploads the segment files, and only when none is
 * left does it ask the backend to finish the meeting, removing the folder once that succeeds or is
 * refused for good. PendingRetry lets one pass run at a time: a request made during a pass sets
 * again_, so the running coroutine loops once more instead of a second one starting.
 */
#include "meeting/pending.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ground/untrusted_json.h"
#include "meeting/segments.h"
#include "platform/app_handle.h"

namespace sorv_lib::meeting {

namespace fs = std::filesystem;

Result<void> write_pending_record(platform::FileSystem& files, const fs::path& dir,
                                  const PendingRecord& record) {
  nlohmann::ordered_json j;
  j["id"] = record.id;
  j["kind"] = record.kind;
  j["stopped_at"] = record.stopped_at;
  j["audio_failed"] = record.audio_failed;
  // The key is left out when there is no account, so reading the record back gives none rather
  // than an empty string.
  if (record.account) j["account"] = *record.account;
  return files.write_file_atomic(dir / kPendingFile,
                                 j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<PendingRecord> read_pending_record(platform::FileSystem& files, const fs::path& dir) {
  const fs::path path = dir / kPendingFile;
  if (!files.exists(path)) return std::nullopt;
  auto text = files.read_file(path);
  if (!text) return std::nullopt;
  auto j = parse_untrusted_json(*text);
  if (!j || !j->is_object()) return std::nullopt;
  PendingRecord r;
  auto id = j->find("id");
  // Only the id is required. A missing or wrongly typed field keeps its default, so a record with
  // "stopped_at": "x" reads with stopped_at 0.
  if (id == j->end() || !id->is_number_integer()) return std::nullopt;
  r.id = id->get<std::int64_t>();
  if (auto kind = j->find("kind"); kind != j->end() && kind->is_string()) r.kind = *kind;
  if (auto at = j->find("stopped_at"); at != j->end() && at->is_number_integer()) {
    r.stopped_at = at->get<std::int64_t>();
  }
  if (auto failed = j->find("audio_failed"); failed != j->end() && failed->is_boolean()) {
    r.audio_failed = failed->get<bool>();
  }
  if (auto account = j->find("account"); account != j->end() && account->is_string()) {
    r.account = account->get<std::string>();
  }
  return r;
}

namespace {

// The pending folders, in name order.
std::vector<fs::path> pending_folders(const MeetingEnv& env) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(env.meetings_dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while advancing ends the listing with the folders gathered so far.
    if (ec) break;
    std::error_code kind_ec;
    // is_directory follows links, so the is_symlink test is what keeps links to directories out.
    if (!it->is_directory(kind_ec) || it->is_symlink(kind_ec)) continue;
    if (env.files->exists(it->path() / kPendingFile)) out.push_back(it->path());
  }
  // The sort compares names as paths, so the folder "10" comes before "9".
  std::sort(out.begin(), out.end());
  return out;
}

// Finishes the meeting on what arrived; true when its folder can go (finished, or refused
// for good by the backend). A finished meeting is announced to the pages: the stop that left
// it pending told them it was not saved.
asio::awaitable<bool> finish_pending(const MeetingEnv& env, const PendingRecord& record) {
  std::string path = fmt::format("/meetings/{}/finish", record.id);
  auto answer = co_await meeting_call(env.backend, "POST", std::move(path), kFinishTimeout);
  // No answer at all (a transport failure) keeps the folder for a later pass.
  if (!answer) co_return false;
  auto body = meeting_error_text(*answer, "Could not finish the meeting");
  if (body) {
    spdlog::info("meeting {}: pending audio uploaded, meeting finished{}", record.id,
                 record.audio_failed ? " with audio missing" : "");
    if (env.capture.app) env.capture.app->emit_all("sorv:meeting-finished", record.id);
    co_return true;
  }
  if (is_refusal(answer->status)) {
    spdlog::warn("meeting {}: the backend refused to finish it, its pending folder goes: {}",
                 record.id, fmt_app_error(body.error()));
    co_return true;
  }
  spdlog::warn("meeting {}: finish failed, kept pending: {}", record.id,
               fmt_app_error(body.error()));
  co_return false;
}

}  // namespace

asio::awaitable<void> retry_pending_meetings(MeetingEnv env) {
  const auto recording =
      env.slot->read([](const std::optional<RunningMeeting>& m) -> std::optional<std::int64_t> {
        if (!m) return std::nullopt;
        return m->id;
      });
  for (const auto& dir : pending_folders(env)) {
    auto record = read_pending_record(*env.files, dir);
    // The recording id is read once, before the loop. An empty optional never equals an id, so
    // with nothing recording no folder is skipped here.
    if (!record || record->id == recording) continue;
    // Never sent under another account's session (whose backend would refuse it for good,
    // and the refused audio be dropped).
    if (record->account && (!env.account || env.account() != record->account)) continue;
    if (!co_await retry_segment_files(env, record->id, dir)) continue;
    auto left = has_segment_files(dir);
    // The folder stays when the listing fails (none) or when segment files remain.
    if (!left || *left) continue;
    if (!co_await finish_pending(env, *record)) continue;
    std::error_code ec;
    // A removal error is ignored: pending.json stays, so the next pass tries the finish again.
    fs::remove_all(dir, ec);
  }
}

void PendingRetry::request(const MeetingEnv& env) {
  {
    std::lock_guard lock(mutex_);
    // The flag is tested and set under the lock, and the coroutine is spawned after the lock is
    // released.
    if (running_) {
      again_ = true;
      return;
    }
    running_ = true;
  }
  env.backend.runtime->co_spawn(run(env));
}

asio::awaitable<void> PendingRetry::run(MeetingEnv env) {
  // The environment holds this guard (env.pending), so it outlives the pass.
  for (;;) {
    co_await retry_pending_meetings(env);
    // again_ is read under the same lock that request takes, so a request made after the pass ends
    // either sees running_ and sets again_, or finds running_ false and spawns a new pass.
    std::lock_guard lock(mutex_);
    if (again_) {
      again_ = false;
      continue;
    }
    running_ = false;
    // Wakes any wait_idle caller.
    idle_.notify_all();
    co_return;
  }
}

bool PendingRetry::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate form rechecks running_ after each wakeup and returns false if the timeout passes
  // while a pass still runs.
  return idle_.wait_for(lock, timeout, [&] { return !running_; });
}

void spawn_pending_retry(const MeetingEnv& env) {
  if (env.pending) env.pending->request(env);
}

}  // namespace sorv_lib::meeting

/*
 * Keeps the install record: reads the old one, keeps its id unless missing or made by the
 * fallback, notes the version it came from, and rewrites it. The result is then published under
 * one mutex for the getters. load_install_record must run before the getters return anything.
 */
#include "settings/install.h"

#include <openssl/rand.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "ground/build_config.h"
#include "ground/text.h"
#include "ground/untrusted_json.h"
#include "platform/file_system.h"

namespace sorv_lib {

namespace {

// Fallback ids start with this prefix, so the next refresh can spot and replace them.
constexpr std::string_view kFallbackPrefix = "00000000-0000-4000-8000-";

struct Published {
  std::mutex mutex;
  bool set = false;
  std::optional<std::string> install_id;
  std::optional<std::string> updated_from;
};
Published& published() {
  static Published p;
  return p;
}

std::string fallback_id() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Keeps the low 48 bits as 12 hex digits: 0x1234567890ABCDEF ns gives "567890abcdef"; a clock
  // before the epoch gives all zeros.
  uint64_t low = ns < 0 ? 0 : static_cast<uint64_t>(ns) & 0xFFFF'FFFF'FFFFULL;
  return fmt::format("{}{:012x}", kFallbackPrefix, low);
}

}  // namespace

std::string new_install_id(bool random_ok) {
  unsigned char b[16];
  // RAND_bytes returns 1 only on success; any other result takes the fallback.
  if (!random_ok || RAND_bytes(b, sizeof b) != 1) return fallback_id();
  return uuid_v4_text(b);
}

void write_install_record(const std::filesystem::path& path, const std::string& install_id) {
  nlohmann::ordered_json record;
  record["install_id"] = install_id;
  record["last_version"] = build::kVersion;
  (void)platform::make_local_file_system()->write_file_atomic(path, record.dump(2));
}

InstallInfo refresh_install_record(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "install.json";
  nlohmann::json previous;  // null: no usable record
  platform::FileRead read = platform::read_regular_file(path);
  if (read.ok()) {
    if (auto parsed = parse_untrusted_json(read.bytes)) {
      previous = std::move(*parsed);
    } else {
      spdlog::warn("install record {} is unusable ({}); making a new one", path.string(),
                   parsed.error().text());
    }
  } else if (read.error != ENOENT) {
    spdlog::warn("install record {} is unusable ({}); making a new one", path.string(),
                 read.error_text());
  }
  InstallInfo info;
  std::optional<std::string> previous_version;
  if (previous.is_object()) {
    auto id = previous.find("install_id");
    if (id != previous.end() && id->is_string()) {
      auto text = id->get<std::string>();
      if (!text.empty() && !text.starts_with(kFallbackPrefix)) info.install_id = text;
    }
    auto version = previous.find("last_version");
    if (version != previous.end() && version->is_string()) {
      previous_version = version->get<std::string>();
    }
  }
  if (info.install_id.empty()) info.install_id = new_install_id();
  // Record "1.2.0" and build "1.3.0" give "1.2.0"; the same version, or no recorded version, gives
  // none.
  if (previous_version != std::optional<std::string>(build::kVersion)) {
    info.updated_from = previous_version;
  }
  // Rewritten on every start even when nothing changed; a failed write only loses the record.
  write_install_record(path, info.install_id);
  return info;
}

void load_install_record(const std::filesystem::path& data_dir) {
  auto info = refresh_install_record(data_dir);
  auto& p = published();
  std::lock_guard lock(p.mutex);
  p.set = true;
  p.install_id = info.install_id;
  p.updated_from = info.updated_from;
}

std::optional<std::string> INSTALL_ID() {
  auto& p = published();
  std::lock_guard lock(p.mutex);
  return p.install_id;
}

std::optional<std::string> UPDATED_FROM() {
  auto& p = published();
  std::lock_guard lock(p.mutex);
  return p.updated_from;
}

}  // namespace sorv_lib

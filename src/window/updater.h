// The self-update service of a Linux install, behind the pages' "plugin:updater|..." calls.
//
// Only an install that updates itself may use it: the build's self-update switch is on and the
// running executable's real path is a regular file owned by the user, in a folder the user may
// write. Any other install (a distribution package, a system folder) is managed by the system:
// `check` then fails with "updater not found for this install: {path} is managed by the system",
// which the pages read as a store-managed install.
//
// The manifest: GET of the configured endpoint with {{target}} "linux", {{arch}} "x86_64" and
// {{current_version}} filled in. 204 means no update; 200 carries a JSON object
//   {"version": "1.48.0", "notes": "...", "pub_date": "2026-03-01T00:00:00Z",
//    "url": "https://.../sorvanel-1.48.0", "signature": "<Base64 of the minisign signature file>"}
// and names an update when "version" is a semantic version greater than the running one. The
// payload is the new executable itself. It is downloaded over https (http only to this
// machine, for tests; a redirect may only lead to https), at most `max_payload` bytes,
// verified against the configured minisign key and staged beside the executable; installing
// makes it executable (0755), syncs it and renames it over the running executable. The caller
// then restarts into that path.
//
// Release signing: the minisign signature's trusted comment (covered by the global signature,
// so nobody can change it without the key) names what was signed, as space- or tab-separated
// name:value fields:
//   version:1.48.0 file:sorvanel-linux-x86_64
// `version` is the release's version exactly as the manifest gives it and `file` the release
// file of this platform (`kReleaseFile`); other fields are ignored, and each of the two must
// appear once. A download whose verified comment names another version or file, or a version
// that is not newer than the running one, is refused: a valid signature of an older build
// cannot be passed off as the new one. Sign with
//   minisign -S -s KEY -m sorvanel-linux-x86_64 -t "version:1.48.0 file:sorvanel-linux-x86_64"
//
// Thread-safe; every call blocks on the network or the disk, so callers run it off the loop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ground/error.h"
#include "net/http.h"

namespace sorv_lib::window {

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

// What `check` tells the page.
struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::string date;
};

// The file-system facts the install decision needs (a seam: tests run as root).
struct InstallProbe {
  struct FileFacts {
    bool regular = false;
    uid_t owner = 0;
  };
  std::function<std::optional<FileFacts>(const std::filesystem::path&)> stat_file;
  std::function<bool(const std::filesystem::path&)> folder_writable;
  uid_t user = 0;
};
// lstat of the path and access(W_OK) of its folder, for the effective user.
InstallProbe real_install_probe();

struct UpdaterSettings {
  std::string endpoint;  // with the {{target}}, {{arch}} and {{current_version}} placeholders
  std::string pubkey;    // Base64 of the minisign public key file
  std::string current_version;
  bool self_update_enabled = false;
  std::filesystem::path exe;  // the running executable's real path
  std::size_t max_payload = 256u * 1024 * 1024;
  std::chrono::milliseconds download_timeout{std::chrono::minutes(10)};
};

// The release file of this platform, as a signature's trusted comment names it.
inline constexpr std::string_view kReleaseFile = "sorvanel-linux-x86_64";

struct SignedRelease {
  std::string version;
  std::string file;
};
// The version and file named by a trusted comment; an error when either is missing or named
// twice.
Result<SignedRelease> parse_release_comment(std::string_view trusted_comment);

Result<UpdateManifest> parse_update_manifest(std::string_view body);
// Semantic versions (major.minor.patch, optional pre-release); false when either does not parse.
bool version_newer(std::string_view candidate, std::string_view current);
// Whether this install may replace its own executable.
bool self_managed_install(const UpdaterSettings& settings, const InstallProbe& probe);

class UpdateService {
 public:
  UpdateService(UpdaterSettings settings, HttpClient client, InstallProbe probe);

  // The newest update, none when up to date. A system-managed install fails.
  Result<std::optional<UpdateInfo>> check(std::chrono::milliseconds timeout);
  // Downloads, verifies and stages the update the last check found.
  Result<void> download();
  // Replaces the executable with the staged update.
  Result<void> install();
  Result<void> download_and_install();
  const std::filesystem::path& exe() const { return settings_.exe; }

 private:
  std::filesystem::path staged_path() const;

  UpdaterSettings settings_;
  HttpClient client_;
  InstallProbe probe_;
  std::mutex mutex_;  // guards the two below and serialises the calls
  std::optional<UpdateManifest> found_;
  bool staged_ = false;
};

}  // namespace sorv_lib::window

/*
 * Finds, fetches, verifies and installs a newer build of the running executable. `check` fills in
 * the endpoint's placeholders, fetches and parses the manifest, and keeps it in `found_` when its
 * version is newer. `download` fetches the payload that `found_` names, verifies its minisign
 * signature and the version and file in the signed comment, then writes it beside the executable
 * and sets `staged_`. `install` marks the staged file executable and renames it over the
 * executable. Each call takes `mutex_` and reads or resets `found_` and `staged_`, so the calls
 * must run in the order check, download, install.
 */
#include "window/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/url_rules.h"
#include "window/minisign.h"

namespace sorv_lib::window {

namespace fs = std::filesystem;

namespace {

// The three numeric parts, plus the pre-release text without its leading '-'. Build metadata is
// never stored.
struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::string pre;
};

// Drops one leading 'v' and everything from '+', takes the text after the first '-' as the
// pre-release, then reads exactly three dot-separated decimal numbers. For example,
// "v1.48.0-rc.1+abc" gives 1, 48, 0 and the pre-release "rc.1", while "1.2.3-" fails because its
// pre-release is empty.
std::optional<SemVer> parse_semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  SemVer v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  unsigned long long* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    std::string_view piece = i < 2 ? text.substr(0, dot) : text;
    // A missing number or a missing dot after major or minor fails, so "1..3" and "1.2" do not
    // parse.
    if (piece.empty() || (i < 2 && dot == std::string_view::npos)) return std::nullopt;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), *parts[i]);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return v;
}

// Pre-release order: identifiers compared one by one, numbers numerically and below texts.
int compare_pre(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release ranks above its pre-releases
  if (b.empty()) return -1;
  // Keeps empty identifiers: "a..b" splits into "a", "", "b".
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
      auto dot = s.find('.', start);
      out.push_back(s.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return out;
  };
  auto pa = split(a), pb = split(b);
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    const bool na = !pa[i].empty() && pa[i].find_first_not_of("0123456789") == std::string::npos;
    const bool nb = !pb[i].empty() && pb[i].find_first_not_of("0123456789") == std::string::npos;
    if (na && nb) {
      // When two numeric identifiers have different lengths, the shorter one ranks lower, so "9" <
      // "10". Without leading zeros this gives numeric order.
      if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size() ? -1 : 1;
      if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
    } else if (na != nb) {
      return na ? -1 : 1;
    } else if (pa[i] != pb[i]) {
      return pa[i] < pb[i] ? -1 : 1;
    }
  }
  // When every shared identifier is equal, the longer list ranks higher, so "rc" < "rc.1".
  return pa.size() == pb.size() ? 0 : (pa.size() < pb.size() ? -1 : 1);
}

// Replaces every occurrence of `key`. The next search starts just past the inserted value, so a
// value that itself contains `key` is not expanded again.
std::string fill(std::string text, std::string_view key, std::string_view value) {
  for (size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
  return text;
}

// Reads errno, so it must run straight after the failing call. The error paths below build it
// before close and unlink can change errno.
AppError io_error(std::string_view what, const fs::path& path) {
  return AppError::other(fmt::format("{} {}: {}", what, path.string(), std::strerror(errno)));
}

// Writes the bytes to a new file (0700) and syncs it.
Result<void> write_synced(const fs::path& path, std::string_view bytes) {
  ::unlink(path.c_str());
  // O_EXCL fails if anything reappeared at the path after the unlink, and O_NOFOLLOW refuses a
  // symlink there.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (fd < 0) return fail(io_error("cannot create", path));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as a failure, so the loop cannot spin forever. The partial file is
    // removed.
    if (n <= 0) {
      auto e = io_error("cannot write", path);
      ::close(fd);
      ::unlink(path.c_str());
      return fail(e);
    }
    done += static_cast<size_t>(n);
  }
  // Puts the bytes on disk before `install` renames the file over the executable.
  if (::fsync(fd) != 0) {
    auto e = io_error("cannot sync", path);
    ::close(fd);
    ::unlink(path.c_str());
    return fail(e);
  }
  ::close(fd);
  return {};
}

// Syncs the folder so a rename inside it is recorded on disk. Errors are ignored, and a folder
// that cannot be opened is skipped.
void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

// Compares major, minor and patch as numbers, then the pre-release. For example, "1.48.0" against
// "1.48.0-rc.2" gives compare_pre("", "rc.2") = 1, so it is newer. Build metadata plays no part:
// "1.0.0+b" is not newer than "1.0.0+a".
bool version_newer(std::string_view candidate, std::string_view current) {
  auto a = parse_semver(candidate), b = parse_semver(current);
  if (!a || !b) return false;
  if (a->major != b->major) return a->major > b->major;
  if (a->minor != b->minor) return a->minor > b->minor;
  if (a->patch != b->patch) return a->patch > b->patch;
  return compare_pre(a->pre, b->pre) > 0;
}

// Reads fields separated by spaces or tabs, and keeps the text after the first ':' of the
// "version:" and "file:" fields. Other fields, and the empty ones left by repeated separators, are
// skipped. A field named twice fails even when both values agree, and an empty value such as
// "version:" is accepted here.
Result<SignedRelease> parse_release_comment(std::string_view trusted_comment) {
  std::optional<std::string> version, file;
  size_t at = 0;
  while (at < trusted_comment.size()) {
    // With no separator left, `end` becomes the comment's length, and `at` then moves past the
    // end, which ends the loop.
    const size_t end = std::min(trusted_comment.find_first_of(" \t", at), trusted_comment.size());
    const std::string_view field = trusted_comment.substr(at, end - at);
    at = end + 1;
    std::optional<std::string>* slot = nullptr;
    if (field.starts_with("version:")) slot = &version;
    if (field.starts_with("file:")) slot = &file;
    if (!slot) continue;
    if (*slot) {
      return fail(AppError::other("update signature's trusted comment names a field twice"));
    }
    *slot = std::string(field.substr(field.find(':') + 1));
  }
  if (!version || !file) {
    return fail(AppError::other(
        "update signature's trusted comment does not name the release's version and file"));
  }
  return SignedRelease{std::move(*version), std::move(*file)};
}

// Parses without exceptions: a malformed body or a value that is not an object comes back
// discarded or non-object. A key whose value is not a string counts as missing. "version" must
// also parse as a semantic version, while "notes" stays optional and "pub_date" falls back to an
// empty string.
Result<UpdateManifest> parse_update_manifest(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return fail(AppError::other("release json is not valid: not a JSON object"));
  }
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  UpdateManifest m;
  auto version = text("version"), url = text("url"), signature = text("signature");
  if (!version || !parse_semver(*version)) {
    return fail(AppError::other("release json is not valid: \"version\" is not a version"));
  }
  if (!url || !signature) {
    return fail(
        AppError::other("release json is not valid: \"url\" and \"signature\" are required"));
  }
  m.version = *version;
  m.url = *url;
  m.signature = *signature;
  m.notes = text("notes");
  m.pub_date = text("pub_date").value_or("");
  return m;
}

InstallProbe real_install_probe() {
  InstallProbe p;
  p.stat_file = [](const fs::path& path) -> std::optional<InstallProbe::FileFacts> {
    struct stat st {};
    // lstat does not follow links, so an executable path that is a symlink is not a regular file
    // and is treated as system-managed.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return InstallProbe::FileFacts{S_ISREG(st.st_mode), st.st_uid};
  };
  p.folder_writable = [](const fs::path& folder) { return ::access(folder.c_str(), W_OK) == 0; };
  p.user = ::geteuid();
  return p;
}

// True only when self-update is switched on, an executable path is set, and that path is a regular
// file owned by the probe's user in a folder that user may write.
bool self_managed_install(const UpdaterSettings& settings, const InstallProbe& probe) {
  if (!settings.self_update_enabled || settings.exe.empty()) return false;
  auto facts = probe.stat_file(settings.exe);
  return facts && facts->regular && facts->owner == probe.user &&
         probe.folder_writable(settings.exe.parent_path());
}

UpdateService::UpdateService(UpdaterSettings settings, HttpClient client, InstallProbe probe)
    : settings_(std::move(settings)), client_(std::move(client)), probe_(std::move(probe)) {}

fs::path UpdateService::staged_path() const {
  // A hidden file in the executable's own folder: "/home/u/bin/sorvanel" gives
  // "/home/u/bin/.sorvanel.update". The later rename therefore stays within one file system.
  return settings_.exe.parent_path() / ("." + settings_.exe.filename().string() + ".update");
}

Result<std::optional<UpdateInfo>> UpdateService::check(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  if (!self_managed_install(settings_, probe_)) {
    return fail(AppError::other(
        fmt::format("updater not found for this install: {} is managed by the system",
                    settings_.exe.string())));
  }
  std::string url = fill(settings_.endpoint, "{{target}}", "linux");
  url = fill(std::move(url), "{{arch}}", "x86_64");
  url = fill(std::move(url), "{{current_version}}", settings_.current_version);
  // An address that fails the https-or-loopback rule is refused before any request is sent.
  if (!https_or_loopback_url(url)) {
    return fail(AppError::other("update manifest address must use https: " + url));
  }
  HttpRequest request;
  request.url = url;
  request.timeout = timeout;
  // Manifests are capped at 1 MiB. A cut-off body is refused below rather than parsed.
  request.max_body = 1024 * 1024;
  request.https_redirects_only = true;
  auto answer = client_.send(request);
  if (!answer) return fail(answer.error());
  if (answer->status == 204) {
    // Clears the kept manifest, so `download` fails until a later check finds an update.
    found_.reset();
    return std::optional<UpdateInfo>{};
  }
  if (answer->status != 200) {
    return fail(AppError::other(
        fmt::format("update manifest request failed with status {}", answer->status)));
  }
  if (answer->truncated) return fail(AppError::other("release json is not valid: too large"));
  auto manifest = parse_update_manifest(answer->body);
  if (!manifest) return fail(manifest.error());
  if (!version_newer(manifest->version, settings_.current_version)) {
    found_.reset();
    return std::optional<UpdateInfo>{};
  }
  UpdateInfo info{manifest->version, settings_.current_version, manifest->notes,
                  manifest->pub_date};
  found_ = std::move(*manifest);
  // A payload staged for an earlier manifest no longer counts, so `install` needs a fresh
  // download.
  staged_ = false;
  return std::optional<UpdateInfo>{std::move(info)};
}

Result<void> UpdateService::download() {
  std::lock_guard lock(mutex_);
  if (!found_) return fail(AppError::other("no update to download: check for one first"));
  if (!https_or_loopback_url(found_->url)) {
    return fail(AppError::other("update download address must use https: " + found_->url));
  }
  HttpRequest request;
  request.url = found_->url;
  request.timeout = settings_.download_timeout;
  // Asks for one byte more than the limit, so a payload that exceeds it shows up as truncated or
  // as longer than `max_payload`.
  request.max_body = settings_.max_payload + 1;
  request.https_redirects_only = true;
  auto answer = client_.send(request);
  if (!answer) return fail(answer.error());
  if (answer->status != 200) {
    return fail(
        AppError::other(fmt::format("update download failed with status {}", answer->status)));
  }
  if (answer->truncated || answer->body.size() > settings_.max_payload) {
    return fail(AppError::other(
        fmt::format("update download is larger than the {} byte limit", settings_.max_payload)));
  }
  // Verifies the signature over the downloaded bytes with the configured key. The result is the
  // trusted comment that the signature covers.
  auto comment = verified_trusted_comment(settings_.pubkey, found_->signature, answer->body);
  if (!comment) return fail(comment.error());
  auto signed_release = parse_release_comment(*comment);
  if (!signed_release) return fail(signed_release.error());
  // Binds the signature to this manifest's exact version string and to this platform's release
  // file.
  if (signed_release->version != found_->version || signed_release->file != kReleaseFile) {
    return fail(AppError::other(fmt::format("update signature is for {} {}, not for {} {}",
                                            signed_release->file, signed_release->version,
                                            kReleaseFile, found_->version)));
  }
  // Checks the signed version itself as well, so a correctly signed older build is refused.
  if (!version_newer(signed_release->version, settings_.current_version)) {
    return fail(AppError::other(
        fmt::format("update signature is for version {}, which is not newer than {}",
                    signed_release->version, settings_.current_version)));
  }
  if (auto written = write_synced(staged_path(), answer->body); !written) {
    return fail(written.error());
  }
  // Set only after the file is fully written and synced.
  staged_ = true;
  return {};
}

Result<void> UpdateService::install() {
  std::lock_guard lock(mutex_);
  if (!staged_) return fail(AppError::other("no downloaded update to install"));
  const fs::path staged = staged_path();
  // Sets 0755 on the staged file before the rename, so the executable path never holds a
  // non-executable file.
  if (::chmod(staged.c_str(), 0755) != 0) return fail(io_error("cannot make executable", staged));
  if (::rename(staged.c_str(), settings_.exe.c_str()) != 0) {
    return fail(io_error("cannot replace", settings_.exe));
  }
  sync_folder(settings_.exe.parent_path());
  // Clears both, so a second `install` fails until another check and download have run.
  staged_ = false;
  found_.reset();
  return {};
}

// Stops at download's error. Each step takes the lock on its own.
Result<void> UpdateService::download_and_install() {
  if (auto d = download(); !d) return d;
  return install();
}

}  // namespace sorv_lib::window

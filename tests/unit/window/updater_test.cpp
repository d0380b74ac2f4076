// The Linux update service: minisign verification against Debian's `minisign` (both algorithms),
// the manifest answers of a stand-in server, the install decision through the file-system seam,
// and a download that replaces an executable in a temporary folder.
#include "window/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ground/text.h"
#include "support/command.h"
#include "support/stand_in_server.h"
#include "support/test_support.h"
#include "window/minisign.h"

namespace sorv_lib::window {
namespace {

using sorv_test::Reply;
using sorv_test::run_command;
using sorv_test::shell_quote;
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before the caller reads it back; opening it truncates any earlier content.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Tests that shell out to minisign skip instead of failing when `command -v` finds no such
// program.
bool have_minisign() {
  return run_command("command -v minisign >/dev/null 2>&1").exit_code == 0;
}

// A key pair made by minisign, and signatures of payloads made by it.
struct Signer {
  sorv_test::TempDir dir;
  std::string name;
  // `-G` creates the pair in the temporary folder and `-W` leaves the secret key without a
  // password, so later `-S` calls never prompt; the name goes into the command unquoted, so it
  // must stay a plain word.
  explicit Signer(std::string n = "k") : name(std::move(n)) {
    auto r = run_command("cd " + shell_quote(dir.path().string()) + " && minisign -G -W -p " +
                         name + ".pub -s " + name + ".sec 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.output;
  }
  std::string pubkey_file() const { return read_file(dir / (name + ".pub")); }
  // The whole `.pub` file, untrusted comment line included, is base64-encoded, which is the form
  // `verify_minisign_base64` and `UpdaterSettings::pubkey` take.
  std::string pubkey_base64() const { return base64_encode(pubkey_file()); }
  // `legacy` adds `-l`, so minisign signs the payload itself rather than its hash; the default
  // trusted comment names 1.48.0 and the Linux file, matching the release that the update-service
  // tests offer.
  std::string sign(const std::string& payload, bool legacy,
                   const std::string& trusted = "version:1.48.0 file:sorvanel-linux-x86_64") {
    // Every call overwrites `payload` and `payload.sig` in the same folder, so the signature text
    // is read back and returned before the next signing can replace it.
    write_file(dir / "payload", payload);
    auto r = run_command("cd " + shell_quote(dir.path().string()) + " && minisign -S " +
                         (legacy ? "-l " : "") + "-s " + name +
                         ".sec -m payload -x payload.sig -t " + shell_quote(trusted) + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return read_file(dir / "payload.sig");
  }
};

// Splits on newlines, swaps the line at `index` and rejoins with a newline after each line; with a
// minisign signature, index 2 is the trusted comment line, between the signature and the global
// signature.
std::string replace_line(std::string sig, int index, const std::string& line) {
  std::vector<std::string> lines;
  std::stringstream s(sig);
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  lines[index] = line;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

TEST(Minisign, SignaturesOfBothAlgorithmsVerifyAndEveryTamperingFails) {
  if (!have_minisign()) GTEST_SKIP() << "minisign is not installed";
  Signer signer;
  Signer other("other");
  const std::string payload = "#!/bin/sh\necho new build\n";
  // The same set of checks runs once for the prehashed algorithm and once for the legacy one.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed (legacy)" : "ED (prehashed)");
    const std::string sig = signer.sign(payload, legacy);
    EXPECT_TRUE(verify_minisign_base64(signer.pubkey_base64(), sig, payload));
    // Verification accepts the signature file both as raw text and as base64 of that text.
    EXPECT_TRUE(verify_minisign_base64(signer.pubkey_base64(), base64_encode(sig), payload));

    std::string flipped = payload;
    // Flips the lowest bit of the fourth payload byte, so only one bit of the signed data differs.
    flipped[3] ^= 0x01;
    auto key = *parse_minisign_key(signer.pubkey_file());
    auto parsed = *parse_minisign_signature(sig);
    auto other_key_id = parsed;
    // Only the key id differs from the real signature; the signature bytes and comments are
    // untouched.
    other_key_id.key_id[0] ^= 0xff;
    auto other_comment = parsed;
    // The trusted comment is covered by the global signature, so appending to it must fail even
    // though the payload signature itself is still correct.
    other_comment.trusted_comment += " (changed)";
    struct Case {
      const char* what;
      // Every verification runs while the array is built; the loop below only inspects the stored
      // results.
      Result<void> result;
    } cases[] = {
        {"flipped byte", verify_minisign(key, parsed, flipped)},
        {"other key", verify_minisign_base64(other.pubkey_base64(), sig, payload)},
        {"key id", verify_minisign(key, other_key_id, payload)},
        {"trusted comment", verify_minisign(key, other_comment, payload)},
        {"trusted comment in the file",
         verify_minisign_base64(signer.pubkey_base64(),
                                replace_line(sig, 2, "trusted comment: forged"), payload)},
        {"not a signature", verify_minisign_base64(signer.pubkey_base64(), "hello", payload)},
    };
    for (auto& c : cases) {
      // Each rejection, whatever its cause, must be a failure whose text contains "signature".
      ASSERT_FALSE(c.result) << c.what;
      EXPECT_NE(c.result.error().text().find("signature"), std::string::npos)
          << c.what << ": " << c.result.error().text();
    }
  }
}

// Components compare as numbers (10 beats 9), a prerelease ranks below its release, a leading "v"
// is accepted, and a two-part or non-numeric version never counts as newer.
TEST(UpdaterVersions, SemanticOrderAndAddresses) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.48.0", "1.47.0", true},
      {"1.47.0", "1.47.0", false},
      {"1.46.9", "1.47.0", false},
      {"2.0.0", "1.47.0", true},
      {"1.47.10", "1.47.9", true},
      {"1.48.0-rc.1", "1.47.0", true},
      {"1.47.0-rc.1", "1.47.0", false},
      {"1.47.0", "1.47.0-rc.1", true},
      {"1.47.0-rc.10", "1.47.0-rc.9", true},
      {"v1.48.0", "1.47.0", true},
      {"1.48", "1.47.0", false},
      {"latest", "1.47.0", false},
  };
  for (auto& c : cases) EXPECT_EQ(version_newer(c.candidate, c.current), c.newer) << c.candidate;
}

// Both `version:` and `file:` tokens are required, separated by spaces or tabs, other tokens such
// as `timestamp:` are ignored, and a repeated key or an empty comment yields no release.
TEST(UpdaterVersions, TrustedCommentNamesTheVersionAndTheFile) {
  struct Case {
    const char* comment;
    std::optional<SignedRelease> release;
  } cases[] = {
      {"version:1.48.0 file:sorvanel-linux-x86_64",
       SignedRelease{"1.48.0", "sorvanel-linux-x86_64"}},
      {"file:x\tversion:2.0.0\ttimestamp:1700000000", SignedRelease{"2.0.0", "x"}},
      {"timestamp:1700000000\tfile:payload\thashed", std::nullopt},  // minisign's default
      {"sorvanel 1.48.0", std::nullopt},
      {"version:1.48.0 version:1.49.0 file:sorvanel-linux-x86_64", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) {
    auto got = parse_release_comment(c.comment);
    ASSERT_EQ(got.has_value(), c.release.has_value()) << c.comment;
    if (got) {
      EXPECT_EQ(got->version, c.release->version);
      EXPECT_EQ(got->file, c.release->file);
    }
  }
}

// A temporary install: an "executable" owned by the test, a probe that tells the truth about it.
struct Install {
  sorv_test::TempDir dir;
  // The initializer reads `dir`, which works because `dir` is declared, and so constructed, before
  // `exe`.
  fs::path exe = dir / "sorvanel";
  Install() {
    // "old build" is the marker that later checks compare against to prove a failed update left
    // the executable alone.
    write_file(exe, "old build");
    ::chmod(exe.c_str(), 0755);
  }
  UpdaterSettings settings(const std::string& endpoint, const std::string& pubkey) const {
    UpdaterSettings s;
    // The manifest tests queue replies at `/updates/linux-x86_64/1.47.0`, so the placeholders
    // expand to the target, the architecture and the `current_version` set below.
    s.endpoint = endpoint + "/updates/{{target}}-{{arch}}/{{current_version}}";
    s.pubkey = pubkey;
    s.current_version = "1.47.0";
    s.self_update_enabled = true;
    s.exe = exe;
    // A cap of 1024 bytes lets the short test script through and turns the 2048-byte `/big` reply
    // into a "limit" failure.
    s.max_payload = 1024;
    return s;
  }
};

HttpClient client() {
  return *http_client_builder().build();
}

// Each case queues exactly one reply on the manifest path and builds a fresh service, so no state
// carries over between cases.
TEST(UpdateService, ManifestAnswers) {
  sorv_test::StandInServer server;
  Install install;
  const std::string path = "/updates/linux-x86_64/1.47.0";
  auto manifest = [&](const std::string& version) {
    return Reply::json(200, {{"version", version},
                             {"notes", "Faster"},
                             {"pub_date", "2026-03-01T00:00:00Z"},
                             {"url", server.url() + "/payload"},
                             {"signature", "c2ln"}});
  };
  // Answers come at once: the client may wait as long as a loaded machine takes. Only the
  // case of a server that stays silent gives up early, long before the silence ends.
  const auto hasty = std::chrono::milliseconds(100);
  struct Case {
    const char* what;
    Reply reply;
    std::optional<std::string> version;  // of the update found
    const char* error;                   // part of the failure text
    std::chrono::milliseconds timeout = std::chrono::milliseconds(30000);
  } cases[] = {
      {"204", Reply::text(204, ""), std::nullopt, nullptr},
      {"newer", manifest("1.48.0"), "1.48.0", nullptr},
      {"equal", manifest("1.47.0"), std::nullopt, nullptr},
      {"404", Reply::text(404, "no"), std::nullopt, "status 404"},
      {"500", Reply::text(500, "boom"), std::nullopt, "status 500"},
      {"bad JSON", Reply::text(200, "{not json"), std::nullopt, "release json"},
      {"no version", Reply::json(200, {{"url", "x"}}), std::nullopt, "release json"},
      {"timeout", Reply::text(204, "").after(std::chrono::milliseconds(3000)), std::nullopt,
       "timed out", hasty},
      // A redirect may not lead away from https (here: to plain http on the same server).
      {"redirect to http", Reply::text(302, "").with_header("Location", server.url() + "/moved"),
       std::nullopt, "http"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.queue("GET", path, c.reply);
    UpdateService service(install.settings(server.url(), "key"), client(), real_install_probe());
    // Success with an empty optional means no update is on offer, as for a 204 reply or a manifest
    // whose version equals the running one.
    auto got = service.check(c.timeout);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
      // No failure text pairs "updater" with "not found", which the pages read as system-managed.
      EXPECT_EQ(got.error().text().find("updater"), std::string::npos) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->has_value(), c.version.has_value());
    if (c.version) {
      EXPECT_EQ((*got)->version, *c.version);
      EXPECT_EQ((*got)->notes, "Faster");
    }
  }
  // Every case, failing ones included, made exactly one request to the manifest path.
  EXPECT_EQ(server.count("GET", path), std::size(cases));
  // The redirect to plain http is refused without ever being followed.
  EXPECT_EQ(server.count("GET", "/moved"), 0u);
}

TEST(UpdateService, ManifestOnlyOverHttpsOrToThisMachine) {
  Install install;
  // Hosts that only begin with 127 or embed a loopback address inside a public name are refused
  // like any public http host, and a `file:` endpoint is refused too.
  for (const char* endpoint : {"http://127.evil.example", "http://api.sorvanel.app",
                               "http://127.0.0.1.nip.io", "file:///tmp"}) {
    UpdateService service(install.settings(endpoint, "key"), client(), real_install_probe());
    auto got = service.check(std::chrono::milliseconds(100));
    ASSERT_FALSE(got) << endpoint;
    EXPECT_NE(got.error().text().find("must use https"), std::string::npos) << got.error().text();
  }
}

TEST(UpdateService, OnlyAnInstallTheUserOwnsInAWritableFolderUpdatesItself) {
  Install install;
  struct Case {
    const char* what;
    bool enabled;
    bool regular;
    uid_t owner;
    bool writable;
    bool self_managed;
  } cases[] = {
      {"own file, writable folder", true, true, 1000, true, true},
      {"switch off", false, true, 1000, true, false},
      {"another owner", true, true, 0, true, false},
      {"folder not writable", true, true, 1000, false, false},
      {"a link or a folder", true, false, 1000, true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallProbe probe;
    // The user id 1000 matches the owner in the accepting case, while owner 0 differs from it.
    probe.user = 1000;
    // The stubbed probe reports the same facts for any path, so the decision rests only on the
    // case's values, not on the real temporary file.
    probe.stat_file = [&](const fs::path&) {
      return std::optional<InstallProbe::FileFacts>({c.regular, c.owner});
    };
    probe.folder_writable = [&](const fs::path&) { return c.writable; };
    auto settings = install.settings("https://127.0.0.1:1", "key");
    settings.self_update_enabled = c.enabled;
    EXPECT_EQ(self_managed_install(settings, probe), c.self_managed);
    if (!c.self_managed) {
      // A service built on a refusing probe fails `check` with this exact text, the only failure
      // pairing "updater" with "not found".
      UpdateService service(settings, client(), probe);
      auto got = service.check(std::chrono::milliseconds(100));
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "updater not found for this install: " + install.exe.string() +
                                        " is managed by the system");
    }
  }
}

TEST(UpdateService, DownloadVerifiesStagesAndInstallReplacesTheExecutable) {
  if (!have_minisign()) GTEST_SKIP() << "minisign is not installed";
  Signer signer;
  Signer other("other");
  sorv_test::StandInServer server;
  Install install;
  const std::string payload = "#!/bin/sh\necho new build\n";
  const std::string path = "/updates/linux-x86_64/1.47.0";
  auto manifest = [&](const std::string& signature, const std::string& url) {
    return Reply::json(
        200, {{"version", "1.48.0"}, {"url", url}, {"signature", base64_encode(signature)}});
  };
  // These routes are registered once and serve every case, while a manifest is queued separately
  // for each case.
  server.on("GET", "/payload", Reply::text(200, payload));
  server.on("GET", "/big", Reply::text(200, std::string(2048, 'x')));
  server.on("GET", "/redirect",
            Reply::text(302, "").with_header("Location", server.url() + "/payload"));

  struct Case {
    const char* what;
    std::string signature;
    std::string url;
    const char* error;
  } cases[] = {
      {"signed by another key", other.sign(payload, false), server.url() + "/payload", "signature"},
      {"payload above the cap", signer.sign(payload, false), server.url() + "/big", "limit"},
      {"plain http elsewhere", signer.sign(payload, false), "http://example.invalid/payload",
       "https"},
      {"plain http to a public name", signer.sign(payload, false),
       "http://127.evil.example/payload", "https"},
      {"redirect to http", signer.sign(payload, false), server.url() + "/redirect", "http"},
      // A valid signature of an older build offered as 1.48.0.
      {"signed as an older version",
       signer.sign(payload, false, "version:1.46.0 file:sorvanel-linux-x86_64"),
       server.url() + "/payload", "1.46.0"},
      {"signed as the running version",
       signer.sign(payload, false, "version:1.47.0 file:sorvanel-linux-x86_64"),
       server.url() + "/payload", "1.47.0"},
      {"signed for another file",
       signer.sign(payload, false, "version:1.48.0 file:sorvanel-windows-x86_64"),
       server.url() + "/payload", "sorvanel-windows-x86_64"},
      {"minisign's default comment", signer.sign(payload, false, "timestamp:1 file:payload"),
       server.url() + "/payload", "version and file"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.queue("GET", path, manifest(c.signature, c.url));
    UpdateService service(install.settings(server.url(), signer.pubkey_base64()), client(),
                          real_install_probe());
    // `check` has to succeed first so that the service holds a release to download.
    ASSERT_TRUE(service.check(std::chrono::seconds(30)));
    auto done = service.download_and_install();
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().text().find(c.error), std::string::npos) << done.error().text();
    // After every failure the executable still holds its old bytes.
    EXPECT_EQ(read_file(install.exe), "old build");
  }

  // The successful path runs with both signature algorithms, restoring the old executable first
  // each time.
  for (bool legacy : {false, true}) {
    write_file(install.exe, "old build");
    server.queue("GET", path, manifest(signer.sign(payload, legacy), server.url() + "/payload"));
    UpdateService service(install.settings(server.url(), signer.pubkey_base64()), client(),
                          real_install_probe());
    // `install` fails while nothing has been staged.
    EXPECT_FALSE(service.install());  // nothing downloaded yet
    ASSERT_TRUE(service.check(std::chrono::seconds(30)));
    // `download` verifies and stages the payload without touching the executable; only `install`
    // replaces it.
    ASSERT_TRUE(service.download());
    EXPECT_EQ(read_file(install.exe), "old build");
    ASSERT_TRUE(service.install());
    EXPECT_EQ(read_file(install.exe), payload);
    struct stat st {};
    ASSERT_EQ(::stat(install.exe.c_str(), &st), 0);
    // The replaced executable keeps the 0755 mode given to the old one when the install was set
    // up.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The staged `.sorvanel.update` file next to the executable is gone once the install succeeds.
    EXPECT_FALSE(fs::exists(install.dir / ".sorvanel.update"));
  }
}

}  // namespace
}  // namespace sorv_lib::window

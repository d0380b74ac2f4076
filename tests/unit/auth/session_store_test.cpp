/*
 * Exercises SessionStore, which keeps access and refresh tokens, a remembered email and password,
 * and a saved-accounts list in session.json under a data directory, reading and writing through
 * the in-memory platform's files and protector. The fixture's fresh_store builds a store on the
 * same platform, and reload stands for a new process loading that file. load comes first: it reads
 * the file and upgrades a plain JSON file to the protected form, which starts with a four-byte
 * marker; later store or remember calls save the state and report an outcome. Fault helpers make
 * writes fail at each step to show the old file survives, and KeyStore and token_email_claim are
 * checked against the same store.
 */
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/keys.h"
#include "auth/session_store.h"
#include "ground/text.h"
#include "platform/memory/memory_platform.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/write_faults.h"

using sorv_lib::Provider;
using sorv_lib::SessionStore;
using sorv_lib::StoredSession;

namespace {

// Builds a three-part token whose middle segment is the payload in base64url without padding, the
// form token_email_claim reads; the first and last parts are fixed.
std::string token_for(const std::string& payload) {
  std::string body = sorv_lib::base64_encode(payload);
  for (char& c : body) {
    // Maps the standard alphabet's + and / to base64url's - and _.
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!body.empty() && body.back() == '=') body.pop_back();
  return "eyJhbGciOiJIUzI1NiJ9." + body + ".sig";
}

class SessionFileTest : public ::testing::Test {
 protected:
  sorv_test::TempDir dir;
  // Each test gets its own in-memory platform, so its protector key and write faults stay local to
  // it.
  sorv_lib::platform::MemoryPlatform mem;

  std::filesystem::path file() const { return dir / "session.json"; }
  std::unique_ptr<SessionStore> fresh_store() {
    return std::make_unique<SessionStore>(mem.files, mem.protector);
  }
  // What a new process would read from the file.
  StoredSession reload() {
    // The new store shares this fixture's files and protector, so it can read the protected form
    // they wrote while holding none of the earlier store's memory.
    auto s = fresh_store();
    s->load(dir.path());
    return s->snapshot();
  }
};

}  // namespace

TEST_F(SessionFileTest, NoFileGivesEmptySessionAndWritesNothing) {
  auto s = fresh_store();
  s->load(dir.path());
  EXPECT_EQ(s->snapshot(), StoredSession{});
  // Loading a missing file must not create one.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(SessionFileTest, ProtectedFormRoundTripsWithMagicAndModes) {
  auto s = fresh_store();
  auto data = dir / "nested" / "app";
  ASSERT_TRUE(mem.files->create_dirs(data));
  s->load(data);
  ASSERT_TRUE(s->store_refresh_token("r1"));
  ASSERT_TRUE(s->remember_credentials("Me@Example.com", "pw"));
  auto bytes = sorv_test::read_file(data / "session.json");
  ASSERT_GE(bytes.size(), 4u);
  // The protected form begins with a fixed four-byte marker.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x01SVS", 4));
  EXPECT_EQ(bytes.find("r1"), std::string::npos) << "the tokens must not be readable in the file";
  EXPECT_EQ(sorv_test::mode_of(data / "session.json"), 0600u);
  EXPECT_EQ(sorv_test::mode_of(data), 0700u);

  SessionStore other(mem.files, mem.protector);
  other.load(data);
  auto got = other.snapshot();
  EXPECT_EQ(got.refresh, "r1");
  EXPECT_EQ(got.email, "Me@Example.com");
  EXPECT_EQ(got.password, "pw");
}

TEST_F(SessionFileTest, ForeignKeyGivesEmptySessionAndKeepsTheFile) {
  {
    auto s = fresh_store();
    s->load(dir.path());
    ASSERT_TRUE(s->store_refresh_token("r1"));
  }
  auto before = sorv_test::read_file(file());
  sorv_lib::platform::MemoryPlatform other_user;  // another key
  SessionStore s(other_user.files, other_user.protector);
  s.load(dir.path());
  EXPECT_EQ(s.snapshot(), StoredSession{});
  // The unreadable file is left byte for byte, so a store with the right key can still read it
  // later.
  EXPECT_EQ(sorv_test::read_file(file()), before);
}

TEST_F(SessionFileTest, PlainFileIsUpgradedAndLegacyListEmptied) {
  sorv_test::write_file(
      file(), R"({"access":"a1","refresh":"r1","password":"pw","email":"me@x.io",)"
              R"("accounts":[{"email":"a@x","password":"p","last_used_at":5},)"
              R"({"email":"b@x","password":"q","last_used_at":6,"display_name":"B"}],"extra":1})");
  // Loading reads the plain file and rewrites it in protected form; the legacy accounts list comes
  // back empty.
  auto got = reload();
  EXPECT_EQ(got.access, "a1");
  EXPECT_EQ(got.refresh, "r1");
  EXPECT_EQ(got.password, "pw");
  EXPECT_EQ(got.email, "me@x.io");
  EXPECT_TRUE(got.accounts.empty());
  EXPECT_EQ(sorv_test::read_file(file()).substr(0, 4), std::string("\x01SVS", 4));
  // A second load of the rewritten file gives the same session, so the upgrade loses nothing.
  EXPECT_EQ(reload(), got);
}

TEST_F(SessionFileTest, DeferredRewriteWaitsForFinishAndYieldsToANewerSave) {
  const std::string plain =
      R"({"access":"a1","refresh":null,"password":null,"email":"me@x.io","accounts":[]})";
  const std::string magic("\x01SVS", 4);
  {
    SCOPED_TRACE("the upgrade is written by finish_rewrite, once");
    sorv_test::write_file(file(), plain);
    auto s = fresh_store();
    // Rewrite::Later reads the plain file but leaves it on disk until finish_rewrite.
    s->load(dir.path(), SessionStore::Rewrite::Later);
    EXPECT_EQ(s->access_token(), "a1");
    EXPECT_EQ(sorv_test::read_file(file()), plain);
    s->finish_rewrite();
    const auto written = sorv_test::read_file(file());
    EXPECT_EQ(written.substr(0, 4), magic);
    EXPECT_EQ(reload().access, "a1");
    // A second finish_rewrite leaves the bytes unchanged.
    s->finish_rewrite();
    EXPECT_EQ(sorv_test::read_file(file()), written);
  }
  {
    SCOPED_TRACE("a change saved first is not undone by the pending upgrade");
    sorv_test::write_file(file(), plain);
    auto s = fresh_store();
    s->load(dir.path(), SessionStore::Rewrite::Later);
    // This save already writes the protected form holding r2; the pending upgrade must not then
    // overwrite it with the state as loaded.
    ASSERT_TRUE(s->store_refresh_token("r2"));
    s->finish_rewrite();
    EXPECT_EQ(reload().refresh, "r2");
  }
  {
    SCOPED_TRACE("a protected file needs no rewrite");
    // The file left by the previous block is already in protected form.
    auto s = fresh_store();
    s->load(dir.path(), SessionStore::Rewrite::Later);
    const auto before = sorv_test::read_file(file());
    s->finish_rewrite();
    EXPECT_EQ(sorv_test::read_file(file()), before);
  }
}

TEST_F(SessionFileTest, UnreadableFiles) {
  struct Row {
    std::string bytes;
    bool rewritten;  // the file becomes the protected empty session
  };
  const Row rows[] = {
      {"", false},
      {"garbage", false},
      {"{not json", true},
      {R"({"accounts":[{"email":"a@x","password":"p"}]})", true},  // account without last_used_at
      {std::string("\x01SVS", 4) + "junk", false},
  };
  // Rows whose bytes begin with a brace are replaced by the protected empty session. Empty bytes,
  // plain garbage, and the marker followed by junk are left on disk untouched. Every row loads as
  // the empty session.
  for (const auto& row : rows) {
    sorv_test::write_file(file(), row.bytes);
    EXPECT_EQ(reload(), StoredSession{}) << row.bytes;
    auto after = sorv_test::read_file(file());
    if (row.rewritten) {
      EXPECT_EQ(after.substr(0, 4), std::string("\x01SVS", 4)) << row.bytes;
    } else {
      EXPECT_EQ(after, row.bytes);
    }
  }
}

TEST_F(SessionFileTest, NoRegularFileInPlaceGivesAnEmptySessionAndAWarning) {
  // Each row puts something other than a readable regular file at the session path: a FIFO, a link
  // to an endless device, or JSON nested 70000 levels deep.
  const std::pair<const char*, std::function<void(const std::filesystem::path&)>> rows[] = {
      {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero",
       [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); }},
      {"a deeply nested plain file",
       [](const auto& p) {
         sorv_test::write_file(
             p, "{\"access\":" + std::string(70000, '[') + std::string(70000, ']') + "}");
       }},
  };
  for (const auto& [name, make] : rows) {
    make(file());
    // The capture starts after the file is made, so only the load's warning is seen.
    sorv_test::LogCapture log;
    EXPECT_EQ(reload(), StoredSession{}) << name;
    ASSERT_FALSE(log.lines().empty()) << name;
    // Removing the path lets the next row create its own kind of file.
    std::filesystem::remove(file());
  }
  // A save after a load of the link to /dev/zero replaces the link, not the device.
  std::filesystem::create_symlink("/dev/zero", file());
  auto s = fresh_store();
  s->load(dir.path());
  ASSERT_TRUE(s->store_access_token("t"));
  EXPECT_FALSE(std::filesystem::is_symlink(file()));
  // The new regular file reads back with the saved token.
  EXPECT_EQ(reload().access, "t");
}

TEST_F(SessionFileTest, ClearLeavesFiveEmptyMembers) {
  auto s = fresh_store();
  s->load(dir.path());
  ASSERT_TRUE(s->store_access_token("t"));
  ASSERT_TRUE(s->clear());
  // After clear, the serialized state has the four strings as null and an empty accounts list.
  EXPECT_EQ(sorv_lib::session_to_json(s->snapshot()),
            R"({"access":null,"refresh":null,"password":null,"email":null,"accounts":[]})");
  EXPECT_EQ(reload(), StoredSession{});
}

TEST_F(SessionFileTest, WriteFailureIsAnIoErrorAndMemoryKeepsTheChange) {
  auto s = fresh_store();
  s->load(dir.path());
  // From here, the memory files refuse every write.
  mem.files->fail_writes();
  auto saved = s->store_refresh_token("r1");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), sorv_lib::AppError::Kind::Io);
  // The failed save still changed the in-memory state.
  EXPECT_EQ(s->refresh_token(), "r1");
}

TEST_F(SessionFileTest, EveryWriteFailureOfASaveKeepsTheOldFileAndIsReported) {
  std::unique_ptr<SessionStore> s;
  StoredSession before;
  // The helper takes a setup, an action run under an injected write fault, and a check that
  // receives the fault run and the action's result.
  sorv_test::walk_both_write_faults(
      *mem.files,
      [&] {
        // Each run starts with no data directory, so setup writes the same first file.
        std::filesystem::remove_all(dir / "data");
        s = std::make_unique<SessionStore>(mem.files, mem.protector);
        s->load(dir / "data");
        ASSERT_TRUE(s->store_access_token("a1"));
        ASSERT_TRUE(s->remember_credentials("me@x.io", "pw"));
        before = s->snapshot();
      },
      [&] { return s->store_refresh_token("r2"); },
      [&](const sorv_test::WriteFaultRun& run,
          const sorv_lib::Result<sorv_lib::SaveOutcome>& saved) {
        auto on_disk = [&] {
          auto fresh = fresh_store();
          fresh->load(dir / "data");
          return fresh->snapshot();
        };
        EXPECT_EQ(s->refresh_token(), "r2");  // memory keeps the change either way
        if (saved) {
          EXPECT_EQ(*saved, sorv_lib::SaveOutcome::Written);
          EXPECT_EQ(on_disk(), s->snapshot());
        } else {
          EXPECT_TRUE(run.failed);
          EXPECT_EQ(saved.error().kind(), sorv_lib::AppError::Kind::Io);
          EXPECT_EQ(on_disk(), before);  // the old file reads whole
        }
        // Healed, the next save writes the whole state.
        ASSERT_TRUE(s->store_access_token("a3"));
        EXPECT_EQ(on_disk(), s->snapshot());
        EXPECT_EQ(on_disk().refresh, "r2");
      });
}

TEST_F(SessionFileTest, EveryWriteFailureOfTheUpgradeAtLoadIsLoggedAndLosesNothing) {
  const std::string plain = R"({"access":"a1","refresh":"r1","password":"pw","email":"me@x.io",)"
                            R"("accounts":[{"email":"a@x","password":"p","last_used_at":5}]})";
  std::optional<sorv_test::LogCapture> log;
  std::unique_ptr<SessionStore> s;
  sorv_test::walk_both_write_faults(
      *mem.files,
      [&] {
        sorv_test::write_file(file(), plain);
        s = fresh_store();
        // A new capture per run keeps warnings from earlier runs out of the check.
        log.emplace();
      },
      [&] {
        s->load(dir.path());
        // load returns nothing, so the action hands the helper a placeholder int.
        return 0;
      },
      [&](const sorv_test::WriteFaultRun&, int) {
        // The lines are joined before the capture is reset, so the reloads below log outside it.
        std::string lines;
        for (const auto& line : log->lines()) lines += line + "\n";
        log.reset();
        // The legacy accounts list is not part of the expected state.
        StoredSession expected;
        expected.access = "a1";
        expected.refresh = "r1";
        expected.password = "pw";
        expected.email = "me@x.io";
        EXPECT_EQ(s->snapshot(), expected);
        const std::string on_disk = sorv_test::read_file(file());
        // Either the upgrade write failed and the plain file is still whole, or it completed and
        // the file reads as the protected form.
        if (on_disk == plain) {
          // The clear-text file stays until a save: that is said, not kept quiet.
          EXPECT_NE(lines.find("warning could not rewrite session file"), std::string::npos)
              << lines;
        } else {
          EXPECT_EQ(on_disk.substr(0, 4), std::string("\x01SVS", 4));
          EXPECT_EQ(reload(), expected);
        }
        // Healed, the next start upgrades it.
        EXPECT_EQ(reload(), expected);
        EXPECT_EQ(sorv_test::read_file(file()).substr(0, 4), std::string("\x01SVS", 4));
      });
}

TEST_F(SessionFileTest, FailedProtectionWritesNothingButSucceeds) {
  auto s = fresh_store();
  s->load(dir.path());
  // With the credential store unavailable, the save reports ProtectionFailed as a success and no
  // file appears.
  mem.credentials->set_unavailable(true);
  auto saved = s->store_refresh_token("r1");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, sorv_lib::SaveOutcome::ProtectionFailed);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(s->refresh_token(), "r1");
}

TEST_F(SessionFileTest, WithoutALoadNothingIsWritten) {
  auto s = fresh_store();
  // Without load there is no path, so the save succeeds with NoPath and writes nothing.
  auto saved = s->store_refresh_token("r1");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, sorv_lib::SaveOutcome::NoPath);
  // A read before any load created the state: a later load leaves it as it is.
  sorv_test::write_file(file(), R"({"refresh":"from-file"})");
  s->load(dir.path());
  EXPECT_EQ(s->refresh_token(), "r1");
}

TEST_F(SessionFileTest, ConcurrentWritersLeaveTheNewestStateOnDisk) {
  auto s = fresh_store();
  s->load(dir.path());
  std::vector<std::thread> writers;
  // Eight threads each save 25 refresh tokens through one store.
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(s->store_refresh_token("r" + std::to_string(t * 100 + i)));
    });
  }
  for (auto& w : writers) w.join();
  // Whatever order the saves ran in, the file must match the final in-memory state.
  EXPECT_EQ(reload(), s->snapshot());
}

TEST(TokenClaimTest, EmailClaimRule) {
  struct Row {
    std::string token;
    std::optional<std::string> claim;
  };
  // The claim is trimmed and lowercased in ASCII only. A blank or non-string claim, a missing
  // email, or a token with no dot, an undecodable middle or a non-JSON middle all give nullopt.
  const Row rows[] = {
      {token_for(R"({"email":"  Me@Example.COM "})"), "me@example.com"},
      {token_for(R"({"email":"ÄB@x.de"})"), "Äb@x.de"},  // ASCII letters only
      {token_for(R"({"email":"   "})"), std::nullopt},
      {token_for(R"({"email":5})"), std::nullopt},
      {token_for(R"({"sub":"x"})"), std::nullopt},
      {"no-dots", std::nullopt},
      {"a.!!!.c", std::nullopt},
      {"a." + sorv_lib::base64_encode("not json") + ".c", std::nullopt},
      // Trailing "=" padding is dropped before decoding; "=" elsewhere and the standard
      // alphabet's "+" and "/" are not base64url.
      {"a.eyJlbWFpbCI6Ik1lQHguZGUifQ==.c", "me@x.de"},
      {"a.eyJlbWFpbCI6Ik1lQHguZGUifQ", "me@x.de"},
      {"a.eyJlbWFpbCI6Ik1lQHguZGUifQ=x.c", std::nullopt},
      {"a.eyJlbWFpbCI6IkFAYi5jIn0", "a@b.c"},  // no third segment
      {"a.eyJhIjoifn5+In0.c", std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(sorv_lib::token_email_claim(row.token), row.claim) << row.token;
}

TEST_F(SessionFileTest, AccessTokenClaimKeepsOrDropsThePassword) {
  auto s = fresh_store();
  s->load(dir.path());
  ASSERT_TRUE(s->remember_credentials("Me@Example.com", "pw"));

  // A claim naming the stored email, case aside, keeps both the stored spelling and the password.
  ASSERT_TRUE(s->store_access_token(token_for(R"({"email":"ME@example.COM"})")));
  EXPECT_EQ(s->account_email(), "Me@Example.com");
  EXPECT_EQ(s->remembered_password(), "pw");

  // A token with no readable claim leaves the email and password alone.
  ASSERT_TRUE(s->store_access_token("opaque-token"));
  EXPECT_EQ(s->access_token(), "opaque-token");
  EXPECT_EQ(s->remembered_password(), "pw");

  // A different email replaces the account email with the lowercased claim and forgets the
  // password.
  ASSERT_TRUE(s->store_access_token(token_for(R"({"email":"Other@Example.com"})")));
  EXPECT_EQ(s->account_email(), "other@example.com");
  EXPECT_FALSE(s->remembered_password());

  // An empty token clears the access token.
  ASSERT_TRUE(s->store_access_token(""));
  EXPECT_FALSE(s->access_token());
}

TEST_F(SessionFileTest, RememberCredentialsWithAnEmptyPasswordForgetsBoth) {
  auto s = fresh_store();
  s->load(dir.path());
  // The saved account has no display name.
  ASSERT_TRUE(s->set_saved_accounts({{"a@x", "p", 1, std::nullopt}}));
  ASSERT_TRUE(s->remember_credentials("me@x", ""));
  EXPECT_FALSE(s->account_email());
  EXPECT_FALSE(s->remembered_password());
  // The saved-accounts list is untouched.
  EXPECT_EQ(s->snapshot().accounts.size(), 1u);
}

TEST_F(SessionFileTest, KeyStoreKinds) {
  auto s = fresh_store();
  s->load(dir.path());
  // KeyStore is built over the credential store and this session store.
  sorv_lib::KeyStore keys(mem.credentials, *s);

  // No refresh token is stored yet, so the lookup fails with a missing-key error naming the
  // provider.
  auto missing = keys.get_secret(Provider::SessionRefresh);
  ASSERT_FALSE(missing);
  EXPECT_EQ(sorv_lib::fmt_app_error(missing.error()), "missing api key for Sorvanel refresh");
  EXPECT_EQ(sorv_lib::fmt_app_error(keys.get_secret(Provider::Groq).error()),
            "missing api key for Groq");

  ASSERT_TRUE(keys.set_secret(Provider::Session, "access"));
  EXPECT_TRUE(keys.has_secret(Provider::Session));  // no refresh token needed
  ASSERT_TRUE(keys.set_secret(Provider::Session, ""));
  EXPECT_FALSE(keys.has_secret(Provider::Session));

  // An empty key counts as absent for has_secret, yet get_secret returns the empty string.
  ASSERT_TRUE(keys.set_secret(Provider::Anthropic, ""));
  EXPECT_FALSE(keys.has_secret(Provider::Anthropic));
  EXPECT_EQ(keys.get_secret(Provider::Anthropic), "");

  // With the credential store unavailable, has_secret is false and get_secret fails with a
  // Keychain error.
  mem.credentials->set_unavailable(true);
  EXPECT_FALSE(keys.has_secret(Provider::Anthropic));
  EXPECT_EQ(keys.get_secret(Provider::Anthropic).error().kind(),
            sorv_lib::AppError::Kind::Keychain);
}

// The real Secret Service (gnome-keyring inside with-desktop.sh) behind our credential store
// and data protector.
#include <gtest/gtest.h>

#include "auth/keys.h"
#include "auth/session_store.h"
#include "platform/linux/secret_bus.h"
#include "platform/platform.h"
#include "support/test_support.h"

using namespace sorv_lib;

// These tests run against the session's real Secret Service keyring and check the credential
// store, the keyring protector, the session and key stores built on them, and the direct bus
// reader. The store is addressed by a service and an account; a missing entry reads back as an
// empty optional, not as an error. The protector keeps its key in the keyring, so a second
// protector built on a fresh store can open what the first one sealed. Secrets set through a
// KeyStore over a SessionStore are read back by a second platform loading the same folder. The bus
// reader looks entries up by their service and account attributes, and it agrees with the library
// store on the same entries.
TEST(SecretServiceTest, StoreReadReplaceRemove) {
  SORV_REQUIRE_DESKTOP();
  auto store = platform::make_secret_service_store();
  ASSERT_TRUE(store->set("app.sorv.test", "acct", "first"));
  // Setting the same service and account again replaces the value: the read below sees only
  // "second".
  ASSERT_TRUE(store->set("app.sorv.test", "acct", "second"));
  EXPECT_EQ(store->get("app.sorv.test", "acct").value(), std::optional<std::string>("second"));
  EXPECT_EQ(store->get("app.sorv.test", "other").value(), std::nullopt);
  ASSERT_TRUE(store->remove("app.sorv.test", "acct"));
  EXPECT_EQ(store->get("app.sorv.test", "acct").value(), std::nullopt);
  // Removing an entry that is already gone still counts as success.
  EXPECT_TRUE(store->remove("app.sorv.test", "acct"));
}

TEST(SecretServiceTest, ProtectorKeyIsSharedByProcessesOfTheUser) {
  SORV_REQUIRE_DESKTOP();
  auto store = platform::make_secret_service_store();
  auto first = platform::make_keyring_protector(store);
  auto blob = first->protect("secret session", "Sorvanel session");
  ASSERT_TRUE(blob) << fmt_app_error(blob.error());
  // A second protector (as in another process) finds the same key in the keyring.
  auto second = platform::make_keyring_protector(platform::make_secret_service_store());
  // The second protector was built on its own store, so the key can only have come from the
  // keyring.
  EXPECT_EQ(second->unprotect(*blob), "secret session");
}

TEST(SecretServiceTest, SessionFileSurvivesARestart) {
  SORV_REQUIRE_DESKTOP();
  sorv_test::TempDir dir;
  auto p = platform::make_linux_platform();
  {
    SessionStore s(p.files, p.protector);
    s.load(dir.path());
    KeyStore keys(p.credentials, s);
    ASSERT_TRUE(keys.set_secret_durably(Provider::SessionRefresh, "refresh-1"));
    ASSERT_TRUE(keys.set_secret(Provider::Groq, "gsk-1"));
  }
  // The first platform's objects ended with the block, so this second one reads only what reached
  // the folder and the keyring.
  auto q = platform::make_linux_platform();
  SessionStore s(q.files, q.protector);
  s.load(dir.path());
  KeyStore keys(q.credentials, s);
  EXPECT_EQ(keys.get_secret(Provider::SessionRefresh), "refresh-1");
  EXPECT_EQ(keys.get_secret(Provider::Groq), "gsk-1");
}

TEST(SecretServiceTest, BusReaderFindsWhatTheLibraryStored) {
  SORV_REQUIRE_DESKTOP();
  auto store = platform::make_secret_service_store();
  // Spaces, quotes, non-ASCII letters and a line break go through the attribute and secret
  // encoding of both read paths.
  const std::string odd_account = "acct with spaces, \"quotes\" and ünïcödé";
  const std::string secret = "s3cret, with ünïcödé and a\nline break";
  ASSERT_TRUE(store->set("app.sorv.test.bus", odd_account, secret));
  // A second entry under the same service means the lookup must match the account too, not just
  // the service.
  ASSERT_TRUE(store->set("app.sorv.test.bus", "other", "not this one"));
  auto found =
      platform::read_unlocked_secret({{"service", "app.sorv.test.bus"}, {"account", odd_account}});
  ASSERT_TRUE(found) << fmt_app_error(found.error());
  EXPECT_EQ(*found, std::optional<std::string>(secret));
  auto missing =
      platform::read_unlocked_secret({{"service", "app.sorv.test.bus"}, {"account", "nobody"}});
  // An entry that is not there is a successful answer holding nothing.
  ASSERT_TRUE(missing) << fmt_app_error(missing.error());
  EXPECT_EQ(*missing, std::nullopt);
  // The store answers both the same way (through libsecret here: this process has GLib).
  EXPECT_EQ(store->get("app.sorv.test.bus", odd_account).value(),
            std::optional<std::string>(secret));
  EXPECT_EQ(store->get("app.sorv.test.bus", "nobody").value(), std::nullopt);
  ASSERT_TRUE(store->remove("app.sorv.test.bus", odd_account));
  ASSERT_TRUE(store->remove("app.sorv.test.bus", "other"));
  EXPECT_EQ(
      *platform::read_unlocked_secret({{"service", "app.sorv.test.bus"}, {"account", odd_account}}),
      std::nullopt);
}

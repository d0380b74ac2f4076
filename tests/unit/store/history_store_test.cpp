// The active user key, the claim of unowned rows and the no-key conventions.
#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "store/queries.h"
#include "store/stats.h"
#include "unit/store/store_fixture.h"

using sorv_lib::user_key_from_email;
using sorv_test::HistoryRow;
using sorv_test::StoreTest;

// The key is the address trimmed of Unicode white space and fully lower-cased; an empty or blank
// address has no key.
TEST(UserKey, IsTheTrimmedFullyLowerCasedAddress) {
  struct Case {
    const char* email;
    std::optional<std::string> key;
  } cases[] = {
      {"  Someone@Example.COM \n", "someone@example.com"},
      {"\u00a0\u2003Jos\u00c9@Example.com\u3000", "jos\u00e9@example.com"},  // Unicode spaces
      {"\u0130nci@example.com", "i\u0307nci@example.com"},  // full lower-case mapping
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(user_key_from_email(c.email), c.key) << c.email;
}

// set_user_key forms the key as in the test above; a blank or null address clears it.
TEST_F(StoreTest, SetUserKeyFormsOrClearsTheKey) {
  EXPECT_EQ(store->read_user_key(), std::nullopt);
  store->set_user_key(" A@Example.com ");
  EXPECT_EQ(store->read_user_key(), "a@example.com");
  store->set_user_key(" \t ");
  EXPECT_EQ(store->read_user_key(), std::nullopt);
  store->set_user_key("b@example.com");
  store->set_user_key(std::nullopt);
  EXPECT_EQ(store->read_user_key(), std::nullopt);
}

// With the key cleared, the store acts as if the account had no rows. Reads return empty, inserts
// fail with "no signed-in account", and updates and deletes succeed without changing anything. The
// direct counts at the end show that the rows written under the key are still there.
TEST_F(StoreTest, WithoutAKeyNothingTouchesTheDatabase) {
  store->set_user_key("a@example.com");
  ASSERT_TRUE(sorv_lib::insert_dictionary_row(*store, "k8s", "Kubernetes"));
  ASSERT_TRUE(sorv_lib::insert_snippet_row(*store, "sig", "Regards"));
  ASSERT_TRUE(sorv_lib::save_note(*store, {"body", "", 1, "default"}));
  add_history({});
  store->set_user_key(std::nullopt);

  // Reads are empty.
  EXPECT_EQ(sorv_lib::recent_history_page(*store, 10, 0)->size(), 0u);
  EXPECT_EQ(sorv_lib::dictionary_rows(*store)->size(), 0u);
  EXPECT_EQ(sorv_lib::snippet_rows(*store)->size(), 0u);
  EXPECT_EQ(*sorv_lib::history_totals(*store), sorv_lib::HistoryStats{});
  EXPECT_EQ(*sorv_lib::load_note(*store, "other"), (sorv_lib::LocalNote{"", "", 0, "default"}));

  // Inserts fail and write nothing.
  for (auto r : {sorv_lib::insert_dictionary_row(*store, "x", "y"),
                 sorv_lib::insert_snippet_row(*store, "x", "y")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), sorv_lib::AppError::Kind::Other);
    EXPECT_EQ(sorv_lib::fmt_app_error(r.error()), "no signed-in account");
  }
  // Updates and deletes do nothing and succeed.
  EXPECT_EQ(sorv_lib::delete_dictionary_row(*store, 1), false);
  EXPECT_EQ(sorv_lib::delete_snippet_row(*store, 1), false);
  EXPECT_TRUE(sorv_lib::set_edited_status(*store, 1));
  EXPECT_TRUE(sorv_lib::set_edited_text(*store, 1, "x", "edited"));
  EXPECT_TRUE(sorv_lib::save_note(*store, {"other", "", 2, "default"}));
  EXPECT_TRUE(sorv_lib::delete_user_notes(*store));

  // scalar queries the tables directly, without the key filter.
  EXPECT_EQ(scalar("SELECT count(*) FROM dictionary"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM snippets"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM notes WHERE body = 'body'"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM transcriptions WHERE edited_status IS NULL"), 1);
}

// Rows with no user_key are given the key formed from the address; the row owned by another key
// stays with it.
TEST_F(StoreTest, BackfillClaimsUnownedRowsForTheSameKeyAsTheSession) {
  add_history({.user_key = std::nullopt});
  add_history({.user_key = std::nullopt});
  add_history({.user_key = "other@example.com"});

  // The settings address differs from the session's only in case and white space.
  ASSERT_TRUE(store->backfill_user_key("  A@EXAMPLE.com "));
  // Reading under the same key now finds both claimed rows.
  store->set_user_key("a@example.com");
  EXPECT_EQ(sorv_lib::recent_history_page(*store, 10, 0)->size(), 2u);
  EXPECT_EQ(scalar("SELECT count(*) FROM transcriptions WHERE user_key IS NULL"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM transcriptions WHERE user_key = 'other@example.com'"), 1);
}

// A snippet or dictionary entry with no owner whose trigger or term the key already owns stays
// unowned; those without a clash, addr and pg, are claimed.
TEST_F(StoreTest, BackfillLeavesCollidingEntriesUnowned) {
  store->set_user_key("a@example.com");
  auto owned = sorv_lib::insert_snippet_row(*store, "sig", "Mine");
  auto owned_term = sorv_lib::insert_dictionary_row(*store, "k8s", "Kubernetes");
  ASSERT_TRUE(owned && owned_term);
  // Rows are inserted through the raw connection so that their user_key can be NULL.
  store->with_connection([](sorv_lib::db::Connection& conn) {
    ASSERT_TRUE(conn.execute_batch(
        "INSERT INTO snippets (trigger, expansion, uses, created_at, updated_at, user_key) "
        "VALUES ('sig', 'Old', 3, 1, 1, NULL), ('addr', 'Street', 0, 1, 1, NULL);"
        "INSERT INTO dictionary (term, replacement, created_at, user_key) "
        "VALUES ('k8s', 'K8S', 1, NULL), ('pg', 'Postgres', 1, NULL);"));
  });

  ASSERT_TRUE(store->backfill_user_key("a@example.com"));

  auto snippets = sorv_lib::snippet_rows(*store);
  ASSERT_TRUE(snippets);
  ASSERT_EQ(snippets->size(), 2u);
  EXPECT_EQ(scalar("SELECT count(*) FROM snippets WHERE user_key IS NULL AND expansion = 'Old'"),
            1);
  EXPECT_EQ(scalar("SELECT count(*) FROM snippets WHERE user_key IS NOT NULL AND expansion = "
                   "'Mine'"),
            1);
  EXPECT_EQ(scalar("SELECT count(*) FROM dictionary WHERE user_key IS NULL"), 1);
  EXPECT_EQ(sorv_lib::dictionary_rows(*store)->size(), 2u);
}

// A blank address forms no key, so the call succeeds and claims nothing.
TEST_F(StoreTest, BlankBackfillAddressTouchesNothing) {
  add_history({.user_key = std::nullopt});
  ASSERT_TRUE(store->backfill_user_key("   "));
  EXPECT_EQ(scalar("SELECT count(*) FROM transcriptions WHERE user_key IS NULL"), 1);
}

// When no row needs a key, the backfill succeeds even while another connection holds a write
// transaction, so in that case it takes no write lock.
TEST_F(StoreTest, BackfillWithNothingToClaimNeedsNoWriteLock) {
  add_history({.user_key = "a@example.com"});
  // Another process is in the middle of a write (the MCP mode, a backup tool).
  auto other = sorv_lib::db::Connection::open(db_path(), 0);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->execute_batch(
      "BEGIN IMMEDIATE; INSERT INTO dictionary (term, replacement, created_at, user_key) "
      "VALUES ('pg', 'Postgres', 1, 'b@example.com');"));

  auto r = store->backfill_user_key("a@example.com");
  EXPECT_TRUE(r) << sorv_lib::fmt_app_error(r.error());

  // With a row to claim the write is still needed, and it waits for the other one.
  ASSERT_TRUE(other->execute_batch("COMMIT"));
  add_history({.user_key = std::nullopt});
  ASSERT_TRUE(store->backfill_user_key("a@example.com"));
  EXPECT_EQ(scalar("SELECT count(*) FROM transcriptions WHERE user_key IS NULL"), 0);
}

// Dropping snippets makes the backfill fail partway, and the error is a db error carrying the
// engine's message.
TEST_F(StoreTest, BackfillFailureIsADatabaseError) {
  store->with_connection([](sorv_lib::db::Connection& conn) {
    ASSERT_TRUE(conn.execute_batch("DROP TABLE snippets"));
  });
  add_history({.user_key = std::nullopt});
  auto r = store->backfill_user_key("a@example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(sorv_lib::fmt_app_error(r.error()), "db: no such table: snippets");
  // What ran before the failure stays.
  EXPECT_EQ(scalar("SELECT count(*) FROM transcriptions WHERE user_key IS NULL"), 0);
}

TEST_F(StoreTest, KeyChangesAndQueriesFromManyThreads) {
  // Readers and writers of the key race with queries; every insert either fails for want of
  // an account or lands under one of the two keys.
  std::atomic<int> inserted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t == 0) {
          // i % 3 == 0 clears the key; otherwise odd i picks a and even i picks b. For example i =
          // 0 clears, 1 gives a, 2 gives b, 3 clears, 4 gives b.
          store->set_user_key(i % 3 == 0 ? std::nullopt
                                         : std::optional<std::string_view>(
                                               i % 2 ? "a@example.com" : "b@example.com"));
        } else if (sorv_lib::insert_dictionary_row(*store, fmt::format("t{}-{}", t, i), "r")) {
          ++inserted;
        }
        (void)sorv_lib::history_totals(*store);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Counted directly, so a row saved under no key or some other key would make the two numbers
  // differ.
  EXPECT_EQ(scalar("SELECT count(*) FROM dictionary WHERE user_key IN ('a@example.com', "
                   "'b@example.com')"),
            inserted.load());
}

// The dictionary and snippet sync: the pull's merge, the push, their guards, tombstones and
// near-duplicates, against the stand-in backend.
#include <algorithm>
#include <future>

#include <spdlog/spdlog.h>

#include "cloud/vocab_sync.h"
#include "commands/context.h"
#include "commands/dispatch.h"
#include "store/queries.h"
#include "support/log_capture.h"
#include "unit/cloud/cloud_fixture.h"

namespace sorv_test {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;
using sorv_lib::fmt_app_error;
namespace cloud = sorv_lib::cloud;

// Whether a captured line contains `text`.
bool logged(const LogCapture& logs, const std::string& text) {
  for (const auto& line : logs.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class VocabSyncTest : public CloudFixture {
 protected:
  std::vector<std::string> terms() {
    std::vector<std::string> out;
    auto rows = sorv_lib::dictionary_rows(*store_);
    for (const auto& row : *rows) out.push_back(row.term);
    return out;
  }
  std::vector<std::string> triggers() {
    std::vector<std::string> out;
    auto rows = sorv_lib::snippet_rows(*store_);
    for (const auto& row : *rows) out.push_back(row.trigger);
    return out;
  }
  // Runs one pull to its end.
  void pull() { run(cloud::vocab_reconcile(cloud())); }
  // A page command through the real dispatcher over this store and sync; its answer's JSON.
  std::string page_command(const std::string& name, nlohmann::json args) {
    auto state = std::make_shared<sorv_lib::commands::CommandContext>();
    state->runtime = runtime_;
    state->store = store_;
    state->schedule_vocab_push = [sync = cloud()] { cloud::schedule_vocab_push(sync); };
    std::promise<sorv_lib::commands::CommandAnswer> answer;
    auto answered = answer.get_future();
    sorv_lib::commands::CommandRequest request;
    request.name = name;
    request.args = std::move(args);
    request.reply = [&answer](sorv_lib::commands::CommandAnswer a) { answer.set_value(a); };
    EXPECT_TRUE(sorv_lib::commands::dispatch_command(state, std::move(request)));
    if (answered.wait_for(10s) != std::future_status::ready) return "no answer";
    return answered.get().json;
  }
  std::optional<std::string> last_key() {
    std::lock_guard lock(cloud()->reconcile_mutex);
    return cloud()->last_reconciled_key;
  }
};

TEST_F(VocabSyncTest, ThePullAddsWhatIsMissingAndPushesTheMergedLists) {
  sign_in(kAnn);
  ASSERT_TRUE(sorv_lib::insert_dictionary_row(*store_, "Foo", "foo"));
  backend_.set_vocab(
      kAnn, "dictionary",
      ojson::parse(R"([{"term":"foo","replacement":"x"},{"term":"Bar","replacement":"bar"}])"));
  backend_.set_vocab(
      kAnn, "snippets",
      ojson::parse(
          R"([{"trigger":"sig","expansion":"Best","uses":12},{"trigger":"brb","expansion":"be right back"}])"));
  LogCapture logs;
  pull();
  EXPECT_EQ(terms(), (std::vector<std::string>{"Bar", "Foo"}));
  EXPECT_EQ(triggers().size(), 2u);
  EXPECT_TRUE(logged(logs, "vocab reconcile: pulled 1 term(s), 2 snippet(s)"));
  // The remote use count is not taken over.
  auto pushed = backend_.vocab(kAnn, "snippets");
  for (const auto& s : pushed) EXPECT_EQ(s["uses"], 0);
  EXPECT_EQ(backend_.vocab(kAnn, "dictionary").dump(),
            R"([{"term":"Bar","replacement":"bar"},{"term":"Foo","replacement":"foo"}])");
  EXPECT_EQ(backend_.requests("PUT", "/me/dictionary").at(0).header("Content-Type"),
            "application/json");
}

TEST_F(VocabSyncTest, NearDuplicatesOnTheServerNeitherBlockNorDoubleThePull) {
  sign_in(kAnn);
  ASSERT_TRUE(sorv_lib::insert_dictionary_row(*store_, "Kube", "k"));
  backend_.set_vocab(kAnn, "dictionary", ojson::parse(R"([
      {"term":" kube ","replacement":"dup of a local term"},
      {"term":"New","replacement":"1"},{"term":"new","replacement":"2"},{"term":" NEW ","replacement":"3"},
      {"term":"Last","replacement":"reached"}])"));
  pull();
  EXPECT_EQ(terms(), (std::vector<std::string>{"Kube", "Last", "New"}));
  EXPECT_EQ(backend_.count("PUT", "/me/dictionary"), 1u);  // the pull went on to its push
}

TEST_F(VocabSyncTest, AnEntryAddedMeanwhileIsSkippedNotFatal) {
  sign_in(kAnn);
  backend_.set_vocab(
      kAnn, "dictionary",
      ojson::parse(R"([{"term":"Race","replacement":"r"},{"term":"After","replacement":"a"}])"));
  // Another process saves the same term between the GETs and the inserts.
  backend_.on("GET", "/me/snippets", [this](const RecordedRequest&) {
    (void)sorv_lib::insert_dictionary_row(*store_, "Race", "mine");
    return Reply::json(200, {{"entries", ojson::array()}});
  });
  pull();
  EXPECT_EQ(terms(), (std::vector<std::string>{"After", "Race"}));
  EXPECT_EQ(backend_.count("PUT", "/me/dictionary"), 1u);
}

TEST_F(VocabSyncTest, ALocalDeleteDoesNotComeBackThroughThePull) {
  sign_in(kAnn);
  auto id = cloud::add_dictionary_entry(*store_, "Gone", "g");
  auto snippet = cloud::add_snippet_entry(*store_, "omw", "on my way");
  ASSERT_TRUE(id && snippet);
  ASSERT_TRUE(*cloud::remove_dictionary_entry(*store_, *id));
  ASSERT_TRUE(*cloud::remove_snippet_entry(*store_, *snippet));
  EXPECT_EQ(*cloud::vocab_tombstones(*store_, "dictionary"), std::vector<std::string>{"gone"});
  backend_.set_vocab(kAnn, "dictionary", ojson::parse(R"([{"term":" GONE ","replacement":"g"}])"));
  backend_.set_vocab(kAnn, "snippets", ojson::parse(R"([{"trigger":"OMW","expansion":"x"}])"));
  pull();
  EXPECT_TRUE(terms().empty());
  EXPECT_TRUE(triggers().empty());
  // The push sent the lists without it, so the account drops it too.
  EXPECT_EQ(backend_.vocab(kAnn, "dictionary"), ojson::array());

  // A new local entry with the key lifts the tombstone.
  ASSERT_TRUE(cloud::add_dictionary_entry(*store_, "gone", "back"));
  EXPECT_TRUE(cloud::vocab_tombstones(*store_, "dictionary")->empty());
  // Renaming leaves a tombstone of the old key.
  auto renamed = *sorv_lib::dictionary_rows(*store_);
  ASSERT_TRUE(cloud::update_dictionary_entry(*store_, renamed.at(0).id, " Went ", "w"));
  EXPECT_EQ(*cloud::vocab_tombstones(*store_, "dictionary"), std::vector<std::string>{"gone"});
  EXPECT_EQ(terms(), std::vector<std::string>{"Went"});
}

// The account holds a word; this device pulls it and deletes it, and the push after the
// delete drops it from the account; another device then adds it again on the account. The
// next start's pull brings it back here and its push keeps it on the account.
TEST_F(VocabSyncTest, AReAddOnAnotherDeviceAfterALocalDeleteSurvives) {
  const std::string token = sign_in(kAnn);
  enum class Via { PageCommand, McpTool };
  struct Case {
    const char* kind;
    Via via;
  };
  const Case cases[] = {{"dictionary", Via::PageCommand},
                        {"snippets", Via::PageCommand},
                        {"dictionary", Via::McpTool},
                        {"snippets", Via::McpTool}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string word = "foo" + std::to_string(n++);
    SCOPED_TRACE(std::string(c.kind) + (c.via == Via::McpTool ? " (MCP tool)" : " (page)"));
    const bool dict = std::string(c.kind) == "dictionary";
    const ojson entry = dict ? ojson{{"term", word}, {"replacement", "r"}}
                             : ojson{{"trigger", word}, {"expansion", "e"}, {"uses", 0}};
    auto local = [&] { return dict ? terms() : triggers(); };
    auto remote_has = [&] {
      const auto remote = backend_.vocab(kAnn, c.kind);
      for (const auto& e : remote) {
        if (e[dict ? "term" : "trigger"] == word) return true;
      }
      return false;
    };
    auto local_has = [&] {
      auto words = local();
      return std::find(words.begin(), words.end(), word) != words.end();
    };

    backend_.set_vocab(kAnn, c.kind, ojson::array({entry}));
    pull();
    ASSERT_TRUE(local_has());

    // The delete, as the page command or the MCP tool makes it, and the push that follows.
    std::int64_t id = 0;
    if (dict) {
      auto rows = sorv_lib::dictionary_rows(*store_);
      for (const auto& row : *rows) {
        if (row.term == word) id = row.id;
      }
    } else {
      auto rows = sorv_lib::snippet_rows(*store_);
      for (const auto& row : *rows) {
        if (row.trigger == word) id = row.id;
      }
    }
    const auto puts = backend_.count("PUT", std::string("/me/") + c.kind);
    if (c.via == Via::PageCommand) {
      // The page's delete through the dispatcher, which schedules the push as the
      // application wires it.
      EXPECT_EQ(page_command(dict ? "delete_dict_entry" : "delete_snippet", {{"id", id}}), "null");
      ASSERT_TRUE(backend_.wait_for("PUT", std::string("/me/") + c.kind, puts + 1));
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(cloud()->push_queue_mutex);
        return !cloud()->push_running;
      }));
    } else {
      // What the MCP removal tools do: the removal, then the push with the session's token.
      ASSERT_TRUE(dict ? *cloud::remove_dictionary_entry(*store_, id)
                       : *cloud::remove_snippet_entry(*store_, id));
      ASSERT_TRUE(cloud::vocab_push(backend_.url(), token, *store_));
    }
    ASSERT_FALSE(remote_has());
    EXPECT_TRUE(cloud::vocab_tombstones(*store_, c.kind)->empty());

    // Another device adds it again; this device starts again.
    auto again = backend_.vocab(kAnn, c.kind);
    again.push_back(entry);
    backend_.set_vocab(kAnn, c.kind, again);
    pull();
    EXPECT_TRUE(local_has());
    EXPECT_TRUE(remote_has());
    pull();
    EXPECT_TRUE(remote_has());
  }
}

// A push that fails keeps the tombstone: the next pull still does not bring the word back.
TEST_F(VocabSyncTest, ATombstoneStaysUntilAPushWithoutItsKeySucceeds) {
  const std::string token = sign_in(kAnn);
  backend_.set_vocab(kAnn, "dictionary", ojson::parse(R"([{"term":"keep","replacement":"k"}])"));
  pull();
  auto rows = sorv_lib::dictionary_rows(*store_);
  const auto id = rows->at(0).id;
  ASSERT_TRUE(*cloud::remove_dictionary_entry(*store_, id));
  backend_.queue("PUT", "/me/dictionary", Reply::json(500, {{"error", "down"}}));
  EXPECT_FALSE(cloud::vocab_push(backend_.url(), token, *store_));
  EXPECT_EQ(*cloud::vocab_tombstones(*store_, "dictionary"), std::vector<std::string>{"keep"});
  pull();  // the account still holds it: not brought back, and this push drops it there
  EXPECT_TRUE(terms().empty());
  EXPECT_EQ(backend_.vocab(kAnn, "dictionary"), ojson::array());
  EXPECT_TRUE(cloud::vocab_tombstones(*store_, "dictionary")->empty());
}

TEST_F(VocabSyncTest, AFailedPullIsRetriedByTheNextCallForTheSameAccount) {
  sign_in(kAnn);
  backend_.queue("GET", "/me/snippets", Reply::text(503, std::string(1000, 'z')));
  LogCapture logs;
  cloud::spawn_vocab_reconcile(cloud(), "  Ann@Example.COM ");
  ASSERT_TRUE(eventually([&] { return !last_key(); }));
  EXPECT_TRUE(logged(logs,
                     "vocab sync reconcile failed (local copy is unaffected): fetch "
                     "snippets failed (503 Service Unavailable): " +
                         std::string(300, 'z')));
  EXPECT_FALSE(logged(logs, std::string(301, 'z')));
  EXPECT_EQ(backend_.count("PUT", "/me/dictionary"), 0u);

  cloud::spawn_vocab_reconcile(cloud(), "ann@example.com");
  ASSERT_TRUE(backend_.wait_for("PUT", "/me/snippets", 1));
  EXPECT_EQ(last_key(), kAnn);
  // The same account again, in another spelling: no second pull.
  cloud::spawn_vocab_reconcile(cloud(), " ANN@example.com");
  EXPECT_EQ(backend_.count("GET", "/me/dictionary"), 2u);
}

TEST_F(VocabSyncTest, TheDictionaryPushFailureIsReportedAfterTheSnippetsWent) {
  sign_in(kAnn);
  backend_.queue("PUT", "/me/dictionary", Reply::text(500, "boom"));
  auto pushed = cloud::vocab_push(backend_.url(), *session_->access_token(), *store_);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(fmt_app_error(pushed.error()),
            "sync dictionary failed (500 Internal Server Error): boom");
  EXPECT_EQ(backend_.count("PUT", "/me/snippets"), 1u);
  EXPECT_EQ(backend_.requests("PUT", "/me/snippets").at(0).body, R"({"entries":[]})");
}

TEST_F(VocabSyncTest, PullErrorsInsertNothing) {
  sign_in(kAnn);
  backend_.set_vocab(kAnn, "dictionary", ojson::parse(R"([{"term":"A","replacement":"a"}])"));
  backend_.queue("GET", "/me/snippets", Reply::text(200, R"({"entries":[{"trigger":"t"}]})"));
  LogCapture logs;
  pull();
  EXPECT_TRUE(terms().empty());
  EXPECT_TRUE(logged(logs, "reconcile failed (local copy is unaffected): json: "));
}

// Ann signs out and Bob signs in while Ann's pull waits for her dictionary: her lists go to
// her rows only, and Bob's rows never reach her account.
TEST_F(VocabSyncTest, AnAccountSwitchDuringThePullKeepsEachAccountsLists) {
  sign_in(kAnn);
  backend_.set_vocab(kAnn, "dictionary",
                     ojson::parse(R"([{"term":"Initech","replacement":"Initech"}])"));
  std::promise<void> release;
  auto released = release.get_future().share();
  backend_.on("GET", "/me/dictionary", [released](const RecordedRequest&) {
    released.wait();
    return Reply::json(200, {{"entries", {{{"term", "Initech"}, {"replacement", "Initech"}}}}});
  });
  auto pending = std::async(std::launch::async, [this] { pull(); });
  ASSERT_TRUE(backend_.wait_for("GET", "/me/dictionary", 1));
  sign_in(kBob);
  ASSERT_TRUE(sorv_lib::insert_dictionary_row(*store_, "Bob's client", "Bob's client"));
  release.set_value();
  pending.get();
  EXPECT_EQ(terms(), std::vector<std::string>{"Bob's client"});
  for (const auto& put : backend_.vocab_puts()) {
    EXPECT_EQ(put.body.dump().find("Bob"), std::string::npos) << put.body.dump();
  }
  EXPECT_EQ(backend_.vocab(kAnn, "dictionary").dump().find("Bob"), std::string::npos);
  store_->set_user_key(kAnn);
  EXPECT_EQ(terms(), std::vector<std::string>{"Initech"});
}

TEST_F(VocabSyncTest, NoKeyOrAnotherAccountsKeySendsNothing) {
  // Signed in as Ann, but no account scoped, then Bob's rows scoped.
  auto token = auth_.issue(kAnn);
  ASSERT_TRUE(session_->store_access_token(token.access));
  for (std::optional<std::string> key :
       {std::optional<std::string>(), std::optional<std::string>(kBob)}) {
    store_->set_user_key(key);
    pull();
    run(cloud::vocab_push_task(cloud()));
  }
  EXPECT_TRUE(backend_.requests().empty());
  set_proxy_url(std::nullopt);
  store_->set_user_key(kAnn);
  auto backend = run(cloud::vocab_backend(cloud()));
  EXPECT_EQ(fmt_app_error(backend.error()), "Backend URL not configured");
}

TEST_F(VocabSyncTest, QuickEditsPushOneAtATimeAndTheLastPutHoldsTheFinalLists) {
  sign_in(kAnn);
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  for (const char* path : {"/me/dictionary", "/me/snippets"}) {
    backend_.on("PUT", path, [&, path](const RecordedRequest& r) {
      const int now_in = ++in_flight;
      int seen = most.load();
      while (now_in > seen && !most.compare_exchange_weak(seen, now_in)) {
      }
      std::this_thread::sleep_for(2ms);
      --in_flight;
      (void)path;
      (void)r;
      return Reply::json(200, {{"ok", true}});
    });
  }
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(cloud::add_dictionary_entry(*store_, "term" + std::to_string(i), "r"));
    cloud::schedule_vocab_push(cloud());
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(cloud()->push_queue_mutex);
    return !cloud()->push_running;
  }));
  EXPECT_EQ(most.load(), 1);
  auto puts = backend_.requests("PUT", "/me/dictionary");
  ASSERT_FALSE(puts.empty());
  EXPECT_EQ(puts.back().json()["entries"].size(), 50u);
}

}  // namespace
}  // namespace sorv_test

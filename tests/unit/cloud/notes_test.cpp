// Notes sync: the three-way merge, one slot's sync against the stand-in backend's revisions,
// the full sync with the server's list, and deletions that stay deleted.
#include <future>

#include "cloud/notes_api.h"
#include "unit/cloud/cloud_fixture.h"

namespace sorv_test {
namespace {

using namespace std::chrono_literals;
using sorv_lib::fmt_app_error;
using sorv_lib::LocalNote;
namespace cloud = sorv_lib::cloud;
using Outcome = cloud::NoteMergeOutcome;
using ojson = nlohmann::ordered_json;

TEST(NoteMerge, TheFirstRuleThatHoldsDecides) {
  struct Case {
    const char* base;
    const char* local;
    const char* remote;
    const char* text;
    Outcome outcome;
  };
  // Each row is base, local, remote, then the expected text and outcome. When both sides only
  // append to the base, the remote addition comes first: "Hello"/"Hello world"/"Hello there" gives
  // "Hello\n\nthere\n\nworld". A local change that only adds blanks counts as no addition. When
  // neither side appends, the remote text comes first, then the marker and the local text. An
  // unchanged local side takes the remote text, even an empty one; an unchanged remote side, or
  // two equal sides, keeps the local text.
  const Case cases[] = {
      {"Hello", "Hello world", "Hello there", "Hello\n\nthere\n\nworld", Outcome::CombinedAppends},
      {"", "a", "b", "b\n\na", Outcome::CombinedAppends},
      {"x", "x  ", "x y", "x\n\ny", Outcome::CombinedAppends},
      {"abc", "xbc", "abd", "abd\n\n--- kept from your other device ---\nxbc", Outcome::KeptBoth},
      // One side empty (a slot deleted on the server, a note cleared here): no separator with
      // nothing on one side of it.
      {"x", "x and more", "", "x and more", Outcome::KeptBoth},
      {"abc", "", "abd", "abd", Outcome::KeptBoth},
      {"same", "same", "", "", Outcome::TookRemote},
      {"b", "mine", "b", "mine", Outcome::KeptLocal},
      {"b", "both", "both", "both", Outcome::KeptLocal},
  };
  for (const auto& c : cases) {
    auto merged = cloud::merge_notes(c.base, c.local, c.remote);
    EXPECT_EQ(merged.text, c.text) << c.base << "|" << c.local << "|" << c.remote;
    EXPECT_EQ(merged.outcome, c.outcome) << c.base << "|" << c.local << "|" << c.remote;
  }
  // A blank second text leaves the first one exactly as it is, spaces included, while an empty
  // first text gives the second one trimmed.
  EXPECT_EQ(cloud::join_note_texts("  text ", "   "), "  text ");
  EXPECT_EQ(cloud::join_note_texts("", "  b "), "b");
}

TEST(NoteWire, RemoteNotesAreReadStrictly) {
  // Extra fields are accepted. A fractional revision, a duplicate key, a null document, a null
  // body and a missing revision are each rejected.
  EXPECT_TRUE(cloud::parse_remote_note(R"({"body":"x","revision":3,"extra":true})"));
  for (const char* body :
       {R"({"body":"x","revision":1.5})", R"({"body":"x","body":"y","revision":1})", R"(null)",
        R"({"body":null,"revision":1})", R"({"body":"x"})"}) {
    EXPECT_FALSE(cloud::parse_remote_note(body)) << body;
  }
}

class NotesTest : public CloudFixture {
 protected:
  // Every test starts as Ann, so the store is scoped to her rows.
  void SetUp() override { sign_in(kAnn); }
  LocalNote local(const std::string& slot = "default") {
    // `find_note` answers a result that holds an optional row; a missing row fails the test and
    // reads as an empty note.
    auto note = cloud::find_note(*store_, slot);
    EXPECT_TRUE(note && *note) << slot;
    return note && *note ? **note : LocalNote{};
  }
  void save(LocalNote note) { ASSERT_TRUE(sorv_lib::save_note(*store_, note)); }
  sorv_lib::Result<cloud::NoteSyncResult> sync(const std::string& slot = "default") {
    // Runs one slot's sync on the runtime and blocks until it ends.
    return run(cloud::sync_note_slot(cloud(), slot));
  }
};

TEST_F(NotesTest, AnUnchangedServerAndNoLocalEditSendNoPut) {
  // The fields are body, base, revision and slot, in that order. Here body equals base and the
  // revision matches the server's, so the only request is the GET.
  save({"text", "text", 4, "default"});
  backend_.set_note(kAnn, "default", {"text", 4});
  auto r = sync();
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  EXPECT_FALSE(r->outcome);
  EXPECT_EQ(
      cloud::to_json(*r).dump(),
      R"({"state":{"body":"text","base":"text","revision":4,"slot":"default"},"outcome":null})");
  EXPECT_EQ(backend_.count("GET", "/me/notes"), 1u);
  EXPECT_EQ(backend_.count("PUT", "/me/notes"), 0u);
}

TEST_F(NotesTest, ALocalEditIsSentAgainstTheLocalRevision) {
  save({"text and more", "text", 4, "default"});
  backend_.set_note(kAnn, "default", {"text", 4});
  auto r = sync();
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  EXPECT_EQ(backend_.requests("PUT", "/me/notes").at(0).body,
            R"({"body":"text and more","base_revision":4,"slot":"default"})");
  EXPECT_EQ(local().body, "text and more");
  EXPECT_EQ(local().base, "text and more");
  EXPECT_EQ(local().revision, 5);
  EXPECT_EQ(backend_.note(kAnn, "default")->body, "text and more");
}

TEST_F(NotesTest, AServerChangeIsTakenAndANoteClearedElsewhereIsClearedHere) {
  save({"old", "old", 1, "default"});
  // The local row is unedited (body equals base), so the server's newer revision is taken even
  // though its body is empty.
  backend_.set_note(kAnn, "default", {"", 2});
  auto r = sync();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, Outcome::TookRemote);
  EXPECT_EQ(local().body, "");
  EXPECT_EQ(local().revision, 2);
}

TEST_F(NotesTest, AfterTwoConflictsTheRowHoldsTheSecondMerge) {
  save({"base\nmine", "base", 1, "default"});
  backend_.set_note(kAnn, "default", {"base\ntheirs", 2});
  // The GET copy at revision 2 gives the first merge. Its PUT gets the first 409, which holds
  // revision 3 and gives the second merge. That PUT gets the second 409 at revision 4, which gives
  // the third merge. No third PUT follows: the third merge is kept with the base and revision of
  // the last server copy.
  backend_.queue("PUT", "/me/notes",
                 Reply::json(409, {{"body", "base\ntheirs\nmore"}, {"revision", 3}}));
  backend_.queue("PUT", "/me/notes",
                 Reply::json(409, {{"body", "base\ntheirs\nmore\nlast"}, {"revision", 4}}));
  auto r = sync();
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  EXPECT_EQ(r->outcome, Outcome::CombinedAppends);  // the first merge's
  EXPECT_EQ(backend_.count("PUT", "/me/notes"), 2u);
  const LocalNote row = local();
  EXPECT_EQ(row.base, "base\ntheirs\nmore\nlast");
  EXPECT_EQ(row.revision, 4);
  // The second merge: the working text against the second server copy.
  const auto first = cloud::merge_notes("base", "base\nmine", "base\ntheirs").text;
  const auto second = cloud::merge_notes("base\ntheirs", first, "base\ntheirs\nmore").text;
  EXPECT_EQ(row.body,
            cloud::merge_notes("base\ntheirs\nmore", second, "base\ntheirs\nmore\nlast").text);
  EXPECT_EQ(r->state, row);
}

// The stand-in answers a slot the account does not have as the backend does: an empty note at
// revision 0 that is not stored until a PUT creates it.
TEST_F(NotesTest, ASlotTheServerDoesNotHaveReadsAsEmptyUntilTheFirstPut) {
  // Local and server both read as empty at revision 0, so nothing differs and no PUT is sent. Once
  // the body is edited, the first PUT creates the slot at revision 1.
  save({"", "", 0, "n-new"});
  auto read = sync("n-new");
  ASSERT_TRUE(read) << fmt_app_error(read.error());
  EXPECT_EQ(read->state, (LocalNote{"", "", 0, "n-new"}));
  EXPECT_EQ(backend_.count("PUT", "/me/notes"), 0u);
  EXPECT_FALSE(backend_.note(kAnn, "n-new"));
  save({"first words", "", 0, "n-new"});
  ASSERT_TRUE(sync("n-new"));
  ASSERT_TRUE(backend_.note(kAnn, "n-new"));
  EXPECT_EQ(backend_.note(kAnn, "n-new")->body, "first words");
  EXPECT_EQ(backend_.note(kAnn, "n-new")->revision, 1);
}

TEST_F(NotesTest, ErrorsLeaveTheRowAlone) {
  // The replies queued one by one each affect a single request. A 404 on the GET, a 500 on the PUT
  // (the body "edit" differs from its empty base, so a PUT is sent) and a body that is not a
  // string each fail the sync, and the row is never touched. Clearing the backend URL fails the
  // sync with a setting error.
  save({"edit", "", 0, "default"});
  backend_.queue("GET", "/me/notes", Reply::text(404, "gone"));
  EXPECT_EQ(fmt_app_error(sync().error()), "notes unavailable (404)");
  backend_.queue("PUT", "/me/notes", Reply::text(500, "x"));
  EXPECT_EQ(fmt_app_error(sync().error()), "note not saved (500)");
  backend_.queue("GET", "/me/notes", Reply::text(200, R"({"body":1,"revision":1})"));
  EXPECT_TRUE(fmt_app_error(sync().error()).starts_with("http: "));
  EXPECT_EQ(local(), (LocalNote{"edit", "", 0, "default"}));
  set_proxy_url(std::nullopt);
  EXPECT_EQ(fmt_app_error(sync().error()), "Backend URL not configured");
}

TEST_F(NotesTest, NothingIsSentForAnotherAccountsRows) {
  // The rows are Bob's but the tokens are Ann's: both syncs refuse, and the delete only removes
  // the local row. The empty request log shows that no GET, PUT, list or DELETE was sent.
  store_->set_user_key(kBob);  // the session is Ann's
  EXPECT_EQ(fmt_app_error(sync().error()), "not signed in");
  EXPECT_EQ(fmt_app_error(run(cloud::notes_sync_all(cloud())).error()), "not signed in");
  save({"bob's", "", 0, "work"});
  ASSERT_TRUE(run(cloud::notes_delete(cloud(), "work")));
  EXPECT_FALSE(*cloud::find_note(*store_, "work"));
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(NotesTest, AnEditDuringTheRequestsIsMergedIntoTheSyncedText) {
  save({"base\nfirst", "base", 1, "default"});
  backend_.set_note(kAnn, "default", {"base", 1});
  // The PUT handler waits on this shared future, so the test can save an edit while the request is
  // in flight. On release, the handler stores exactly what was sent at revision 2.
  std::promise<void> release;
  auto released = release.get_future().share();
  backend_.on("PUT", "/me/notes", [this, released](const RecordedRequest& r) {
    released.wait();
    auto body = r.json();
    backend_.set_note(kAnn, "default", {body["body"].get<std::string>(), 2});
    return Reply::json(200, {{"body", body["body"]}, {"revision", 2}});
  });
  // The sync runs on its own thread, so this thread is free to edit the row once the PUT has
  // arrived.
  auto pending = std::async(std::launch::async, [&] { return sync(); });
  ASSERT_TRUE(backend_.wait_for("PUT", "/me/notes", 1));
  save({"base\nfirst\nsecond", "base", 1, "default"});  // typed while the PUT is held
  release.set_value();
  auto r = pending.get();
  ASSERT_TRUE(r) << fmt_app_error(r.error());
  // The row keeps the newer body, while its base and revision are the ones that were synced. The
  // body still differs from its base, so the edit counts as unsent.
  const LocalNote row = local();
  EXPECT_EQ(row.body, "base\nfirst\nsecond");
  EXPECT_EQ(row.base, "base\nfirst");
  EXPECT_EQ(row.revision, 2);
  // The next sync sends the edit.
  backend_.on("PUT", "/me/notes", [this](const RecordedRequest& r) {
    auto body = r.json();
    backend_.set_note(kAnn, "default", {body["body"].get<std::string>(), 3});
    return Reply::json(200, {{"body", body["body"]}, {"revision", 3}});
  });
  ASSERT_TRUE(sync());
  EXPECT_EQ(backend_.note(kAnn, "default")->body, "base\nfirst\nsecond");
}

// Ann signs out and Bob signs in while Ann's sync waits for the backend: Ann's text stays
// Ann's, locally and on Bob's account, and the pages (now Bob's) are told "not signed in".
TEST_F(NotesTest, AnAccountSwitchDuringTheSyncKeepsTheTextWithItsAccount) {
  // Each call answers its error text, or none when it succeeded.
  auto error_of = [](const auto& result) {
    // Turns a result into its error text, or into no value when the call succeeded.
    return result ? std::optional<std::string>() : std::optional(fmt_app_error(result.error()));
  };
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> call;
  };
  const Case cases[] = {
      {"one slot", [&] { return error_of(sync()); }},
      {"every slot", [&] { return error_of(run(cloud::notes_sync_all(cloud()))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again as Ann, because the case before it ended with Bob signed in. The
    // request log is cleared so that `wait_for` counts from zero.
    sign_in(kAnn);
    backend_.clear_requests();
    backend_.set_note(kAnn, "default", {"Ann's plans", 4});
    std::promise<void> release;
    auto released = release.get_future().share();
    // Holds the GET for Ann's default slot until Bob has signed in.
    backend_.on("GET", "/me/notes?slot=default", [released](const RecordedRequest&) {
      released.wait();
      return Reply::json(200, {{"body", "Ann's plans"}, {"revision", 4}});
    });
    auto pending = std::async(std::launch::async, c.call);
    ASSERT_TRUE(backend_.wait_for("GET", "/me/notes", 1));
    // Swaps both the tokens and the store's rows to Bob while Ann's request is still held.
    sign_in(kBob);
    release.set_value();
    EXPECT_EQ(pending.get(), "not signed in");
    // None of Bob's rows may hold Ann's text, neither in the body nor in the base.
    auto bobs = cloud::load_all_notes(*store_);
    ASSERT_TRUE(bobs);
    for (const auto& note : *bobs) {
      EXPECT_EQ(note.body.find("Ann"), std::string::npos) << note.slot;
      EXPECT_EQ(note.base.find("Ann"), std::string::npos) << note.slot;
    }
    // No PUT reached Bob's account either.
    EXPECT_FALSE(backend_.note(kBob, "default").has_value());
    // Back on Ann's rows, her text has been stored where it belongs.
    store_->set_user_key(kAnn);
    EXPECT_EQ(local().body, "Ann's plans");
  }
}

TEST_F(NotesTest, SyncAllTakesLocalThenDefaultThenTheServersSlotsOnce) {
  backend_.set_note(kAnn, "n-1", {"one", 1});
  // The list names n-1 twice, then default, then a slot with '&' and '='. The results hold default
  // first and each slot once, and each slot is percent-encoded in its query.
  backend_.on(
      "GET", "/me/notes/list",
      Reply::json(
          200,
          {{"notes",
            {{{"slot", "n-1"}}, {{"slot", "n-1"}}, {{"slot", "default"}}, {{"slot", "a&b=c"}}}}}));
  auto all = run(cloud::notes_sync_all(cloud()));
  ASSERT_TRUE(all) << fmt_app_error(all.error());
  std::vector<std::string> slots;
  for (const auto& r : *all) slots.push_back(r.state.slot);
  EXPECT_EQ(slots, (std::vector<std::string>{"default", "n-1", "a&b=c"}));
  EXPECT_EQ(local("n-1").body, "one");
  std::vector<std::string> targets;
  for (const auto& r : backend_.requests("GET", "/me/notes")) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/me/notes?slot=default", "/me/notes?slot=n-1",
                                               "/me/notes?slot=a%26b%3Dc"}));
}

TEST_F(NotesTest, SyncAllSkipsFailingSlotsAndAnUnreadableList) {
  save({"x", "", 0, "work"});
  // The list fails and the work slot's GET fails, yet the full sync still succeeds with the one
  // slot it could sync.
  backend_.on("GET", "/me/notes/list", Reply::text(500, "down"));
  backend_.on("GET", "/me/notes?slot=work", Reply::text(503, "no"));
  auto all = run(cloud::notes_sync_all(cloud()));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->at(0).state.slot, "default");
}

TEST_F(NotesTest, ADeleteWithTheBackendDownStaysDeleted) {
  save({"keep me out", "keep me out", 1, "work"});
  backend_.set_note(kAnn, "work", {"keep me out", 1});
  // The default slot is refused before any request is sent.
  EXPECT_EQ(fmt_app_error(run(cloud::notes_delete(cloud(), "default")).error()),
            "The first note cannot be deleted; clear it instead.");
  EXPECT_EQ(backend_.count("DELETE", "/me/notes"), 0u);

  backend_.queue("DELETE", "/me/notes", Reply::text(503, "down"));
  // The DELETE fails with 503, but the local row goes all the same and a tombstone keeps the
  // slot's name.
  ASSERT_TRUE(run(cloud::notes_delete(cloud(), "work")));
  EXPECT_FALSE(*cloud::find_note(*store_, "work"));
  EXPECT_EQ(*cloud::note_tombstones(*store_), std::vector<std::string>{"work"});

  // The full sync asks again, and never brings the slot back.
  backend_.queue("DELETE", "/me/notes", Reply::text(503, "still down"));
  // The backend still has the slot, yet the full sync neither lists it nor creates it again; it
  // retries the queued-to-fail DELETE, so there are two DELETEs in all.
  auto all = run(cloud::notes_sync_all(cloud()));
  ASSERT_TRUE(all);
  for (const auto& r : *all) EXPECT_NE(r.state.slot, "work");
  EXPECT_FALSE(*cloud::find_note(*store_, "work"));
  EXPECT_EQ(backend_.count("DELETE", "/me/notes"), 2u);

  ASSERT_TRUE(run(cloud::notes_sync_all(cloud())));
  EXPECT_EQ(backend_.count("DELETE", "/me/notes"), 3u);
  EXPECT_FALSE(backend_.note(kAnn, "work"));
  EXPECT_TRUE(cloud::note_tombstones(*store_)->empty());
  EXPECT_FALSE(*cloud::find_note(*store_, "work"));
}

// A full sync lists the slots, then the slot is deleted before its turn comes: it is not
// created again, whether the backend confirmed the delete before the slot's turn (fast) or
// only after the whole sync (slow).
TEST_F(NotesTest, ASlotDeletedDuringAFullSyncStaysDeleted) {
  // Fast: the delete has finished before the list answers, and the backend's note reads as an
  // unknown slot. Slow: the DELETE is held until the full sync returns, so the tombstone is still
  // there when n-A's turn comes.
  for (bool fast_delete : {true, false}) {
    SCOPED_TRACE(fast_delete ? "fast DELETE" : "slow DELETE");
    backend_.clear_requests();
    save({"a", "a", 1, "n-A"});
    backend_.set_note(kAnn, "n-A", {"a", 1});
    std::promise<void> deleted, synced;
    auto deleted_done = deleted.get_future().share();
    auto synced_done = synced.get_future().share();
    // The list answer waits until the delete has happened here.
    backend_.on("GET", "/me/notes/list", [&, deleted_done](const RecordedRequest&) {
      deleted_done.wait();
      return Reply::json(200, {{"notes", {{{"slot", "default"}}, {{"slot", "n-A"}}}}});
    });
    if (!fast_delete) {
      // The backend answers the delete only once the full sync is over.
      backend_.on("DELETE", "/me/notes", [synced_done](const RecordedRequest&) {
        synced_done.wait();
        return Reply::json(200, {{"ok", true}});
      });
    } else {
      backend_.on("DELETE", "/me/notes", [this](const RecordedRequest& r) {
        backend_.set_note(kAnn, *r.param("slot"), {"", 0});  // reads as an unknown slot
        return Reply::json(200, {{"ok", true}});
      });
    }
    // The full sync and the delete each run on their own thread, since each blocks on the other's
    // progress.
    auto all = std::async(std::launch::async, [&] { return run(cloud::notes_sync_all(cloud())); });
    ASSERT_TRUE(backend_.wait_for("GET", "/me/notes/list", 1));
    auto removal =
        std::async(std::launch::async, [&] { return run(cloud::notes_delete(cloud(), "n-A")); });
    if (fast_delete) {
      ASSERT_TRUE(removal.get());
    } else {
      ASSERT_TRUE(backend_.wait_for("DELETE", "/me/notes", 1));
    }
    // The list is released once the delete has finished (fast) or once its DELETE has reached the
    // backend (slow).
    deleted.set_value();
    auto results = all.get();
    // Released only after the full sync has returned, so the slow DELETE answers after it.
    synced.set_value();
    if (!fast_delete) {
      ASSERT_TRUE(removal.get());
    }
    ASSERT_TRUE(results) << fmt_app_error(results.error());
    for (const auto& r : *results) EXPECT_NE(r.state.slot, "n-A");
    EXPECT_FALSE(*cloud::find_note(*store_, "n-A"));

    // The next full sync retires the tombstone and still does not bring the slot back.
    backend_.on("GET", "/me/notes/list", Reply::json(200, {{"notes", ojson::array()}}));
    backend_.on("DELETE", "/me/notes", Reply::json(200, {{"ok", true}}));
    ASSERT_TRUE(run(cloud::notes_sync_all(cloud())));
    EXPECT_FALSE(*cloud::find_note(*store_, "n-A"));
    EXPECT_TRUE(cloud::note_tombstones(*store_)->empty());
  }
}

TEST_F(NotesTest, ClearingEmptiesTheAccountsCopiesAtTheNextSync) {
  save({"first", "first", 1, "default"});
  save({"other", "other", 1, "n-2"});
  backend_.set_note(kAnn, "default", {"first", 1});
  backend_.set_note(kAnn, "n-2", {"other", 1});
  // Clearing empties the default row but keeps its base "first" and revision 1, so the next sync
  // sends the empty body against revision 1. The other slots are deleted on the server and here.
  auto cleared = cloud::clear_notes(*store_);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, (LocalNote{"", "first", 1, "default"}));
  ASSERT_TRUE(run(cloud::notes_sync_all(cloud())));
  EXPECT_EQ(backend_.note(kAnn, "default")->body, "");
  EXPECT_FALSE(backend_.note(kAnn, "n-2"));
  auto rows = cloud::load_all_notes(*store_);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->at(0).slot, "default");
}

}  // namespace
}  // namespace sorv_test

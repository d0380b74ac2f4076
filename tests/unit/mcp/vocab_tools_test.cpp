// The MCP vocabulary tools against the stand-in backend: a removal pushes the lists, and the
// pushed removal does not keep a later re-add on another device away from this computer.
#include <fstream>

#include <fmt/format.h>

#include "cloud/vocab_sync.h"
#include "mcp/tools.h"
#include "settings/settings.h"
#include "store/queries.h"
#include "unit/cloud/cloud_fixture.h"

namespace sorv_test {
namespace {

using ojson = nlohmann::ordered_json;
namespace cloud = sorv_lib::cloud;
namespace mcp = sorv_lib::mcp;

// Builds on the cloud fixture: signs in, keeps the credentials and installs the session store
// process-wide. It then writes settings whose proxy_url points at the fixture backend, and only
// after that builds the tool router on the shared store with the signed-in account.
class McpVocabToolsTest : public CloudFixture {
 protected:
  void SetUp() override {
    // The tools check the token's expiry against the real time.
    mp_.clock->set_wall(std::chrono::system_clock::now());
    sign_in(kAnn);
    ASSERT_TRUE(session_->remember_credentials(kAnn, "pw-ann"));
    sorv_lib::install_session_store(session_);
    auto settings = sorv_lib::default_settings();
    settings.proxy_url = backend_.url();
    auto text = sorv_lib::write_settings_json(settings);
    ASSERT_TRUE(text);
    std::ofstream(dir_ / "tools-settings.json") << *text;
    handler_ = mcp::build_tool_router(store_, dir_ / "tools-settings.json", kAnn);
  }
  // The session store is installed globally, so it is removed here to keep it from reaching other
  // tests.
  void TearDown() override { sorv_lib::install_session_store(nullptr); }

  // EXPECT rather than ASSERT: on failure the call returns an empty string, which then also fails
  // the caller's comparison.
  std::string call(const std::string& tool, ojson args) {
    auto result = mcp::call_tool(handler_, ojson{{"name", tool}, {"arguments", std::move(args)}});
    EXPECT_TRUE(result) << tool;
    return result ? (*result)["content"][0]["text"].get<std::string>() : "";
  }

  mcp::McpHandler handler_;
};

// The same flow runs for the dictionary and for snippets. The backend is seeded with "foo", a
// reconcile pulls it into the local store, and the tool removes it by local id. That removal must
// also clear the backend copy.
TEST_F(McpVocabToolsTest, ARemovalPushedByTheToolLetsALaterReAddElsewhereThrough) {
  struct Case {
    const char* kind;
    const char* key;     // the entry's key on the wire
    const char* remove;  // the tool
    const char* id_arg;
    ojson entry;
  };
  const Case cases[] = {
      {"dictionary", "term", "remove_vocabulary_term", "term_id",
       ojson{{"term", "foo"}, {"replacement", "r"}}},
      {"snippets", "trigger", "remove_snippet", "snippet_id",
       ojson{{"trigger", "foo"}, {"expansion", "e"}, {"uses", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const bool dict = std::string(c.kind) == "dictionary";
    // Looks up the local row whose term or trigger is "foo". Its id is what the removal tool
    // takes.
    auto local_id = [&]() -> std::optional<std::int64_t> {
      if (dict) {
        auto rows = sorv_lib::dictionary_rows(*store_);
        for (const auto& row : *rows) {
          if (row.term == "foo") return row.id;
        }
      } else {
        auto rows = sorv_lib::snippet_rows(*store_);
        for (const auto& row : *rows) {
          if (row.trigger == "foo") return row.id;
        }
      }
      return std::nullopt;
    };
    auto remote_has = [&] {
      const auto remote = backend_.vocab(kAnn, c.kind);
      for (const auto& e : remote) {
        if (e[c.key] == "foo") return true;
      }
      return false;
    };
    // Seeding the backend and then reconciling is what creates the local row. Without the
    // reconcile, local_id would find nothing.
    backend_.set_vocab(kAnn, c.kind, ojson::array({c.entry}));
    run(cloud::vocab_reconcile(cloud()));
    auto id = local_id();
    ASSERT_TRUE(id);

    EXPECT_EQ(call(c.remove, ojson{{c.id_arg, *id}}),
              fmt::format("Removed {} {}. Synced to the account, so it now also guides "
                          "transcription.",
                          dict ? "dictionary term" : "snippet", *id));
    EXPECT_FALSE(remote_has());

    // Another device adds it again; the desktop application starts here.
    backend_.set_vocab(kAnn, c.kind, ojson::array({c.entry}));
    run(cloud::vocab_reconcile(cloud()));
    EXPECT_TRUE(local_id());
    EXPECT_TRUE(remote_has());
  }
}

}  // namespace
}  // namespace sorv_test

// The account, note-sync, team and sign-in commands through the real dispatcher: argument
// decoding before any body runs, and the bodies' first refusals while signed out.
#include "cloud/cloud.h"
#include "unit/commands/command_fixture.h"

namespace sorv_test {
namespace {

class CloudCommandsTest : public CommandFixture {
 protected:
  CloudCommandsTest() {
    // The cloud services share the fixture's runtime, settings and memory clock, so their work
    // runs on the same workers that the destructor shuts down.
    sorv_lib::cloud::CloudServices services;
    services.runtime = state->runtime;
    services.settings = state->settings;
    services.clock = mem.clock;
    // Each URL a command would open is recorded here instead of launched, so a test can check that
    // none was opened.
    services.open_url = [this](const std::string& url) -> sorv_lib::Result<void> {
      opened.push_back(url);
      return {};
    };
    state->cloud = std::make_shared<sorv_lib::cloud::Cloud>(std::move(services));
  }
  // Releases the cloud object before CommandFixture's destructor shuts the runtime down, because
  // the base destructor runs after this one.
  ~CloudCommandsTest() override { state->cloud.reset(); }

  std::vector<std::string> opened;
};

TEST_F(CloudCommandsTest, ArgumentsAreDecodedBeforeTheBodyRuns) {
  struct Case {
    const char* command;
    nlohmann::json args;
    const char* key;
  };
  // Each case gives the key whose decoding is expected to fail first. In the format_text case that
  // key is not among the given arguments at all.
  const Case cases[] = {
      {"team_revoke_invitation", {{"proxyUrl", "x"}, {"invitationId", "42"}}, "invitationId"},
      {"team_invite", {{"proxyUrl", "x"}}, "email"},
      {"team_get_info", nlohmann::json::object(), "proxyUrl"},
      {"format_text", {{"text", "t"}, {"fmtMode", ""}}, "chatCasual"},
      {"notes_delete", nlohmann::json::object(), "slot"},
      {"start_signin", {{"provider", "Google"}}, "provider"},
      {"start_signin", {{"page", "login"}}, "page"},
  };
  for (const auto& c : cases) {
    const std::string error = error_of(c.command, c.args);
    // Every case must fail at argument decoding, shown by the "invalid args `key`" prefix, before
    // any command body runs.
    EXPECT_TRUE(error.starts_with(std::string("invalid args `") + c.key + "`")) << error;
  }
  // A sign-in generation still at 0 and no opened URL show that no body ran, not even
  // start_signin's.
  EXPECT_EQ(state->cloud->signin_generation(), 0u);
  EXPECT_TRUE(opened.empty());
}

TEST_F(CloudCommandsTest, SignedOutCommandsAnswerTheirOwnTexts) {
  // The empty proxy URL passes decoding, and the body's sign-in check answers first with the
  // longer hint.
  EXPECT_EQ(error_of("team_leave", {{"proxyUrl", ""}}),
            "not signed in — add Sorvanel session token in Account tab");
  EXPECT_EQ(error_of("get_me"), "not signed in");
  EXPECT_EQ(error_of("notes_sync_all"), "not signed in");
  // The "default" slot is refused with its own text, not the sign-in refusal the other commands
  // give.
  EXPECT_EQ(error_of("notes_delete", {{"slot", "default"}}),
            "The first note cannot be deleted; clear it instead.");
  EXPECT_EQ(result_of("cancel_signin"), nullptr);
  // cancel_signin succeeds while signed out and moves the generation from 0 to 1.
  EXPECT_EQ(state->cloud->signin_generation(), 1u);
}

}  // namespace
}  // namespace sorv_test

// The team calls against the stand-in backend: the shared call sequence, the status check
// and the decoding of each answer.
#include "cloud/team_api.h"
#include "unit/cloud/cloud_fixture.h"

namespace sorv_test {
namespace {

using sorv_lib::fmt_app_error;
using ojson = nlohmann::ordered_json;
namespace cloud = sorv_lib::cloud;

class TeamTest : public CloudFixture {
 protected:
  void SetUp() override {
    StandInBackend::TeamState team;
    // Ann's team record, with Ann as owner.
    team.team = {{"id", "t1"}, {"owner_user_id", "u-ann"}, {"name", "Ann's team"}};
    team.role = "owner";
    team.members = ojson::parse(
        R"([{"user_id":"u-ann","email":"ann@example.com","role":"owner","joined_at":"2026-01-01"},
            {"user_id":"a/b? c#","email":"x@example.com","role":"admin","joined_at":"2026-02-01"}])");
    backend_.set_team(kAnn, team);
  }
  std::string base() { return backend_.url(); }
  template <typename T>
  std::string error_of(const sorv_lib::Result<T>& r) {
    return r ? "(no error: " + r->dump() + ")" : fmt_app_error(r.error());
  }
};

// An empty address and the configured one both give the not-signed-in message, so the session is
// checked before the address.
TEST_F(TeamTest, WithoutASessionNothingIsSentWhateverTheAddress) {
  for (const std::string& url : {std::string(""), base()}) {
    EXPECT_EQ(error_of(run(cloud::team_get_info(cloud(), url))),
              "not signed in — add Sorvanel session token in Account tab");
    EXPECT_EQ(error_of(run(cloud::team_leave(cloud(), url))),
              "not signed in — add Sorvanel session token in Account tab");
  }
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(TeamTest, CallsGoOnlyToTheConfiguredBackend) {
  sign_in(kAnn);
  for (const std::string& url : {std::string(""), std::string("https://evil.example.com"),
                                 base() + "/other", std::string("http://localhost:1")}) {
    EXPECT_EQ(error_of(run(cloud::team_get_info(cloud(), url))),
              "team calls go only to the configured backend")
        << url;
  }
  EXPECT_TRUE(backend_.requests().empty());
  // Trailing "/" characters are removed on both sides.
  for (const std::string& url : {base(), base() + "/", base() + "//", base() + "///"}) {
    auto info = run(cloud::team_get_info(cloud(), url));
    ASSERT_TRUE(info) << fmt_app_error(info.error());
  }
  // Stripped slashes never produce "//team".
  for (const auto& r : backend_.requests()) EXPECT_EQ(r.target, "/team");
}

TEST_F(TeamTest, InfoAnswersTheRecordOrNullWithoutATeam) {
  sign_in(kAnn);
  auto info = run(cloud::team_get_info(cloud(), base()));
  ASSERT_TRUE(info) << error_of(info);
  EXPECT_EQ(
      info->dump(),
      R"({"team":{"id":"t1","owner_user_id":"u-ann","name":"Ann's team"},"role":"owner","member_count":2})");
  EXPECT_EQ(backend_.requests("GET", "/team").at(0).header("Authorization"),
            "Bearer " + *session_->access_token());

  // Without a team, the 404 that GET /team answers becomes a null result.
  backend_.set_team(kAnn, std::nullopt);
  auto none = run(cloud::team_get_info(cloud(), base()));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  // Only the information call reads 404 as "no team".
  EXPECT_EQ(error_of(run(cloud::team_list_members(cloud(), base()))),
            "404 Not Found: not in a team");
  EXPECT_EQ(error_of(run(cloud::team_leave(cloud(), base()))), "404 Not Found: not in a team");
}

TEST_F(TeamTest, TheStatusCheckWordsEveryRefusal) {
  sign_in(kAnn);
  struct Case {
    Reply reply;
    std::string error;
  };
  const Case cases[] = {
      {Reply::json(403, {{"error", "owners only"}}), "403 Forbidden: owners only"},
      {Reply::text(403, R"({"error":5})"), R"(403 Forbidden: {"error":5})"},
      {Reply::text(403, ""), "403 Forbidden: "},
      {Reply::text(503, "busy"), "503 Service Unavailable: busy"},
      {Reply::text(599, "odd"), "599 <unknown status code>: odd"},
      {Reply::json(401, {{"error", "whatever"}}), "session expired — sign in again in Account tab"},
  };
  for (const auto& c : cases) {
    // One queued reply answers one call, so each case sees its own reply.
    backend_.queue("GET", "/team/members", c.reply);
    EXPECT_EQ(error_of(run(cloud::team_list_members(cloud(), base()))), c.error);
  }
  auto names = telemetry_names();
  // The expired-session telemetry event is sent once, for the single 401 case.
  EXPECT_EQ(std::count(names.begin(), names.end(), "auth.expired_team"), 1);
}

TEST_F(TeamTest, AnswersThatDoNotDecodeAreParseErrors) {
  sign_in(kAnn);
  struct Case {
    const char* path;
    const char* body;
  };
  const Case cases[] = {
      {"/team", R"({"team":null,"role":"owner","member_count":1})"},
      {"/team", R"({"team":{"id":"t","owner_user_id":"o","name":"n"},"member_count":1})"},
      {"/team",
       R"({"team":{"id":"t","owner_user_id":"o","name":"n"},"role":"x","member_count":1.5})"},
      {"/team",
       R"({"team":{"id":"t","owner_user_id":"o","name":"n"},"role":"x","role":"y","member_count":1})"},
      {"/team/members", R"({})"},
      {"/team/members", R"({"members":null})"},
      {"/team/members", R"({"members":[{"user_id":"u","email":"e","role":"r"}]})"},
      {"/team/members", R"({"members":[]} trailing)"},
      {"/team/invitations",
       R"({"invitations":[{"id":"7","email":"e","expires_at":1,"invite_url":"u"}]})"},
  };
  for (const auto& c : cases) {
    backend_.queue("GET", c.path, Reply::text(200, c.body));
    auto r = std::string(c.path) == "/team" ? run(cloud::team_get_info(cloud(), base()))
             : std::string(c.path) == "/team/members"
                 ? run(cloud::team_list_members(cloud(), base()))
                 : run(cloud::team_list_invitations(cloud(), base()));
    EXPECT_TRUE(error_of(r).starts_with("parse: ")) << c.body << " -> " << error_of(r);
  }
  // Extra keys are dropped; a negative count passes unchanged.
  backend_.queue(
      "GET", "/team",
      Reply::text(
          200,
          R"({"x":1,"member_count":-3,"role":"member","team":{"name":"n","id":"t","owner_user_id":"o","y":2}})"));
  // The input keys are shuffled and extra keys x and y added; the output keeps id, owner_user_id
  // and name in that order and drops the extras.
  EXPECT_EQ(
      run(cloud::team_get_info(cloud(), base()))->dump(),
      R"({"team":{"id":"t","owner_user_id":"o","name":"n"},"role":"member","member_count":-3})");
}

// The seats the team view counts with reach the pages when the backend sends them.
TEST_F(TeamTest, InfoCarriesTheSeatsTheBackendSends) {
  sign_in(kAnn);
  backend_.queue(
      "GET", "/team",
      Reply::text(
          200,
          R"({"seats_remaining":3,"member_count":2,"role":"owner","team":{"max_seats":5,"name":"n","id":"t","owner_user_id":"o"}})"));
  // max_seats goes after name inside team, and seats_remaining after member_count.
  EXPECT_EQ(
      run(cloud::team_get_info(cloud(), base()))->dump(),
      R"({"team":{"id":"t","owner_user_id":"o","name":"n","max_seats":5},"role":"owner","member_count":2,"seats_remaining":3})");
}

TEST_F(TeamTest, MembersInvitationsAndChanges) {
  sign_in(kAnn);
  auto members = run(cloud::team_list_members(cloud(), base()));
  ASSERT_TRUE(members) << error_of(members);
  EXPECT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[1]["user_id"], "a/b? c#");

  auto invited = run(cloud::team_invite(cloud(), base(), " new@example.com "));
  ASSERT_TRUE(invited) << error_of(invited);
  EXPECT_EQ(
      invited->dump(),
      R"({"invite_url":"https://example.invalid/join/1","expires_at":1900000001,"reused":false})");
  EXPECT_EQ(backend_.requests("POST", "/team/invite").at(0).body,
            R"({"email":" new@example.com "})");
  EXPECT_EQ(backend_.requests("POST", "/team/invite").at(0).header("Content-Type"),
            "application/json");
  // A second invite to the same address comes back with reused true.
  auto again = run(cloud::team_invite(cloud(), base(), " new@example.com "));
  EXPECT_EQ((*again)["reused"], true);
  // reused must be a boolean; null is a parse error.
  backend_.queue("POST", "/team/invite",
                 Reply::text(200, R"({"invite_url":"u","expires_at":1,"reused":null})"));
  EXPECT_TRUE(error_of(run(cloud::team_invite(cloud(), base(), "e"))).starts_with("parse: "));

  auto invitations = run(cloud::team_list_invitations(cloud(), base()));
  ASSERT_TRUE(invitations) << error_of(invitations);
  // The invitation id decodes as a number.
  EXPECT_EQ(invitations->at(0)["id"], 1);

  auto revoked = run(cloud::team_revoke_invitation(cloud(), base(), 1));
  ASSERT_TRUE(revoked) << error_of(revoked);
  EXPECT_TRUE(revoked->is_null());
  EXPECT_TRUE(backend_.team(kAnn)->invitations.empty());
  // Revoke ignores a non-JSON body, and a negative id goes into the path unchanged.
  backend_.on("DELETE", "/team/invitations/-7", Reply::text(200, "not json at all"));
  EXPECT_TRUE(run(cloud::team_revoke_invitation(cloud(), base(), -7)));

  // A user id goes whole into the last path segment, escaped.
  auto removed = run(cloud::team_remove_member(cloud(), base(), "a/b? c#"));
  ASSERT_TRUE(removed) << error_of(removed);
  // Recorded requests are looked up by the decoded path, while the target sent holds each special
  // character percent-encoded.
  EXPECT_EQ(backend_.requests("DELETE", "/team/members/a/b? c#").at(0).target,
            "/team/members/a%2Fb%3F%20c%23");
  EXPECT_EQ(backend_.team(kAnn)->members.size(), 1u);

  ASSERT_TRUE(run(cloud::team_leave(cloud(), base())));
  EXPECT_FALSE(backend_.team(kAnn));
  // Accepting an invite makes Ann a member of a team again, with the role member.
  ASSERT_TRUE(run(cloud::team_accept_invite(cloud(), base(), "tok-9")));
  EXPECT_EQ(backend_.requests("POST", "/team/accept").at(0).body, R"({"token":"tok-9"})");
  EXPECT_EQ(backend_.team(kAnn)->role, "member");
}

}  // namespace
}  // namespace sorv_test

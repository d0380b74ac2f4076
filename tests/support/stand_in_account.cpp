// The account routes of the stand-in backend: the account record, deletion, the team, note
// slots, the dictionary and snippet lists and the formatting lab, kept in memory per account.
#include <map>

#include <fmt/format.h>

#include "auth/session_store.h"
#include "support/stand_in_server.h"

namespace sorv_test {

// All per-account data, keyed by e-mail and guarded by one mutex. Each route captures the shared
// pointer, so the state lives as long as any handler.
struct StandInBackend::AccountState {
  mutable std::mutex mutex;
  std::map<std::string, nlohmann::ordered_json> me;                            // e-mail -> record
  std::map<std::string, TeamState> teams;                                      // e-mail -> team
  std::map<std::string, std::map<std::string, NoteCopy>> notes;                // e-mail -> slots
  std::map<std::string, std::map<std::string, nlohmann::ordered_json>> vocab;  // e-mail -> kind
  // Every accepted dictionary or snippets PUT, in arrival order, with its whole body.
  std::vector<VocabPut> puts;
  // E-mails of accounts deleted through /me/delete; an account deleted twice appears twice.
  std::vector<std::string> deleted;
  // One invitation counter shared by every team, starting at 1.
  std::int64_t next_invitation = 1;
  std::optional<int> notes_status;  // every note route answers this status while it is set
};

namespace {

Reply unauthorized() {
  return Reply::json(401, {{"error", "invalid or expired token"}});
}

}  // namespace

void StandInBackend::install_account_routes() {
  // Must run before any `set_*` or reader method below, since they all dereference `account_`.
  account_ = std::make_shared<AccountState>();
  auto state = account_;
  // The account of the request, or none (401) when the token is refused or names none.
  auto who = [this](const RecordedRequest& r) -> std::optional<std::string> {
    if (!token_passes(r)) return std::nullopt;
    auto header = r.header("Authorization");
    if (!header || !header->starts_with("Bearer ")) return std::nullopt;
    // Drops the seven characters of "Bearer " and takes the account from the token's e-mail claim.
    return sorv_lib::token_email_claim(header->substr(7));
  };

  on("GET", "/me", [state, who](const RecordedRequest& r) {
    auto email = who(r);
    if (!email) return unauthorized();
    // The lock is taken only after authentication, so refused requests never touch the state.
    std::lock_guard lock(state->mutex);
    auto it = state->me.find(*email);
    if (it != state->me.end()) return Reply::json(200, it->second);
    // An account with no record set gets a default one whose user id is "u-" plus the e-mail, the
    // same form /team/accept uses for members.
    return Reply::json(200, {{"user_id", "u-" + *email},
                             {"email", *email},
                             {"is_owner", false},
                             {"lifetime", nullptr},
                             {"verify", {{"state", "verified"}, {"link_sent", false}}}});
  });
  on("POST", "/verify/resend", [who](const RecordedRequest& r) {
    if (!who(r)) return unauthorized();
    return Reply::json(200, {{"sent", true}, {"reason", nullptr}, {"retry_after_seconds", 60}});
  });
  on("POST", "/me/delete", [state, who](const RecordedRequest& r) {
    auto email = who(r);
    if (!email) return unauthorized();
    auto body = r.json();
    // A missing or non-string confirm reads as "", so anything but exactly "DELETE" gets 400.
    if (!body.is_object() || body.value("confirm", "") != "DELETE") {
      return Reply::json(400, {{"code", "confirm_required"}});
    }
    std::lock_guard lock(state->mutex);
    auto team = state->teams.find(*email);
    // Only a team owner is refused. Deletion removes the record, the note slots and the lists, and
    // leaves the teams entry as it was.
    if (team != state->teams.end() && team->second.role == "owner") {
      return Reply::json(403, {{"code", "team_owner"}});
    }
    state->deleted.push_back(*email);
    state->me.erase(*email);
    state->notes.erase(*email);
    state->vocab.erase(*email);
    return Reply::json(200, {{"deleted", true}});
  });

  // ---- the team ----
  auto team_route = [state, who](auto body) {
    // Authenticates, takes the lock and hands the body the account's team, or null when it has
    // none. The body runs under the lock and may change the team in place; the pointer is good
    // only for that call.
    return [state, who, body](const RecordedRequest& r) -> Reply {
      auto email = who(r);
      if (!email) return unauthorized();
      std::lock_guard lock(state->mutex);
      auto it = state->teams.find(*email);
      return body(r, *email, it == state->teams.end() ? nullptr : &it->second);
    };
  };
  auto no_team = [] { return Reply::json(404, {{"error", "not in a team"}}); };
  on("GET", "/team",
     team_route([no_team](const RecordedRequest&, const std::string&, TeamState* team) {
       if (!team) return no_team();
       nlohmann::ordered_json info{
           {"team", team->team}, {"role", team->role}, {"member_count", team->members.size()}};
       // Example: max_seats 5 with 3 members gives 2 seats remaining; more members than seats
       // gives a negative count.
       if (team->team.contains("max_seats")) {
         info["seats_remaining"] = team->team["max_seats"].get<std::int64_t>() -
                                   static_cast<std::int64_t>(team->members.size());
       }
       return Reply::json(200, info);
     }));
  on("GET", "/team/members",
     team_route([no_team](const RecordedRequest&, const std::string&, TeamState* team) {
       if (!team) return no_team();
       return Reply::json(200, {{"members", team->members}});
     }));
  on("GET", "/team/invitations",
     team_route([no_team](const RecordedRequest&, const std::string&, TeamState* team) {
       if (!team) return no_team();
       // Any role other than "member" (owner, admin) may list invitations.
       if (team->role == "member") return Reply::json(403, {{"error", "owners and admins only"}});
       return Reply::json(200, {{"invitations", team->invitations}});
     }));
  on("POST", "/team/invite",
     team_route([state, no_team](const RecordedRequest& r, const std::string&, TeamState* team) {
       if (!team) return no_team();
       auto body = r.json();
       if (!body.is_object() || !body.contains("email") || !body["email"].is_string()) {
         return Reply::json(400, {{"error", "email required"}});
       }
       const std::string invited = body["email"].get<std::string>();
       for (const auto& inv : team->invitations) {
         // Inviting the same e-mail again answers the existing invitation with "reused": true and
         // uses no new id.
         if (inv["email"] == invited) {
           return Reply::json(200, {{"invite_url", inv["invite_url"]},
                                    {"expires_at", inv["expires_at"]},
                                    {"reused", true}});
         }
       }
       const std::int64_t id = state->next_invitation++;
       const std::string url = fmt::format("https://example.invalid/join/{}", id);
       team->invitations.push_back(
           {{"id", id}, {"email", invited}, {"expires_at", 1900000000 + id}, {"invite_url", url}});
       return Reply::json(200, {{"invite_url", url}, {"expires_at", 1900000000 + id}});
     }));
  on_pattern("DELETE", R"(/team/invitations/.*)",
             team_route([no_team](const RecordedRequest& r, const std::string&, TeamState* team) {
               if (!team) return no_team();
               const std::string id = r.path.substr(std::string("/team/invitations/").size());
               auto& list = team->invitations;
               for (auto it = list.begin(); it != list.end(); ++it) {
                 // The path remainder is compared with the id's decimal text, so a form such as
                 // "01" does not match id 1.
                 if (std::to_string((*it)["id"].get<std::int64_t>()) == id) {
                   list.erase(it);
                   return Reply::text(204, "");
                 }
               }
               return Reply::json(404, {{"error", "no such invitation"}});
             }));
  on_pattern("DELETE", R"(/team/members/.*)",
             team_route([no_team](const RecordedRequest& r, const std::string&, TeamState* team) {
               if (!team) return no_team();
               const std::string id = r.path.substr(std::string("/team/members/").size());
               auto& list = team->members;
               for (auto it = list.begin(); it != list.end(); ++it) {
                 // Removing a member changes only this team's list, not the removed account's own
                 // teams entry.
                 if ((*it)["user_id"] == id) {
                   list.erase(it);
                   return Reply::json(200, {{"removed", true}});
                 }
               }
               return Reply::json(404, {{"error", "no such member"}});
             }));
  on("POST", "/team/accept", [state, who](const RecordedRequest& r) {
    auto email = who(r);
    if (!email) return unauthorized();
    auto body = r.json();
    if (!body.is_object() || !body.contains("token") || !body["token"].is_string()) {
      return Reply::json(400, {{"error", "token required"}});
    }
    std::lock_guard lock(state->mutex);
    // An account already in a team gets 409. Otherwise a new team is built whose id is "t-" plus
    // the token and whose only listed member is the joining account.
    if (state->teams.contains(*email)) return Reply::json(409, {{"error", "already in a team"}});
    TeamState team;
    team.team = {{"id", "t-" + body["token"].get<std::string>()},
                 {"owner_user_id", "owner"},
                 {"name", "Joined team"}};
    team.role = "member";
    team.members.push_back({{"user_id", "u-" + *email},
                            {"email", *email},
                            {"role", "member"},
                            {"joined_at", "2026-01-01T00:00:00Z"}});
    state->teams[*email] = std::move(team);
    return Reply::text(200, "ok");
  });
  on("POST", "/team/leave",
     team_route(
         [no_team, state](const RecordedRequest&, const std::string& email, TeamState* team) {
           if (!team) return no_team();
           // Erasing frees the team the pointer names, so the pointer is not used afterwards.
           state->teams.erase(email);
           return Reply::text(200, "");
         }));

  // ---- note slots ----
  // A slot the account does not have reads as an empty note at revision 0 and stays unknown
  // (it is neither created nor listed) until a PUT stores it, as the real backend behaves.
  auto slot_of = [](const RecordedRequest& r) { return r.param("slot").value_or(""); };
  // Reads `notes_status` and so is called only under `state->mutex`. Each note route checks it
  // after authentication, so a refused token still gets 401 before the forced status.
  auto notes_down = [state]() -> std::optional<Reply> {
    if (!state->notes_status) return std::nullopt;
    return Reply::json(*state->notes_status, {{"error", "notes are unavailable"}});
  };
  on("GET", "/me/notes", [state, who, slot_of, notes_down](const RecordedRequest& r) {
    auto email = who(r);
    if (!email) return unauthorized();
    std::lock_guard lock(state->mutex);
    if (auto down = notes_down()) return *down;
    NoteCopy copy;
    if (auto account = state->notes.find(*email); account != state->notes.end()) {
      if (auto it = account->second.find(slot_of(r)); it != account->second.end())
        copy = it->second;
    }
    return Reply::json(200, {{"body", copy.body}, {"revision", copy.revision}});
  });
  on("PUT", "/me/notes", [state, who, slot_of, notes_down](const RecordedRequest& r) {
    auto email = who(r);
    if (!email) return unauthorized();
    auto body = r.json();
    // `operator[]` on the local copy inserts null for a missing key, which then fails the type
    // check and gives 400.
    if (!body.is_object() || !body["body"].is_string() ||
        !body["base_revision"].is_number_integer()) {
      return Reply::json(400, {{"error", "body and base_revision required"}});
    }
    std::lock_guard lock(state->mutex);
    if (auto down = notes_down()) return *down;
    // This creates the account's slot map even when the PUT then conflicts; the slot itself is
    // created only once the revision check passes.
    auto& slots = state->notes[*email];
    const auto known = slots.find(slot_of(r));
    const NoteCopy current = known == slots.end() ? NoteCopy{} : known->second;
    // The revision check: with a stored revision 3, base 3 stores revision 4, and base 2 gets 409
    // with the body and revision 3. An unknown slot is compared against the default copy.
    if (body["base_revision"].get<std::int64_t>() != current.revision) {
      return Reply::json(409, {{"body", current.body}, {"revision", current.revision}});
    }
    NoteCopy& copy = slots[slot_of(r)];
    copy.body = body["body"].get<std::string>();
    copy.revision = current.revision + 1;
    return Reply::json(200, {{"body", copy.body}, {"revision", copy.revision}});
  });
  on("DELETE", "/me/notes", [state, who, slot_of, notes_down](const RecordedRequest& r) {
    auto email = who(r);
    if (!email) return unauthorized();
    std::lock_guard lock(state->mutex);
    if (auto down = notes_down()) return *down;
    if (auto account = state->notes.find(*email); account != state->notes.end()) {
      // Deleting an unknown slot or account still answers 204.
      account->second.erase(slot_of(r));
    }
    return Reply::text(204, "");
  });
  on("GET", "/me/notes/list", [state, who, notes_down](const RecordedRequest& r) {
    auto email = who(r);
    if (!email) return unauthorized();
    std::lock_guard lock(state->mutex);
    if (auto down = notes_down()) return *down;
    auto notes = nlohmann::ordered_json::array();
    if (auto account = state->notes.find(*email); account != state->notes.end()) {
      // The map keeps slots sorted by name, so the list comes out in that order.
      for (const auto& [slot, copy] : account->second) notes.push_back({{"slot", slot}});
    }
    return Reply::json(200, {{"notes", notes}});
  });

  // ---- dictionary and snippets ----
  for (const std::string kind : {"dictionary", "snippets"}) {
    on("GET", "/me/" + kind, [state, who, kind](const RecordedRequest& r) {
      auto email = who(r);
      if (!email) return unauthorized();
      std::lock_guard lock(state->mutex);
      auto& lists = state->vocab[*email];
      // A GET stores an empty array for a kind never set, creating the account's entry as a side
      // effect.
      if (!lists.contains(kind)) lists[kind] = nlohmann::ordered_json::array();
      return Reply::json(200, {{"entries", lists[kind]}});
    });
    on("PUT", "/me/" + kind, [state, who, kind](const RecordedRequest& r) {
      auto email = who(r);
      if (!email) return unauthorized();
      auto body = r.json();
      if (!body.is_object() || !body.contains("entries") || !body["entries"].is_array()) {
        return Reply::json(400, {{"error", "entries required"}});
      }
      std::lock_guard lock(state->mutex);
      // A PUT replaces the whole list; the full request body is also kept in `puts`.
      state->vocab[*email][kind] = body["entries"];
      state->puts.push_back({kind, body});
      return Reply::json(200, {{"ok", true}});
    });
  }

  // ---- the formatting lab ----
  on("POST", "/transcribe/format", [who](const RecordedRequest& r) {
    if (!who(r)) return unauthorized();
    auto body = r.json();
    if (!body.is_object() || !body["text"].is_string()) {
      return Reply::json(400, {{"error", "text required"}});
    }
    // The level is `fmt.mode` when `fmt` is an object, else "". Example: text "hi" with mode
    // "smart" answers "[smart] hi" with guard "kept"; any other level gets a null guard.
    const std::string level = body["fmt"].is_object() ? body["fmt"].value("mode", "") : "";
    return Reply::json(200,
                       {{"text", fmt::format("[{}] {}", level, body["text"].get<std::string>())},
                        {"guard", level == "smart" ? nlohmann::json("kept") : nlohmann::json()},
                        {"prompt_version", "fmt-1"},
                        {"cleanup_ms", 12}});
  });
}

void StandInBackend::set_me(const std::string& email, nlohmann::ordered_json me) {
  // The e-mail is filled in only when the record has none, before the lock is taken.
  if (!me.contains("email")) me["email"] = email;
  std::lock_guard lock(account_->mutex);
  account_->me[email] = std::move(me);
}

void StandInBackend::set_team(const std::string& email, std::optional<TeamState> team) {
  std::lock_guard lock(account_->mutex);
  // Passing no team removes the account's team.
  if (team) {
    account_->teams[email] = std::move(*team);
  } else {
    account_->teams.erase(email);
  }
}

std::optional<StandInBackend::TeamState> StandInBackend::team(const std::string& email) const {
  std::lock_guard lock(account_->mutex);
  auto it = account_->teams.find(email);
  if (it == account_->teams.end()) return std::nullopt;
  return it->second;
}

void StandInBackend::set_note(const std::string& email, const std::string& slot, NoteCopy note) {
  std::lock_guard lock(account_->mutex);
  account_->notes[email][slot] = std::move(note);
}

// Passing no status makes the note routes answer normally again.
void StandInBackend::answer_notes_with(std::optional<int> status) {
  std::lock_guard lock(account_->mutex);
  account_->notes_status = status;
}

std::optional<StandInBackend::NoteCopy> StandInBackend::note(const std::string& email,
                                                             const std::string& slot) const {
  std::lock_guard lock(account_->mutex);
  auto account = account_->notes.find(email);
  // Unlike GET /me/notes, an unknown account or slot reads as none here rather than as an empty
  // note.
  if (account == account_->notes.end()) return std::nullopt;
  auto it = account->second.find(slot);
  if (it == account->second.end()) return std::nullopt;
  return it->second;
}

void StandInBackend::set_vocab(const std::string& email, const std::string& kind,
                               nlohmann::ordered_json entries) {
  std::lock_guard lock(account_->mutex);
  account_->vocab[email][kind] = std::move(entries);
}

nlohmann::ordered_json StandInBackend::vocab(const std::string& email,
                                             const std::string& kind) const {
  std::lock_guard lock(account_->mutex);
  auto account = account_->vocab.find(email);
  // An unknown account or kind reads as an empty array, the same as a list that was set empty.
  if (account == account_->vocab.end() || !account->second.contains(kind)) {
    return nlohmann::ordered_json::array();
  }
  return account->second.at(kind);
}

std::vector<StandInBackend::VocabPut> StandInBackend::vocab_puts() const {
  std::lock_guard lock(account_->mutex);
  return account_->puts;
}

std::vector<std::string> StandInBackend::deleted_accounts() const {
  std::lock_guard lock(account_->mutex);
  return account_->deleted;
}

}  // namespace sorv_test

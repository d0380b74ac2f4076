// Stand-in HTTP servers on 127.0.0.1 for tests that need a real peer: each one listens on a
// free port, answers from a script the test sets (status, body, headers, delay), and records
// every request it gets. StandInServer is the scriptable core; StandInBackend and
// StandInAuth add the routes and helpers of the backend and of the auth service, and grow
// with the calls later code makes to them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace sorv_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  struct Part {  // one field of a multipart form
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
  };

  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  std::multimap<std::string, std::string> query;
  Headers headers;
  std::string body;
  std::vector<Part> parts;
  std::string peer;  // the client's address and port: one per connection

  // Header by name, without letter case.
  std::optional<std::string> header(const std::string& name) const;
  std::optional<std::string> param(const std::string& name) const;
  // The body as JSON with its key order kept; discarded (is_discarded()) when not JSON.
  nlohmann::ordered_json json() const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Headers headers;
  std::chrono::milliseconds delay{0};  // wait before answering

  static Reply json(int status, const nlohmann::json& body);
  static Reply text(int status, std::string body);
  Reply& with_header(std::string name, std::string value);
  Reply& after(std::chrono::milliseconds wait);
};

using Responder = std::function<Reply(const RecordedRequest&)>;

// Where a stand-in listens: a free port of a loopback address unless a port is given, plain
// HTTP unless certificate and key files (PEM) are given. A fixed port with TLS lets a
// stand-in take the place of a public service for a program that cannot be pointed
// elsewhere (its host name mapped to the address, its certificate's issuer trusted).
struct Listen {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string tls_cert;
  std::string tls_key;
};

class StandInServer {
 public:
  // Listens on a free port of the loopback address `host` ("127.0.0.1" or "::1").
  explicit StandInServer(std::string host = "127.0.0.1");
  explicit StandInServer(Listen listen);
  virtual ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  // Stops listening and waits for the request threads; idempotent. A derived server calls it
  // first in its destructor, so no handler still runs when the derived members go.
  void stop();

  std::string url() const;  // "http://127.0.0.1:PORT" ("http://[::1]:PORT", "https://...")
  int port() const { return port_; }

  // The standing answer for a route. A route is a method and either a path ("/x") or a path
  // with its exact query ("/x?a=b"); the latter is tried first.
  void on(const std::string& method, const std::string& route, Reply reply);
  void on(const std::string& method, const std::string& route, Responder responder);
  // A standing answer for every path that matches the whole pattern (ECMAScript), tried after
  // the exact routes.
  void on_pattern(const std::string& method, const std::string& path_pattern, Responder responder);
  // One-off answers for a route, used in order before its standing answer.
  void queue(const std::string& method, const std::string& route, Reply reply);
  // A header added to every answer that does not set it itself (for example "Date").
  void set_default_header(std::string name, std::string value);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
  size_t count(const std::string& method, const std::string& path) const;
  // Waits until at least `n` requests reached the path; false on timeout.
  bool wait_for(const std::string& method, const std::string& path, size_t n,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear_requests();
  // How many connections the recorded requests came over (distinct client ports).
  size_t connections() const;

 private:
  Reply answer(const RecordedRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, Responder> standing_;                             // "METHOD route"
  std::vector<std::tuple<std::string, std::regex, Responder>> patterns_;  // method, path
  std::map<std::string, std::deque<Reply>> queued_;                       // "METHOD route"
  Headers default_headers_;
};

class StandInAuth;

// One segment upload as the stand-in backend kept it.
struct MeetingUpload {
  std::int64_t meeting_id = 0;
  std::string stream;
  std::string seq;
  std::string offset_ms;
  std::string file_name;
  std::string file_type;
  std::string flac;  // the "file" part's bytes
};

// The backend: telemetry accepted with 200 unless scripted otherwise, and the relay:
// "/transcribe" answers a transcription of the uploaded form (or, in decode mode, decodes
// the uploaded FLAC and reports what it heard), "/transcribe/warm" answers 200. Scripted
// replies (queue, on) take precedence.
class StandInBackend : public StandInServer {
 public:
  StandInBackend();
  ~StandInBackend() override { stop(); }
  // The bodies of the telemetry events received so far, in arrival order.
  std::vector<nlohmann::ordered_json> telemetry_events() const;

  // A relay transcription answer as the backend sends it.
  static Reply relay_reply(const std::string& raw, const std::string& text,
                           const std::string& language = "en", nlohmann::json timings = nullptr);
  // Only access tokens that `auth` issued and still honours pass; the others get 401.
  void check_tokens_with(const StandInAuth* auth);
  // Decodes each uploaded "file" as FLAC: 400 when it is not one, else an answer whose raw
  // text is "decoded N samples at R Hz".
  void decode_uploads(bool on);
  // The samples of each decoded upload, in arrival order.
  std::vector<std::vector<std::int16_t>> decoded_uploads() const;

  // Meetings, kept in memory. POST /meetings makes one from {kind, output_kind} and answers
  // {"id"}; POST /meetings/{id}/segment keeps each upload (400 when the file is not FLAC);
  // POST /meetings/{id}/finish gives the meeting the transcript and notes set with
  // finish_with (it reads "processing" until then); GET /meetings/{id}; GET
  // /meetings?limit=n lists the newest first; DELETE /meetings/{id}. An unknown id is 404
  // with an `error`. Scripted replies (queue, on) take precedence.
  //
  // Stores a meeting as the backend sends it (a RawMeeting object with its "id").
  void add_meeting(nlohmann::ordered_json raw);
  // The stored record, or null.
  nlohmann::ordered_json meeting(std::int64_t id) const;
  std::vector<std::int64_t> meeting_ids() const;  // in creation order
  // What the finish writes into a meeting.
  void finish_with(std::string transcript, nlohmann::ordered_json notes);
  // The segment uploads kept, in arrival order.
  std::vector<MeetingUpload> meeting_uploads(std::optional<std::int64_t> id = std::nullopt) const;
  // The id the next POST /meetings gives (then counting up).
  void set_next_meeting_id(std::int64_t id);

  // The account routes (stand_in_account.cpp), for the account of the bearer token's
  // "email" claim: GET /me, POST /verify/resend, POST /me/delete, the team routes, the note
  // slots (/me/notes with revisions, 409 and the current copy on a stale `base_revision`, an
  // unknown slot reading {"body":"","revision":0} without being created; /me/notes/list),
  // /me/dictionary and /me/snippets (a PUT replaces the list; every PUT is recorded) and POST
  // /transcribe/format. Scripted replies (queue, on) take precedence.
  struct TeamState {
    nlohmann::ordered_json team;  // {id, owner_user_id, name}
    std::string role = "owner";
    nlohmann::ordered_json members = nlohmann::ordered_json::array();
    nlohmann::ordered_json invitations = nlohmann::ordered_json::array();
  };
  struct NoteCopy {
    std::string body;
    std::int64_t revision = 0;
  };
  struct VocabPut {
    std::string kind;  // "dictionary" or "snippets"
    nlohmann::ordered_json body;
  };
  // The record GET /me answers for the account (its `email` filled in when absent).
  void set_me(const std::string& email, nlohmann::ordered_json me);
  void set_team(const std::string& email, std::optional<TeamState> team);
  std::optional<TeamState> team(const std::string& email) const;
  void set_note(const std::string& email, const std::string& slot, NoteCopy note);
  // The account's stored copy of a slot; none for a slot it does not have.
  std::optional<NoteCopy> note(const std::string& email, const std::string& slot) const;
  // While a status is set, every note route answers it (an outage of the notes service).
  void answer_notes_with(std::optional<int> status);
  void set_vocab(const std::string& email, const std::string& kind, nlohmann::ordered_json entries);
  nlohmann::ordered_json vocab(const std::string& email, const std::string& kind) const;
  std::vector<VocabPut> vocab_puts() const;
  std::vector<std::string> deleted_accounts() const;

 private:
  struct AccountState;
  void install_account_routes();
  std::shared_ptr<AccountState> account_;

  Reply transcribe(const RecordedRequest& r);
  bool token_passes(const RecordedRequest& r) const;
  Reply create_meeting(const RecordedRequest& r);
  Reply meeting_call(const RecordedRequest& r);

  mutable std::mutex relay_mutex_;
  const StandInAuth* auth_ = nullptr;
  bool decode_ = false;
  std::vector<std::vector<std::int16_t>> decoded_;

  mutable std::mutex meetings_mutex_;
  std::vector<nlohmann::ordered_json> meetings_;
  std::vector<MeetingUpload> uploads_;
  std::int64_t next_id_ = 1;
  std::string finish_transcript_ = "Me: Hello.\nThem: Hi.";
  nlohmann::ordered_json finish_notes_ = {{"summary", "A short meeting."}};
};

// One own-key service on 127.0.0.1, honouring a single API key: Groq and OpenAI answer
// transcription and chat requests on their paths, Anthropic answers messages requests.
// A wrong key gets 401.
class StandInProvider : public StandInServer {
 public:
  enum class Kind { Groq, OpenAi, Anthropic };
  StandInProvider(Kind kind, std::string key, Listen listen = {});
  ~StandInProvider() override { stop(); }

  std::string stt_path() const;     // "" for Anthropic
  std::string chat_path() const;    // chat completions, or messages for Anthropic
  std::string models_path() const;  // the model list (Groq, OpenAI); "" for Anthropic
  // What the service hears and what its model writes back.
  void set_transcript(std::string text, std::optional<std::string> language = "en");
  void set_cleaned(std::string text);

 private:
  bool key_passes(const RecordedRequest& r) const;

  Kind kind_;
  std::string key_;
  mutable std::mutex mutex_;
  std::string transcript_ = " Hello there. ";
  std::optional<std::string> language_ = "en";
  std::string cleaned_ = "Hello there.";
};

// A small working auth service: known users sign in with their password, refresh tokens
// rotate on use, the user endpoint answers for a valid access token and takes a new password or
// metadata ("data"), and a password-reset request ("/auth/v1/recover") is accepted and recorded
// for any address, as the real service does so as not to tell who has an account. Every route can
// be overridden with on() and queue(); the grants are the routes
// "/auth/v1/token?grant_type=password" and "/auth/v1/token?grant_type=refresh_token".
class StandInAuth : public StandInServer {
 public:
  struct User {
    std::string id;  // a UUID
    std::string email;
    std::string password;
    nlohmann::json metadata = nlohmann::json::object();
  };
  struct TokenPair {
    std::string access;
    std::string refresh;
  };

  StandInAuth();
  ~StandInAuth() override { stop(); }

  User& add_user(std::string email, std::string password);
  // A new valid pair for a known user (as a sign-in would give).
  TokenPair issue(const std::string& email);
  // The Unix time the service believes it is (default: the system clock) and the lifetime
  // of the access tokens it issues.
  void set_now(std::function<int64_t()> now);
  void set_token_lifetime(std::chrono::seconds lifetime);
  std::optional<User> user(const std::string& email) const;

  // A token answer as the service sends it.
  static Reply token_reply(const std::string& access, const std::string& refresh);
  // An unsigned JSON Web Token with the given claims (base64url, no padding).
  static std::string make_jwt(const nlohmann::json& claims);
  static std::string access_token_for(const std::string& sub, const std::string& email,
                                      int64_t exp);

  static constexpr const char* kPasswordGrant = "/auth/v1/token?grant_type=password";
  static constexpr const char* kRefreshGrant = "/auth/v1/token?grant_type=refresh_token";

 private:
  TokenPair issue_locked(const User& user);
  Reply password_grant(const RecordedRequest& r);
  Reply refresh_grant(const RecordedRequest& r);
  std::optional<std::string> bearer_user(const RecordedRequest& r) const;

 public:
  // The token was issued here and has not expired by the service's clock.
  bool honours(const std::string& access_token) const;

 private:
  mutable std::mutex auth_mutex_;
  std::vector<User> users_;
  std::map<std::string, std::string> refresh_tokens_;  // token -> e-mail
  std::map<std::string, std::string> access_tokens_;   // token -> e-mail
  std::function<int64_t()> now_;
  int64_t lifetime_ = 3600;
  int serial_ = 0;
};

}  // namespace sorv_test

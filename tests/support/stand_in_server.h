// Stand-in HTTP servers on 127.0.0.1 for tests that need a real peer: each one listens on a
// free port, answers from a script the test sets (status, body, headers, delay), and records
// every request it gets. StandInServer is the scriptable core; StandInBackend and
// StandInAuth add the routes and helpers of the backend and of the auth service, and grow
// with the calls later code makes to them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

class StandInServer {
 public:
  StandInServer();
  virtual ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  int port() const { return port_; }

  // The standing answer for a route. A route is a method and either a path ("/x") or a path
  // with its exact query ("/x?a=b"); the latter is tried first.
  void on(const std::string& method, const std::string& route, Reply reply);
  void on(const std::string& method, const std::string& route, Responder responder);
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

 private:
  Reply answer(const RecordedRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, Responder> standing_;        // "METHOD route"
  std::map<std::string, std::deque<Reply>> queued_;  // "METHOD route"
  Headers default_headers_;
};

// The backend: telemetry accepted with 200 unless scripted otherwise.
class StandInBackend : public StandInServer {
 public:
  StandInBackend();
  // The bodies of the telemetry events received so far, in arrival order.
  std::vector<nlohmann::ordered_json> telemetry_events() const;
};

// A small working auth service: known users sign in with their password, refresh tokens
// rotate on use, the user endpoint answers for a valid access token and takes a new password or
// metadata ("data"), and a password-reset request ("/auth/v1/recover") is accepted and recorded
// for any address, as the real service does so as not to tell who has an account. Every route can be
// overridden with on() and queue(); the grants are the routes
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

  mutable std::mutex auth_mutex_;
  std::vector<User> users_;
  std::map<std::string, std::string> refresh_tokens_;  // token -> e-mail
  std::map<std::string, std::string> access_tokens_;   // token -> e-mail
  std::function<int64_t()> now_;
  int64_t lifetime_ = 3600;
  int serial_ = 0;
};

}  // namespace sorv_test

#include "support/stand_in_server.h"

#include <httplib.h>

#include <stdexcept>

#include <fmt/format.h>

#include "ground/text.h"

namespace sorv_test {

namespace {
bool same_name(const std::string& a, const std::string& b) {
  return sorv_lib::eq_ignore_ascii_case(a, b);
}

std::string base64url(std::string_view bytes) {
  std::string out = sorv_lib::base64_encode(bytes);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}
}  // namespace

// ---- RecordedRequest ----

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::param(const std::string& name) const {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

nlohmann::ordered_json RecordedRequest::json() const {
  return nlohmann::ordered_json::parse(body, nullptr, false);
}

// ---- Reply ----

Reply Reply::json(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/plain";
  return r;
}

Reply& Reply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::after(std::chrono::milliseconds wait) {
  delay = wait;
  return *this;
}

// ---- StandInServer ----

StandInServer::StandInServer() : server_(std::make_unique<httplib::Server>()) {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.query.insert(req.params.begin(), req.params.end());
    for (const auto& [n, v] : req.headers) r.headers.emplace_back(n, v);
    r.body = req.body;
    for (const auto& [name, file] : req.files) {
      r.parts.push_back({file.name, file.filename, file.content_type, file.content});
    }
    Reply reply = answer(r);
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [n, v] : reply.headers) res.set_header(n, v);
    {
      std::lock_guard lock(mutex_);
      for (const auto& [n, v] : default_headers_) {
        if (!res.has_header(n)) res.set_header(n, v);
      }
    }
    res.set_content(reply.body, reply.content_type);
  };
  const std::string all = R"(.*)";
  server_->Get(all, handle);
  server_->Post(all, handle);
  server_->Put(all, handle);
  server_->Patch(all, handle);
  server_->Delete(all, handle);
  server_->Options(all, handle);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("stand-in server: no free port on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

StandInServer::~StandInServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string StandInServer::url() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

void StandInServer::on(const std::string& method, const std::string& route, Reply reply) {
  on(method, route, [reply](const RecordedRequest&) { return reply; });
}

void StandInServer::on(const std::string& method, const std::string& route, Responder responder) {
  std::lock_guard lock(mutex_);
  standing_[method + " " + route] = std::move(responder);
}

void StandInServer::queue(const std::string& method, const std::string& route, Reply reply) {
  std::lock_guard lock(mutex_);
  queued_[method + " " + route].push_back(std::move(reply));
}

void StandInServer::set_default_header(std::string name, std::string value) {
  std::lock_guard lock(mutex_);
  default_headers_.emplace_back(std::move(name), std::move(value));
}

Reply StandInServer::answer(const RecordedRequest& request) {
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    arrived_.notify_all();
    for (const auto& key :
         {request.method + " " + request.target, request.method + " " + request.path}) {
      auto q = queued_.find(key);
      if (q != queued_.end() && !q->second.empty()) {
        Reply reply = std::move(q->second.front());
        q->second.pop_front();
        return reply;
      }
      auto s = standing_.find(key);
      if (s != standing_.end()) {
        responder = s->second;
        break;
      }
    }
  }
  if (responder) return responder(request);
  return Reply::json(404,
                     {{"error", "not scripted"}, {"route", request.method + " " + request.target}});
}

std::vector<RecordedRequest> StandInServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> StandInServer::requests(const std::string& method,
                                                     const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

size_t StandInServer::count(const std::string& method, const std::string& path) const {
  return requests(method, path).size();
}

bool StandInServer::wait_for(const std::string& method, const std::string& path, size_t n,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const auto& r : requests_) {
      if (r.method == method && r.path == path) ++seen;
    }
    return seen >= n;
  });
}

void StandInServer::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// ---- StandInBackend ----

StandInBackend::StandInBackend() {
  on("POST", "/telemetry/event", Reply::json(200, nlohmann::json::object()));
}

std::vector<nlohmann::ordered_json> StandInBackend::telemetry_events() const {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& r : requests("POST", "/telemetry/event")) out.push_back(r.json());
  return out;
}

// ---- StandInAuth ----

StandInAuth::StandInAuth()
    : now_([] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      }) {
  on("POST", kPasswordGrant, [this](const RecordedRequest& r) { return password_grant(r); });
  on("POST", kRefreshGrant, [this](const RecordedRequest& r) { return refresh_grant(r); });
  on("GET", "/auth/v1/user", [this](const RecordedRequest& r) {
    auto email = bearer_user(r);
    if (!email) return Reply::json(401, {{"code", 401}, {"error_code", "bad_jwt"}});
    auto u = user(*email);
    return Reply::json(200, {{"id", u->id}, {"email", u->email}, {"user_metadata", u->metadata}});
  });
  on("PUT", "/auth/v1/user", [this](const RecordedRequest& r) {
    auto email = bearer_user(r);
    if (!email) return Reply::json(401, {{"code", 401}, {"error_code", "bad_jwt"}});
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    std::lock_guard lock(auth_mutex_);
    for (auto& u : users_) {
      if (u.email != *email) continue;
      if (body.is_object() && body.contains("password") && body["password"].is_string()) {
        u.password = body["password"].get<std::string>();
      }
      if (body.is_object() && body.contains("data") && body["data"].is_object()) {
        for (auto& [k, v] : body["data"].items()) u.metadata[k] = v;
      }
      return Reply::json(200, {{"id", u.id}, {"email", u.email}, {"user_metadata", u.metadata}});
    }
    return Reply::json(404, {{"error_code", "user_not_found"}});
  });
  on("POST", "/auth/v1/recover", Reply::json(200, nlohmann::json::object()));
}

StandInAuth::User& StandInAuth::add_user(std::string email, std::string password) {
  std::lock_guard lock(auth_mutex_);
  User u;
  u.id = fmt::format("{:08x}-0000-4000-8000-{:012x}", users_.size() + 1, users_.size() + 1);
  u.email = std::move(email);
  u.password = std::move(password);
  users_.push_back(std::move(u));
  return users_.back();
}

std::optional<StandInAuth::User> StandInAuth::user(const std::string& email) const {
  std::lock_guard lock(auth_mutex_);
  for (const auto& u : users_) {
    if (u.email == email) return u;
  }
  return std::nullopt;
}

void StandInAuth::set_now(std::function<int64_t()> now) {
  std::lock_guard lock(auth_mutex_);
  now_ = std::move(now);
}

void StandInAuth::set_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(auth_mutex_);
  lifetime_ = lifetime.count();
}

StandInAuth::TokenPair StandInAuth::issue(const std::string& email) {
  std::lock_guard lock(auth_mutex_);
  for (const auto& u : users_) {
    if (u.email == email) return issue_locked(u);
  }
  throw std::runtime_error("stand-in auth: unknown user " + email);
}

StandInAuth::TokenPair StandInAuth::issue_locked(const User& user) {
  ++serial_;
  TokenPair pair;
  pair.access = make_jwt(
      {{"sub", user.id}, {"email", user.email}, {"exp", now_() + lifetime_}, {"serial", serial_}});
  pair.refresh = fmt::format("refresh-{}-{}", user.id.substr(0, 8), serial_);
  access_tokens_[pair.access] = user.email;
  refresh_tokens_[pair.refresh] = user.email;
  return pair;
}

Reply StandInAuth::password_grant(const RecordedRequest& r) {
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  std::lock_guard lock(auth_mutex_);
  if (body.is_object() && body.value("email", "") != "") {
    for (const auto& u : users_) {
      if (u.email == body.value("email", "") && u.password == body.value("password", "")) {
        auto pair = issue_locked(u);
        auto reply = token_reply(pair.access, pair.refresh);
        auto answer = nlohmann::ordered_json::parse(reply.body);
        answer["user"] = {{"id", u.id}, {"email", u.email}, {"user_metadata", u.metadata}};
        reply.body = answer.dump();
        return reply;
      }
    }
  }
  return Reply::json(
      400,
      {{"code", 400}, {"error_code", "invalid_credentials"}, {"msg", "Invalid login credentials"}});
}

Reply StandInAuth::refresh_grant(const RecordedRequest& r) {
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  std::lock_guard lock(auth_mutex_);
  std::string token = body.is_object() ? body.value("refresh_token", "") : "";
  auto it = refresh_tokens_.find(token);
  if (it == refresh_tokens_.end()) {
    return Reply::json(400, {{"code", 400},
                             {"error_code", "refresh_token_not_found"},
                             {"msg", "Invalid Refresh Token: Refresh Token Not Found"}});
  }
  std::string email = it->second;
  refresh_tokens_.erase(it);  // refresh tokens are used once
  for (const auto& u : users_) {
    if (u.email == email) {
      auto pair = issue_locked(u);
      return token_reply(pair.access, pair.refresh);
    }
  }
  return Reply::json(400, {{"error_code", "user_not_found"}});
}

std::optional<std::string> StandInAuth::bearer_user(const RecordedRequest& r) const {
  auto auth = r.header("Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
  std::lock_guard lock(auth_mutex_);
  auto it = access_tokens_.find(auth->substr(7));
  if (it == access_tokens_.end()) return std::nullopt;
  return it->second;
}

Reply StandInAuth::token_reply(const std::string& access, const std::string& refresh) {
  return Reply::json(200, {{"access_token", access},
                           {"token_type", "bearer"},
                           {"expires_in", 3600},
                           {"refresh_token", refresh}});
}

std::string StandInAuth::make_jwt(const nlohmann::json& claims) {
  return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump()) + "." +
         base64url("stand-in signature");
}

std::string StandInAuth::access_token_for(const std::string& sub, const std::string& email,
                                          int64_t exp) {
  return make_jwt({{"sub", sub}, {"email", email}, {"exp", exp}});
}

}  // namespace sorv_test

/*
 * Runs scriptable HTTP or HTTPS servers for tests: each request that reaches the server is
 * recorded, matched against scripted routes, answered, and can be inspected or awaited afterwards.
 * StandInServer owns the listener thread and the scripting tables, all guarded by one mutex, while
 * StandInBackend, StandInProvider and StandInAuth register their own routes in their constructors
 * and keep further state under mutexes of their own. A request flows from the listener's handler
 * into answer(), which picks a queued reply, a standing responder or a path pattern, in that
 * order. Responders run after the server lock is released, so they may lock it themselves.
 */
#include "support/stand_in_server.h"

#include <httplib.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "auth/session.h"
#include "ground/text.h"
#include "support/flac_decode.h"

namespace sorv_test {

namespace {
bool same_name(const std::string& a, const std::string& b) {
  return sorv_lib::eq_ignore_ascii_case(a, b);
}

// Turns standard base64 into the URL-safe form that JWT segments use, by swapping the two
// non-alphanumeric characters and dropping the trailing padding; for example, two input bytes
// encode to four characters ending in one '=', and come out as three.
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
  // Header names are compared without regard to ASCII case, and the first header with a matching
  // name wins.
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

// Looks up the query string by exact name; a parameter given several times yields whichever value
// the map kept.
std::optional<std::string> RecordedRequest::param(const std::string& name) const {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

nlohmann::ordered_json RecordedRequest::json() const {
  // Parsing with exceptions disabled means a body that is not JSON yields a discarded value rather
  // than throwing, so callers must check for that.
  return nlohmann::ordered_json::parse(body, nullptr, false);
}

// ---- Reply ----

Reply Reply::json(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  // The content type is left at the Reply default, which the handler passes on unchanged.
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

// Only records the delay; the handler sleeps for it on its worker thread after answer() has run
// and the request has been recorded.
Reply& Reply::after(std::chrono::milliseconds wait) {
  delay = wait;
  return *this;
}

// ---- StandInServer ----

StandInServer::StandInServer(std::string host) : StandInServer(Listen{std::move(host)}) {}

// With no certificate path the server speaks plain HTTP; otherwise both the certificate and key
// paths are handed to the TLS server, and construction fails outright if they cannot be loaded.
StandInServer::StandInServer(Listen listen) : host_(std::move(listen.host)) {
  if (listen.tls_cert.empty()) {
    server_ = std::make_unique<httplib::Server>();
  } else {
    auto tls =
        std::make_unique<httplib::SSLServer>(listen.tls_cert.c_str(), listen.tls_key.c_str());
    if (!tls->is_valid()) throw std::runtime_error("stand-in server: unusable TLS certificate");
    server_ = std::move(tls);
    tls_ = true;
  }
  // Copies everything a test might inspect out of the library's request, so recorded requests
  // outlive the connection, then turns the chosen Reply into the library's response.
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.query.insert(req.params.begin(), req.params.end());
    for (const auto& [n, v] : req.headers) r.headers.emplace_back(n, v);
    r.body = req.body;
    // The peer string combines address and port, so each client connection gets a distinct value;
    // connections() counts these.
    r.peer = fmt::format("{}:{}", req.remote_addr, req.remote_port);
    for (const auto& [name, file] : req.files) {
      r.parts.push_back({file.name, file.filename, file.content_type, file.content});
    }
    Reply reply = answer(r);
    // The sleep blocks one worker of the pool, so several delayed replies at once can hold up
    // other clients.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [n, v] : reply.headers) res.set_header(n, v);
    {
      std::lock_guard lock(mutex_);
      // Default headers fill in only what the reply did not set itself, so a reply's own header
      // always overrides a default of the same name.
      for (const auto& [n, v] : default_headers_) {
        if (!res.has_header(n)) res.set_header(n, v);
      }
    }
    res.set_content(reply.body, reply.content_type);
  };
  // A catch-all pattern for every listed method sends each request to the single handler, where
  // routing is done by answer(); methods not listed here never reach it.
  const std::string all = R"(.*)";
  server_->Get(all, handle);
  server_->Post(all, handle);
  server_->Put(all, handle);
  server_->Patch(all, handle);
  server_->Delete(all, handle);
  server_->Options(all, handle);

  // Connections stay open as a real server's would (the library closes them after five
  // requests by default), with a worker for each of many concurrent clients.
  server_->set_keep_alive_max_count(100'000);
  // Sixteen workers serve requests concurrently; with keep-alive, each open connection can occupy
  // a worker.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  server_->set_tcp_nodelay(true);  // answers are written in pieces: do not wait for ACKs
  if (listen.port > 0) {
    // bind_to_port reports success as a boolean, so a failure is mapped to port 0;
    // bind_to_any_port returns the chosen port or a non-positive value.
    port_ = server_->bind_to_port(host_, listen.port) ? listen.port : 0;
  } else {
    port_ = server_->bind_to_any_port(host_);
  }
  // The server cannot be used without a port, so the constructor throws rather than leaving an
  // object with no usable url().
  if (port_ <= 0) throw std::runtime_error("stand-in server: cannot listen on " + host_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits up to 500 polls of 2 ms, about one second, for the listener thread to start accepting;
  // if it never starts, construction still returns without an error.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

StandInServer::~StandInServer() {
  stop();
}

// Stopping the server makes listen_after_bind return, so the join does not hang; the joinable
// check lets stop() run again from the destructor after an explicit call.
void StandInServer::stop() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string StandInServer::url() const {
  const char* scheme = tls_ ? "https" : "http";
  if (host_.find(':') != std::string::npos)
    return fmt::format("{}://[{}]:{}", scheme, host_, port_);
  return fmt::format("{}://{}:{}", scheme, host_, port_);
}

void StandInServer::on(const std::string& method, const std::string& route, Reply reply) {
  // The reply is copied into the responder, so a standing reply is returned again for every
  // matching request, unlike queue().
  on(method, route, [reply](const RecordedRequest&) { return reply; });
}

void StandInServer::on(const std::string& method, const std::string& route, Responder responder) {
  std::lock_guard lock(mutex_);
  // The key is method, a space and the route, and registering the same pair again replaces the
  // earlier responder.
  standing_[method + " " + route] = std::move(responder);
}

void StandInServer::on_pattern(const std::string& method, const std::string& path_pattern,
                               Responder responder) {
  std::lock_guard lock(mutex_);
  // Patterns are kept in registration order and tried only when no exact route matched; the first
  // pattern whose method matches and whose regex matches the whole path wins.
  patterns_.emplace_back(method, std::regex(path_pattern), std::move(responder));
}

void StandInServer::queue(const std::string& method, const std::string& route, Reply reply) {
  std::lock_guard lock(mutex_);
  // Queued replies for one key are consumed first in, first out, one per matching request, and
  // take precedence over a standing responder for that key.
  queued_[method + " " + route].push_back(std::move(reply));
}

void StandInServer::set_default_header(std::string name, std::string value) {
  std::lock_guard lock(mutex_);
  default_headers_.emplace_back(std::move(name), std::move(value));
}

// Records the request and wakes waiters, then tries the full target (path plus query) before the
// bare path; for each key a queued reply wins, then a standing responder. For GET
// /meetings?limit=2, a standing responder on the full target is chosen before anything queued for
// the bare path is looked at.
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
        // A queued reply is returned while the lock is still held, which is fine because it is
        // plain data with nothing left to run.
        return reply;
      }
      auto s = standing_.find(key);
      if (s != standing_.end()) {
        responder = s->second;
        break;
      }
    }
    if (!responder) {
      for (const auto& [method, pattern, r] : patterns_) {
        if (method == request.method && std::regex_match(request.path, pattern)) {
          responder = r;
          break;
        }
      }
    }
  }
  // The responder runs outside the lock, so responders may lock mutex_ themselves and may take as
  // long as they need without blocking other requests from being recorded.
  if (responder) return responder(request);
  // Unscripted routes get a 404 whose body names the method and full target, which makes a missing
  // script easy to spot in a failing test.
  return Reply::json(404,
                     {{"error", "not scripted"}, {"route", request.method + " " + request.target}});
}

std::vector<RecordedRequest> StandInServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Matches on the path only, so requests that differ just in their query string are all returned.
std::vector<RecordedRequest> StandInServer::requests(const std::string& method,
                                                     const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

// Counts distinct address:port peers among recorded requests, so several requests over one
// kept-alive connection count once; clearing requests resets it.
size_t StandInServer::connections() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> peers;
  for (const auto& r : requests_) peers.insert(r.peer);
  return peers.size();
}

size_t StandInServer::count(const std::string& method, const std::string& path) const {
  return requests(method, path).size();
}

// The predicate is rechecked under the lock on each notification and once at the start, so
// requests that arrived before the call count; it returns false if fewer than n matching requests
// arrived before the timeout.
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
  // Telemetry always succeeds with an empty object; the posted events can be read back through
  // telemetry_events().
  on("POST", "/telemetry/event", Reply::json(200, nlohmann::json::object()));
  on("POST", "/transcribe", [this](const RecordedRequest& r) { return transcribe(r); });
  on("POST", "/transcribe/warm", [this](const RecordedRequest& r) {
    if (!token_passes(r)) return Reply::json(401, {{"error", "invalid or expired token"}});
    return Reply::json(200, nlohmann::json::object());
  });
  on("POST", "/meetings", [this](const RecordedRequest& r) { return create_meeting(r); });
  on("GET", "/meetings", [this](const RecordedRequest& r) { return meeting_call(r); });
  for (const char* method : {"GET", "POST", "DELETE"}) {
    // Matches "/meetings/" followed by an optional minus sign and digits, optionally followed by
    // "/segment" or "/finish"; every shape meeting_call parses past the list route is guaranteed
    // by this pattern.
    on_pattern(method, R"(/meetings/-?[0-9]+(/segment|/finish)?)",
               [this](const RecordedRequest& r) { return meeting_call(r); });
  }
  install_account_routes();
}

std::vector<nlohmann::ordered_json> StandInBackend::telemetry_events() const {
  std::vector<nlohmann::ordered_json> out;
  // Each event is parsed from its recorded body, so an event that is not JSON appears as a
  // discarded value.
  for (const auto& r : requests("POST", "/telemetry/event")) out.push_back(r.json());
  return out;
}

Reply StandInBackend::relay_reply(const std::string& raw, const std::string& text,
                                  const std::string& language, nlohmann::json timings) {
  // The duration and word count are fixed whatever the text is.
  nlohmann::ordered_json body{{"raw", raw},
                              {"text", text},
                              {"language", language},
                              {"duration_seconds", 1.5},
                              {"word_count", 2},
                              {"timings", std::move(timings)}};
  Reply r;
  r.status = 200;
  r.body = body.dump();
  return r;
}

void StandInBackend::check_tokens_with(const StandInAuth* auth) {
  std::lock_guard lock(relay_mutex_);
  auth_ = auth;
}

void StandInBackend::decode_uploads(bool on) {
  std::lock_guard lock(relay_mutex_);
  decode_ = on;
}

std::vector<std::vector<std::int16_t>> StandInBackend::decoded_uploads() const {
  std::lock_guard lock(relay_mutex_);
  return decoded_;
}

// With no StandInAuth attached every request passes; otherwise the header must hold "Bearer "
// followed by a token that auth honours. The pointer is copied under the lock and used outside it,
// so honours() is never called while relay_mutex_ is held.
bool StandInBackend::token_passes(const RecordedRequest& r) const {
  const StandInAuth* auth = nullptr;
  {
    std::lock_guard lock(relay_mutex_);
    auth = auth_;
  }
  if (!auth) return true;
  auto header = r.header("Authorization");
  return header && header->starts_with("Bearer ") && auth->honours(header->substr(7));
}

Reply StandInBackend::transcribe(const RecordedRequest& r) {
  if (!token_passes(r)) return Reply::json(401, {{"error", "invalid or expired token"}});
  bool decode = false;
  {
    std::lock_guard lock(relay_mutex_);
    decode = decode_;
  }
  // Without decoding every upload gets the same canned transcript, and the upload itself is not
  // examined.
  if (!decode) return relay_reply("hello world", "Hello world.");
  // Only the first part named "file" is used; the count and rate are read before the samples are
  // moved into decoded_.
  for (const auto& part : r.parts) {
    if (part.name != "file") continue;
    auto decoded = decode_flac(part.content);
    if (!decoded) return Reply::json(400, {{"error", "the upload is not FLAC"}});
    const auto count = decoded->samples.size();
    const auto rate = decoded->sample_rate;
    {
      std::lock_guard lock(relay_mutex_);
      decoded_.push_back(std::move(decoded->samples));
    }
    return relay_reply(fmt::format("decoded {} samples at {} Hz", count, rate),
                       fmt::format("Decoded {} samples at {} Hz.", count, rate), "en",
                       {{"auth_ms", 3}, {"stt_ms", 40}, {"total_ms", 50}});
  }
  return Reply::json(400, {{"error", "no file part"}});
}

// ---- meetings ----

namespace {
// A meeting without an "id" is treated as id 0.
std::int64_t id_of(const nlohmann::ordered_json& meeting) {
  return meeting.value("id", std::int64_t{0});
}
}  // namespace

void StandInBackend::add_meeting(nlohmann::ordered_json raw) {
  std::lock_guard lock(meetings_mutex_);
  meetings_.push_back(std::move(raw));
}

nlohmann::ordered_json StandInBackend::meeting(std::int64_t id) const {
  std::lock_guard lock(meetings_mutex_);
  for (const auto& m : meetings_) {
    if (id_of(m) == id) return m;
  }
  // A missing meeting comes back as a JSON null rather than throwing.
  return nullptr;
}

std::vector<std::int64_t> StandInBackend::meeting_ids() const {
  std::lock_guard lock(meetings_mutex_);
  std::vector<std::int64_t> out;
  for (const auto& m : meetings_) out.push_back(id_of(m));
  return out;
}

void StandInBackend::finish_with(std::string transcript, nlohmann::ordered_json notes) {
  std::lock_guard lock(meetings_mutex_);
  finish_transcript_ = std::move(transcript);
  finish_notes_ = std::move(notes);
}

std::vector<MeetingUpload> StandInBackend::meeting_uploads(std::optional<std::int64_t> id) const {
  std::lock_guard lock(meetings_mutex_);
  std::vector<MeetingUpload> out;
  for (const auto& u : uploads_) {
    if (!id || u.meeting_id == *id) out.push_back(u);
  }
  return out;
}

void StandInBackend::set_next_meeting_id(std::int64_t id) {
  std::lock_guard lock(meetings_mutex_);
  next_id_ = id;
}

// The token is checked before the body is parsed, so an unauthenticated request gets 401 even with
// a malformed body.
Reply StandInBackend::create_meeting(const RecordedRequest& r) {
  if (!token_passes(r)) return Reply::json(401, {{"error", "invalid or expired token"}});
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("kind") || !body["kind"].is_string()) {
    return Reply::json(400, {{"error", "kind is required"}});
  }
  std::lock_guard lock(meetings_mutex_);
  // Ids are handed out in sequence from next_id_, so set_next_meeting_id controls the id the next
  // created meeting receives.
  const std::int64_t id = next_id_++;
  nlohmann::ordered_json m{{"id", id},
                           {"kind", body["kind"]},
                           {"started_at", "2025-07-04T14:05:09.250Z"},
                           {"duration_seconds", 0},
                           {"title", nullptr},
                           {"status", "recording"},
                           {"transcript", nullptr},
                           {"notes", nullptr},
                           {"output_kind", body.value("output_kind", "")}};
  meetings_.push_back(std::move(m));
  return Reply::json(200, {{"id", id}});
}

// meetings_mutex_ is held for the whole call, so list, update and delete see a consistent set of
// meetings and uploads.
Reply StandInBackend::meeting_call(const RecordedRequest& r) {
  if (!token_passes(r)) return Reply::json(401, {{"error", "invalid or expired token"}});
  std::lock_guard lock(meetings_mutex_);
  if (r.method == "GET" && r.path == "/meetings") {
    std::size_t limit = 50;
    if (auto l = r.param("limit")) limit = std::stoul(*l);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // Lists newest first by walking in reverse insertion order, stopping at the limit, which
    // defaults to 50; a limit of 0 returns an empty list.
    for (auto it = meetings_.rbegin(); it != meetings_.rend() && list.size() < limit; ++it) {
      list.push_back(*it);
    }
    return Reply::json(200, nlohmann::ordered_json{{"meetings", list}});
  }
  // "/meetings/{id}" with an optional "/segment" or "/finish".
  const std::string rest = r.path.substr(std::string("/meetings/").size());
  const auto slash = rest.find('/');
  const std::int64_t id = std::stoll(rest.substr(0, slash));
  const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
  auto found = std::find_if(meetings_.begin(), meetings_.end(),
                            [&](const auto& m) { return id_of(m) == id; });
  // An unknown id gives 404 before the method and action are considered, so even unsupported
  // combinations on a missing meeting report it as not found.
  if (found == meetings_.end()) return Reply::json(404, {{"error", "Meeting not found"}});

  if (r.method == "GET" && action.empty()) {
    return Reply::json(200, nlohmann::ordered_json{{"meeting", *found}});
  }
  if (r.method == "DELETE" && action.empty()) {
    meetings_.erase(found);
    return Reply::json(200, {{"ok", true}});
  }
  if (r.method == "POST" && action == "segment") {
    MeetingUpload u;
    u.meeting_id = id;
    // A later part with the same name overwrites an earlier one; missing parts leave the fields at
    // their defaults.
    for (const auto& part : r.parts) {
      if (part.name == "file") {
        u.flac = part.content;
        u.file_name = part.filename;
        u.file_type = part.content_type;
      } else if (part.name == "stream") {
        u.stream = part.content;
      } else if (part.name == "seq") {
        u.seq = part.content;
      } else if (part.name == "offset_ms") {
        u.offset_ms = part.content;
      }
    }
    // A segment that does not decode as FLAC is rejected and not recorded, so meeting_uploads only
    // ever holds accepted segments.
    if (!decode_flac(u.flac)) return Reply::json(400, {{"error", "the segment is not FLAC"}});
    uploads_.push_back(std::move(u));
    return Reply::json(200, {{"ok", true}});
  }
  if (r.method == "POST" && action == "finish") {
    (*found)["status"] = "finished";
    (*found)["title"] = "Weekly sync";
    (*found)["transcript"] = finish_transcript_;
    (*found)["notes"] = finish_notes_;
    std::size_t segments = 0;
    // The duration counts only this meeting's segments on the "me" stream, at 60 seconds each;
    // three "me" segments and two others give 180.
    for (const auto& u : uploads_) segments += u.meeting_id == id && u.stream == "me" ? 1 : 0;
    (*found)["duration_seconds"] = segments * 60;
    return Reply::json(200, {{"ok", true}});
  }
  // Any other method and action pair on an existing meeting, such as GET on "/segment", gets 405.
  return Reply::json(405, {{"error", "method not allowed"}});
}

// ---- StandInProvider ----

StandInProvider::StandInProvider(Kind kind, std::string key, Listen listen)
    : StandInServer(std::move(listen)), kind_(kind), key_(std::move(key)) {
  auto unauthorized = [] {
    return Reply::json(401, {{"error", {{"message", "Invalid API Key"}}}});
  };
  // The kind that authenticates with x-api-key has no models or speech routes, which matches the
  // empty paths returned for it below.
  if (kind_ != Kind::Anthropic) {
    on("GET", models_path(), [this, unauthorized](const RecordedRequest& r) {
      if (!key_passes(r)) return unauthorized();
      return Reply::json(200, {{"object", "list"}, {"data", nlohmann::json::array()}});
    });
    on("POST", stt_path(), [this, unauthorized](const RecordedRequest& r) {
      if (!key_passes(r)) return unauthorized();
      // The lock guards transcript_ and language_ against concurrent set_transcript calls; it is
      // free here because answer() has already released it.
      std::lock_guard lock(mutex_);
      nlohmann::json body{{"text", transcript_}};
      // A language is included only when one was set, so tests can exercise replies that omit it.
      if (language_) body["language"] = *language_;
      return Reply::json(200, body);
    });
  }
  on("POST", chat_path(), [this, unauthorized](const RecordedRequest& r) {
    if (!key_passes(r)) return unauthorized();
    std::lock_guard lock(mutex_);
    // The x-api-key kind answers in a message form with a list of content blocks; the other kinds
    // answer with a choices list, and both carry cleaned_ as the text.
    if (kind_ == Kind::Anthropic) {
      return Reply::json(200, {{"id", "msg_1"},
                               {"type", "message"},
                               {"content", {{{"type", "text"}, {"text", cleaned_}}}}});
    }
    return Reply::json(
        200, {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", cleaned_}}}}}}});
  });
}

std::string StandInProvider::stt_path() const {
  switch (kind_) {
    case Kind::Groq:
      return "/openai/v1/audio/transcriptions";
    case Kind::OpenAi:
      return "/v1/audio/transcriptions";
    case Kind::Anthropic:
      return "";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::string StandInProvider::models_path() const {
  switch (kind_) {
    case Kind::Groq:
      return "/openai/v1/models";
    case Kind::OpenAi:
      return "/v1/models";
    case Kind::Anthropic:
      return "";
  }
  return "";
}

std::string StandInProvider::chat_path() const {
  switch (kind_) {
    case Kind::Groq:
      return "/openai/v1/chat/completions";
    case Kind::OpenAi:
      return "/v1/chat/completions";
    case Kind::Anthropic:
      return "/v1/messages";
  }
  return "";
}

void StandInProvider::set_transcript(std::string text, std::optional<std::string> language) {
  std::lock_guard lock(mutex_);
  transcript_ = std::move(text);
  language_ = std::move(language);
}

void StandInProvider::set_cleaned(std::string text) {
  std::lock_guard lock(mutex_);
  cleaned_ = std::move(text);
}

bool StandInProvider::key_passes(const RecordedRequest& r) const {
  // A missing header is an empty optional, which never equals a string, so requests without the
  // header are refused; the name lookup ignores case.
  if (kind_ == Kind::Anthropic) return r.header("x-api-key") == key_;
  return r.header("Authorization") == "Bearer " + key_;
}

// ---- StandInAuth ----

StandInAuth::StandInAuth()
    : now_([] {
        // By default the clock is wall time in whole seconds since the epoch; set_now replaces it
        // so tests can move time for expiry.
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
        // Keys from "data" are merged into the existing metadata, overwriting keys with the same
        // name and keeping the rest.
        for (auto& [k, v] : body["data"].items()) u.metadata[k] = v;
      }
      return Reply::json(200, {{"id", u.id}, {"email", u.email}, {"user_metadata", u.metadata}});
    }
    // Reached when the token maps to an email that no stored user has.
    return Reply::json(404, {{"error_code", "user_not_found"}});
  });
  on("POST", "/auth/v1/recover", Reply::json(200, nlohmann::json::object()));
}

StandInAuth::User& StandInAuth::add_user(std::string email, std::string password) {
  std::lock_guard lock(auth_mutex_);
  User u;
  // The id is built from the 1-based position in hex, so the third user gets
  // "00000003-0000-4000-8000-000000000003". Duplicate emails are accepted, and every lookup by
  // email takes the first match.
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

// The caller must already hold auth_mutex_. The serial increments on every call, so two pairs
// issued to one user within the same second still differ; earlier tokens stay in both maps.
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
  // The email must be present and non-empty, while a missing password is compared as an empty
  // string.
  if (body.is_object() && body.value("email", "") != "") {
    for (const auto& u : users_) {
      if (u.email == body.value("email", "") && u.password == body.value("password", "")) {
        auto pair = issue_locked(u);
        auto reply = token_reply(pair.access, pair.refresh);
        // The standard token body is re-parsed so the user object can be added without repeating
        // its fields.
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
  // The refresh token is erased before a new pair is issued, so presenting it a second time fails
  // with refresh_token_not_found.
  refresh_tokens_.erase(it);  // refresh tokens are used once
  for (const auto& u : users_) {
    if (u.email == email) {
      auto pair = issue_locked(u);
      return token_reply(pair.access, pair.refresh);
    }
  }
  return Reply::json(400, {{"error_code", "user_not_found"}});
}

// A token passes only if this instance issued it and its exp claim is strictly later than now_();
// with a 60 second lifetime issued at time 1000, exp is 1060, so it passes at 1059 and fails at
// 1060.
bool StandInAuth::honours(const std::string& access_token) const {
  std::lock_guard lock(auth_mutex_);
  if (!access_tokens_.contains(access_token)) return false;
  auto claims = sorv_lib::decode_jwt_claims(access_token);
  return claims && claims->is_object() && claims->value("exp", int64_t{0}) > now_();
}

// Unlike honours(), this checks only that the token was issued here, not its exp claim.
std::optional<std::string> StandInAuth::bearer_user(const RecordedRequest& r) const {
  auto auth = r.header("Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
  std::lock_guard lock(auth_mutex_);
  auto it = access_tokens_.find(auth->substr(7));
  if (it == access_tokens_.end()) return std::nullopt;
  return it->second;
}

Reply StandInAuth::token_reply(const std::string& access, const std::string& refresh) {
  // expires_in is always reported as 3600, whatever set_token_lifetime chose.
  return Reply::json(200, {{"access_token", access},
                           {"token_type", "bearer"},
                           {"expires_in", 3600},
                           {"refresh_token", refresh}});
}

// The three segments have the JWT shape, so claims can be decoded, but the signature is a fixed
// text rather than one computed over the token.
std::string StandInAuth::make_jwt(const nlohmann::json& claims) {
  return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump()) + "." +
         base64url("stand-in signature");
}

// Tokens made here are not entered in access_tokens_, so honours() and bearer_user() reject them.
std::string StandInAuth::access_token_for(const std::string& sub, const std::string& email,
                                          int64_t exp) {
  return make_jwt({{"sub", sub}, {"email", email}, {"exp", exp}});
}

}  // namespace sorv_test

// The application-wide error type, the result alias and the kinds of stored secret.
// Every fallible operation of the core returns Result<T>; at the command boundary an
// AppError becomes its display text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace sorv_lib {

// The relay's refusal of a take. The only kind handled is the e-mail verification refusal.
struct BlockedRefusal {
  std::string message;             // the server's message, possibly empty
  bool verification_sent = false;  // the backend has just sent a verification e-mail
};

class AppError {
 public:
  enum class Kind {
    Audio,
    Stt,
    Cleanup,
    Inject,
    Db,
    Keychain,
    Io,
    Http,
    MissingKey,
    Blocked,
    Other
  };

  static AppError audio(std::string text) { return {Kind::Audio, std::move(text)}; }
  static AppError stt(std::string text) { return {Kind::Stt, std::move(text)}; }
  static AppError cleanup(std::string text) { return {Kind::Cleanup, std::move(text)}; }
  static AppError inject(std::string text) { return {Kind::Inject, std::move(text)}; }
  static AppError db(std::string message) { return {Kind::Db, std::move(message)}; }
  static AppError keychain(std::string message) { return {Kind::Keychain, std::move(message)}; }
  static AppError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static AppError http(std::string message) { return {Kind::Http, std::move(message)}; }
  // `label` must be a static text: a provider label or "Groq or OpenAI".
  static AppError missing_key(const char* label) { return {Kind::MissingKey, label}; }
  static AppError blocked(BlockedRefusal refusal);
  static AppError other(std::string text) { return {Kind::Other, std::move(text)}; }
  // An Io error from an errno value, prefixed with what was being done.
  static AppError io_errno(std::string_view what, int err);

  Kind kind() const { return kind_; }
  // The payload text (or the library's own message, or the MissingKey label).
  const std::string& text() const { return text_; }
  const std::optional<BlockedRefusal>& refusal() const { return refusal_; }

  bool operator==(const AppError&) const = default;

 private:
  AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<BlockedRefusal> refusal_;
};

template <typename T>
using Result = std::expected<T, AppError>;

// Shorthand for returning an error from a function whose result is Result<T>.
inline std::unexpected<AppError> fail(AppError e) {
  return std::unexpected<AppError>(std::move(e));
}

// The display text: what commands return and "sorv:error" carries.
std::string fmt_app_error(const AppError& e);
// Variant name and payload, for log lines only.
std::string debug_app_error(const AppError& e);
// The serialised form: one JSON string holding the display text.
nlohmann::json serialize_app_error(const AppError& e);
const char* app_error_kind_name(AppError::Kind kind);

// Why a write failed, as far as its error tells: the disk (or the user's quota) is full, the
// process may not write there, or something else.
enum class WriteFailure { NoSpace, NoRights, Other };
// From the operating system's error number ("(os error N)" of an Io error) or SQLite's message.
WriteFailure write_failure_of(const AppError& e);

// The kinds of secret stored for the user.
enum class Provider { Groq, OpenAi, Anthropic, Session, SessionRefresh };

// Exact, case-sensitive match of the whole text; none for anything else.
std::optional<Provider> parse_provider(std::string_view name);
const char* provider_name(Provider p);
const char* provider_label(Provider p);

}  // namespace sorv_lib

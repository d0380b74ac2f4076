/*
 * Builds, classifies and formats application errors. The factories set an AppError's kind and
 * text, and a Blocked error also keeps its refusal. write_failure_of reads the text back to tell a
 * full disk or missing rights from other write failures. fmt_app_error, debug_app_error and
 * serialize_app_error render kind and text for users, logs and JSON. A table maps each Provider to
 * its wire name and display label.
 */
#include "ground/error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ground/json_text.h"

namespace sorv_lib {

AppError AppError::blocked(BlockedRefusal refusal) {
  AppError e(Kind::Blocked, refusal.message);
  // The refusal's message is also the error text, so fmt_app_error shows it. The refusal itself is
  // kept for debug_app_error.
  e.refusal_ = std::move(refusal);
  return e;
}

AppError AppError::io_errno(std::string_view what, int err) {
  // write_failure_of parses the number back out of the "(os error N)" suffix, so this format must
  // stay as it is.
  return io(fmt::format("{}: {} (os error {})", what, std::strerror(err), err));
}

WriteFailure write_failure_of(const AppError& e) {
  const std::string& t = e.text();
  // SQLite's messages for SQLITE_FULL and SQLITE_READONLY / SQLITE_PERM.
  if (t.find("database or disk is full") != std::string::npos) return WriteFailure::NoSpace;
  if (t.find("readonly database") != std::string::npos ||
      t.find("access permission denied") != std::string::npos) {
    return WriteFailure::NoRights;
  }
  // The last "(os error " in the text is used, and atoi reads the digits after it. Text without
  // digits there parses as 0, which matches no case and gives Other.
  const auto at = t.rfind("(os error ");
  if (at == std::string::npos) return WriteFailure::Other;
  switch (std::atoi(t.c_str() + at + std::strlen("(os error "))) {
    case ENOSPC:
    case EDQUOT:
      return WriteFailure::NoSpace;
    case EACCES:
    case EPERM:
    case EROFS:
      return WriteFailure::NoRights;
    default:
      return WriteFailure::Other;
  }
}

const char* app_error_kind_name(AppError::Kind kind) {
  switch (kind) {
    case AppError::Kind::Audio:
      return "Audio";
    case AppError::Kind::Stt:
      return "Stt";
    case AppError::Kind::Cleanup:
      return "Cleanup";
    case AppError::Kind::Inject:
      return "Inject";
    case AppError::Kind::Db:
      return "Db";
    case AppError::Kind::Keychain:
      return "Keychain";
    case AppError::Kind::Io:
      return "Io";
    case AppError::Kind::Http:
      return "Http";
    case AppError::Kind::MissingKey:
      return "MissingKey";
    case AppError::Kind::Blocked:
      return "Blocked";
    case AppError::Kind::Other:
      return "Other";
  }
  // Reached only for a value outside the enumerators.
  return "Other";
}

std::string fmt_app_error(const AppError& e) {
  const std::string& t = e.text();
  switch (e.kind()) {
    case AppError::Kind::Audio:
      return "audio: " + t;
    case AppError::Kind::Stt:
      return "stt: " + t;
    case AppError::Kind::Cleanup:
      return "cleanup: " + t;
    case AppError::Kind::Inject:
      return "inject: " + t;
    case AppError::Kind::Db:
      return "db: " + t;
    case AppError::Kind::Keychain:
      return "keychain: " + t;
    case AppError::Kind::Io:
      return "io: " + t;
    case AppError::Kind::Http:
      return "http: " + t;
    case AppError::Kind::MissingKey:
      return "missing api key for " + t;
    case AppError::Kind::Blocked:
      // An empty Blocked text gets a default sentence, so the message never ends at the bare
      // prefix.
      return "verify_required: " +
             (t.empty() ? std::string("Confirm your email to keep dictating.") : t);
    case AppError::Kind::Other:
      return t;
  }
  return t;
}

std::string debug_app_error(const AppError& e) {
  std::string payload = json_text(nlohmann::json(e.text()));
  // With a refusal, the form nests the message and the flag, as in Blocked(VerifyRequired {
  // message: ..., verification_sent: true }).
  if (e.kind() == AppError::Kind::Blocked && e.refusal()) {
    payload = fmt::format("VerifyRequired {{ message: {}, verification_sent: {} }}", payload,
                          e.refusal()->verification_sent);
  }
  return fmt::format("{}({})", app_error_kind_name(e.kind()), payload);
}

nlohmann::json serialize_app_error(const AppError& e) {
  // The JSON holds the single user-facing string from fmt_app_error, not the kind and text as
  // separate fields.
  return nlohmann::json(fmt_app_error(e));
}

namespace {
struct ProviderRow {
  Provider kind;
  const char* name;
  const char* label;
};
// provider_name and provider_label index this array by the enum's integer value, so each row's
// position must equal its Provider's value.
constexpr ProviderRow kProviders[] = {
    {Provider::Groq, "groq", "Groq"},
    {Provider::OpenAi, "openai", "OpenAI"},
    {Provider::Anthropic, "anthropic", "Anthropic"},
    {Provider::Session, "sorv_session", "Sorvanel"},
    {Provider::SessionRefresh, "sorv_session_refresh", "Sorvanel refresh"},
};
}  // namespace

// Names must match exactly, case included; an unknown name gives nullopt.
std::optional<Provider> parse_provider(std::string_view name) {
  for (const auto& row : kProviders) {
    if (name == row.name) return row.kind;
  }
  return std::nullopt;
}

const char* provider_name(Provider p) {
  return kProviders[static_cast<int>(p)].name;
}
const char* provider_label(Provider p) {
  return kProviders[static_cast<int>(p)].label;
}

}  // namespace sorv_lib

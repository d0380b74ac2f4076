#include "mcp/server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "auth/session_store.h"
#include "ground/text.h"
#include "mcp/log.h"
#include "mcp/session.h"
#include "mcp/tools.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "settings/data_folder.h"
#include "settings/settings.h"
#include "store/db.h"
#include "store/history_store.h"
#include "store/schema.h"

namespace sorv_lib {

namespace {

namespace fs = std::filesystem;

constexpr const char* kNobodySignedIn =
    "nobody is signed in to Sorvanel on this computer. Open Sorvanel, sign in, and restart your "
    "MCP client.";

// Writes back a session file that start-up read in an old form: it waits for the first answer,
// since protecting the file may load the keyring libraries, which that answer does not need.
void finish_session_rewrite() {
  if (auto store = session()) store->finish_rewrite();
}

[[noreturn]] void fatal(const std::string& message) {
  finish_session_rewrite();
  std::fflush(stdout);
  std::fprintf(stderr, "sorvanel mcp: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

bool blank(const std::string& text) {
  return trim_unicode(text).empty();
}

// Who is signed in: the session's e-mail, else the settings' `user_email`.
std::string resolve_account(const fs::path& settings_path) {
  if (auto email = stored_account_email(); email && !blank(*email)) return *email;
  auto file = platform::read_regular_file(settings_path);
  if (!file.ok()) {
    fatal(fmt::format("signed in, but could not read {}: {}", settings_path.string(),
                      file.error_text()));
  }
  auto settings = parse_settings(file.bytes);
  if (!settings) {
    fatal(fmt::format("signed in, but {} could not be parsed: {}", settings_path.string(),
                      fmt_app_error(settings.error())));
  }
  if (settings->user_email && !blank(*settings->user_email)) return *settings->user_email;
  fatal(kNobodySignedIn);
}

// Opens the existing database for this process and checks that it is usable.
db::Connection open_database(const fs::path& db_path) {
  std::error_code ec;
  if (!fs::exists(db_path, ec)) {
    fatal(fmt::format("no Sorvanel database at {} — sign in to Sorvanel and dictate once first.",
                      db_path.string()));
  }
  auto conn = db::Connection::open(db_path, 3000);
  if (!conn) fatal(fmt_app_error(conn.error()));
  if (auto r = conn->execute_batch("PRAGMA foreign_keys = ON"); !r) fatal(fmt_app_error(r.error()));
  if (!conn->prepare("SELECT user_key FROM transcriptions LIMIT 0")) {
    fatal(
        "this Sorvanel database predates per-account history — open the Sorvanel app once to "
        "upgrade it, then restart your MCP client.");
  }
  if (auto r = conn->execute_batch("ALTER TABLE transcriptions ADD COLUMN deleted_at INTEGER");
      !r && fmt_app_error(r.error()).find("duplicate column") == std::string::npos) {
    fatal(fmt_app_error(r.error()));
  }
  // Where dictionary and snippet deletions are remembered for the account sync.
  if (auto r = create_tombstone_tables(*conn); !r) fatal(fmt_app_error(r.error()));
  return std::move(*conn);
}

// Everything after start-up's checks; returns the session's fatal message, if any. The
// database closes when this returns.
std::optional<std::string> serve(const fs::path& data_dir) {
  std::error_code ec;
  if (fs::is_directory(data_dir, ec))
    secure_data_folder(*platform::make_local_file_system(), data_dir);
  // The signed-in session of this process: the protected session file, read once.
  auto credentials = platform::make_secret_service_store();
  auto session_store = std::make_shared<SessionStore>(
      platform::make_local_file_system(), platform::make_keyring_protector(credentials));
  install_session_store(session_store);
  session_store->load(data_dir, SessionStore::Rewrite::Later);
  if (!has_session()) fatal(kNobodySignedIn);
  const fs::path settings_path = data_dir / "settings.json";
  const std::string account = resolve_account(settings_path);

  auto conn = open_database(data_dir / "sorv.sqlite");
  auto store = std::make_shared<HistoryStore>(std::move(conn), platform::make_system_clock());
  store->set_user_key(account);
  mcp::log()->info("sorvanel mcp: serving local history account={}", account);

  auto handler = mcp::build_tool_router(store, settings_path, account);
  auto result = mcp::serve_mcp_session(handler, std::cin, std::cout, finish_session_rewrite);
  finish_session_rewrite();  // a session that ended before its handshake
  return result;
}

}  // namespace

void run_mcp_server() {
  // A client that goes away must not kill the process in the middle of a write.
  std::signal(SIGPIPE, SIG_IGN);
  mcp::install_mcp_logging(std::getenv("SORV_MCP_LOG"));
  std::ios::sync_with_stdio(false);

  fs::path data_dir;
  if (const char* dir = std::getenv("SORV_MCP_DATA_DIR")) {
    data_dir = dir;
    mcp::log()->warn("SORV_MCP_DATA_DIR override in use dir={}", data_dir.string());
  } else if (auto dir = platform::app_data_dir()) {
    data_dir = *dir;
  } else {
    fatal("could not locate the Sorvanel data directory (is $HOME set?)");
  }
  if (auto failure = serve(data_dir)) fatal(*failure);
  std::cout.flush();
  std::exit(0);
}

}  // namespace sorv_lib

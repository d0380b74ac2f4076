/*
 * Command-line entry of the program. It picks a mode from the exact argument list and then runs
 * the MCP server, registers the MCP client, or stores a provider key. In every other case it
 * replaces itself with the desktop program through execv. Each console mode sets up console
 * logging first and returns a process exit code, 0 on success and 1 on failure.
 */
#include "app/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "auth/session_store.h"
#include "logs/logging.h"
#include "mcp/register.h"
#include "mcp/server.h"
#include "platform/platform.h"
#include "settings/data_folder.h"

namespace sorv_lib {

// Argument counts must match exactly, and any other list goes to the desktop program. For example,
// "prog mcp extra" has three arguments, so it launches the desktop.
LaunchMode pick_mode(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[1] == "mcp") return LaunchMode::Mcp;
  if (args.size() == 2 && args[1] == "register-mcp") return LaunchMode::RegisterMcp;
  if (args.size() == 4 && args[1] == "set-key") return LaunchMode::SetKey;
  return LaunchMode::Desktop;
}

// Expects args[2] to be the provider name and args[3] the secret. The 4-argument check in
// pick_mode guarantees both exist.
int run_set_key(const std::vector<std::string>& args, KeyStore& keys, std::ostream& out,
                std::ostream& err) {
  auto kind = parse_provider(args[2]);
  if (!kind) {
    fmt::print(err, "Unknown provider '{}'. Use: groq | openai | anthropic\n", args[2]);
    return 1;
  }
  // A session token is only stored when the session file was really written.
  auto stored = keys.set_secret_durably(*kind, args[3]);
  if (!stored) {
    fmt::print(err, "Failed: {}\n", fmt_app_error(stored.error()));
    return 1;
  }
  fmt::print(out, "Saved {} key to OS keychain.\n", provider_label(*kind));
  return 0;
}

int run_register_mcp(std::ostream& out, std::ostream& err) {
  auto entries = register_mcp_client();
  if (!entries) {
    fmt::print(err, "register-mcp failed: {}\n", fmt_app_error(entries.error()));
    return 1;
  }
  for (const auto& e : *entries) {
    fmt::print(out, "{} claude ({}): {}\n", e.already_registered ? "unchanged" : "registered",
               e.claude_install, e.path.string());
    fmt::print(out, "  command: {} mcp\n", e.command);
  }
  return 0;
}

// The whole argument list is passed on unchanged. The pointers borrow args' strings, which outlive
// the execv call.
int run_desktop_program(const std::vector<std::string>& args, std::ostream& err) {
  auto program = platform::desktop_program_path();
  if (!program) {
    fmt::print(err, "sorvanel: cannot find the running executable, so not the desktop program\n");
    return 1;
  }
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(program->c_str(), argv.data());
  // Reached only when execv failed, because a successful exec never returns.
  fmt::print(err, "sorvanel: cannot start the desktop program {}: {}\n", program->string(),
             std::strerror(errno));
  return 1;
}

int main_entry(const std::vector<std::string>& args) {
  switch (pick_mode(args)) {
    case LaunchMode::Mcp:
      run_mcp_server();
    case LaunchMode::RegisterMcp:
      init_console_logging();
      return run_register_mcp(std::cout, std::cerr);
    case LaunchMode::SetKey: {
      init_console_logging();
      auto platform = platform::make_linux_platform();
      auto session_store = std::make_shared<SessionStore>(platform.files, platform.protector);
      install_session_store(session_store);
      // Load first, so a stored token lands in the real session file with the rest kept.
      if (parse_provider(args[2]) && args[2].starts_with("sorv_session")) {
        if (auto dir = platform::app_data_dir()) {
          (void)platform.files->create_dirs(*dir);
          secure_data_folder(*platform.files, *dir);
          session_store->load(*dir);
        }
      }
      KeyStore keys(platform.credentials, *session_store);
      return run_set_key(args, keys, std::cout, std::cerr);
    }
    case LaunchMode::Desktop:
      return run_desktop_program(args, std::cerr);
  }
  // Reached only for a mode value outside the listed cases.
  return 1;
}

}  // namespace sorv_lib

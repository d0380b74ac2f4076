// The window permission table: which of the desktop shell's own service commands
// ("plugin:AREA|NAME") each window may call. The program's own commands are not in it: the
// dispatcher runs them for every window of the program. Constant; read from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ground/error.h"

namespace sorv_lib::window {

// One grant of a command key: callable only from the program's own pages, from a window whose
// label matches one of the glob patterns ("*" matches any run of characters, also none).
struct AllowedCommand {
  bool own_pages_only = true;
  std::vector<std::string> window_patterns;
};

class PermissionTable {
 public:
  // Every granted command key, in table order.
  std::span<const std::string_view> keys() const;
  const AllowedCommand& grant() const { return grant_; }

  // Succeeds when `key` may be called by the window `label` whose page is, or is not, one of
  // the program's own pages; else fails with "Command {key} not allowed by ACL".
  Result<void> check(std::string_view key, std::string_view label, bool from_own_page) const;

 private:
  AllowedCommand grant_{true, {"main", "sorv-bar", "sorv-bar-*"}};
};

const PermissionTable& permission_table();

// Shell-style match of the whole text (fnmatch): "*" any run of characters, also an empty
// one, "?" one character, "[...]" one of a set, "\\" quotes the next character.
bool glob_matches(std::string_view pattern, std::string_view text);

// True for a shell service key ("plugin:..."), false for a program command name.
bool is_shell_command(std::string_view name);

// True when `page_url` belongs to the program's own page origin (`origin`: the shell's page
// origin, or the address a test server serves the pages from).
bool is_program_page(std::string_view page_url, std::string_view origin);

enum class PageCall { ShellService, ProgramCommand };

// Where a call from a page goes. A page that is not one of the program's own reaches neither
// the shell's services nor the program's commands; shell services must pass the permission
// table; program commands go to the dispatcher for every window. A refusal fails with
// "Command {name} not allowed by ACL".
Result<PageCall> check_page_call(std::string_view name, std::string_view label,
                                 std::string_view page_url, std::string_view page_origin);

}  // namespace sorv_lib::window

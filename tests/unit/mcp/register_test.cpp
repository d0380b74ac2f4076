/*
 * Tests registering the app as an MCP server in a desktop client's JSON config file. The fixture
 * creates a config folder under a temporary home, and run() registers a fixed command in that one
 * folder. The tests cover folder discovery, first write and repeat runs, preserving foreign keys
 * in order with a backup, refusing unusable files without touching them, continuing past a broken
 * folder, and rewriting through a symlink while keeping the file mode.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "mcp/register.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using sorv_lib::ClaudeConfigFolder;
using sorv_test::read_file;
using sorv_test::write_file;

namespace {

// The command written into the entry, and the value that already_registered and
// mcp_registration_status compare against.
constexpr const char* kCommand = "/opt/sorvanel/sorvanel";

class RegisterTest : public ::testing::Test {
 protected:
  sorv_test::TempDir home;
  fs::path folder = home / "Claude";
  fs::path config = folder / "claude_desktop_config.json";
  // The backup appears only when an existing file's content is changed. A new file or an unchanged
  // entry leaves no backup.
  fs::path backup = folder / "claude_desktop_config.json.sorvanel-bak";

  void SetUp() override { fs::create_directories(folder); }
  // Each target pairs a folder with its install kind, which serialize_mcp_status reports as
  // "claude_install".
  auto run() { return sorv_lib::register_mcp_client({{folder, "standard"}}, kCommand); }
};

}  // namespace

// claude_config_dirs checks two optional roots: the folder directly under the first, and the
// folder under ".config" in the second. It only reports folders that exist and never creates one.
// An empty target list makes registration fail with a "not installed" message.
TEST_F(RegisterTest, FindsTheConfigFolderWithoutCreatingIt) {
  sorv_test::TempDir other;
  EXPECT_TRUE(sorv_lib::claude_config_dirs({other.path(), other.path()}).empty());
  EXPECT_FALSE(fs::exists(other / "Claude"));
  auto dirs = sorv_lib::claude_config_dirs({home.path(), std::nullopt});
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].path, folder);
  EXPECT_EQ(dirs[0].kind, "standard");
  fs::create_directories(other / ".config" / "Claude");
  EXPECT_EQ(sorv_lib::claude_config_dirs({std::nullopt, other.path()}).at(0).path,
            other / ".config" / "Claude");

  auto none = sorv_lib::register_mcp_client({}, kCommand);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(sorv_lib::fmt_app_error(none.error()).find("does not appear to be installed"),
            std::string::npos);
}

// The first run writes a new file with two-space indentation and no trailing newline, holding only
// mcpServers with command and args ["mcp"]. The second run finds the same entry and reports
// already_registered without writing.
TEST_F(RegisterTest, NewFileThenUnchanged) {
  auto first = run();
  ASSERT_TRUE(first.has_value()) << sorv_lib::fmt_app_error(first.error());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_FALSE((*first)[0].already_registered);
  EXPECT_EQ((*first)[0].path, config);
  EXPECT_EQ(
      read_file(config),
      "{\n  \"mcpServers\": {\n    \"sorvanel\": {\n      \"command\": "
      "\"/opt/sorvanel/sorvanel\",\n      \"args\": [\n        \"mcp\"\n      ]\n    }\n  }\n}");
  EXPECT_FALSE(fs::exists(backup));

  auto second = run();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE((*second)[0].already_registered);
  EXPECT_FALSE(fs::exists(backup));

  // The status check reads the file without changing it. Its flag turns false as soon as the
  // command differs, as the "/other" call shows.
  auto status = sorv_lib::mcp_registration_status({folder, "standard"}, kCommand);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->already_registered);
  EXPECT_EQ(sorv_lib::serialize_mcp_status({*status}).dump(),
            "[{\"path\":\"" + config.string() +
                "\",\"claude_install\":\"standard\",\"command\":\"/opt/sorvanel/sorvanel\","
                "\"already_registered\":true}]");
  EXPECT_FALSE(
      sorv_lib::mcp_registration_status({folder, "standard"}, "/other")->already_registered);
}

// Top-level keys keep their order (zeta, mcpServers, alpha) and the other server is untouched. The
// stale entry is replaced whole, so its "env" key is dropped. The backup holds the original bytes
// exactly.
TEST_F(RegisterTest, KeepsOtherKeysInOrderAndBacksUp) {
  const std::string before =
      R"({"zeta":1,"mcpServers":{"other":{"command":"x"},"sorvanel":{"command":"/old","args":["mcp"],"env":{}}},"alpha":[true]})";
  write_file(config, before);
  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE((*r)[0].already_registered);
  EXPECT_EQ(read_file(backup), before);
  EXPECT_EQ(read_file(config),
            "{\n  \"zeta\": 1,\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n"
            "    },\n    \"sorvanel\": {\n      \"command\": \"/opt/sorvanel/sorvanel\",\n      "
            "\"args\": [\n        \"mcp\"\n      ]\n    }\n  },\n  \"alpha\": [\n    true\n  ]\n}");
}

// Entries are compared by content rather than key order. A matching entry in another order counts
// as registered, and the file is left byte for byte.
TEST_F(RegisterTest, SameEntryWithKeysInOtherOrderIsUnchanged) {
  const std::string before =
      R"({"mcpServers":{"sorvanel":{"args":["mcp"],"command":"/opt/sorvanel/sorvanel"}}})";
  write_file(config, before);
  auto r = run();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE((*r)[0].already_registered);
  EXPECT_EQ(read_file(config), before);
}

// The three cases are truncated JSON, a top-level array, and mcpServers holding an array. Each one
// is refused with its own message and leaves the file and backup as they were. The status check
// fails on the same content.
TEST_F(RegisterTest, RefusedFilesAreLeftUntouched) {
  const struct {
    std::string content;
    std::string message_part;
  } cases[] = {
      {"{\"mcpServers\": ", "is not valid JSON ("},
      {"[1]", "does not contain a JSON object — nothing was changed."},
      {R"({"mcpServers":[]})", "\"mcpServers\" in "},
  };
  for (const auto& c : cases) {
    write_file(config, c.content);
    auto r = run();
    ASSERT_FALSE(r.has_value()) << c.content;
    EXPECT_NE(sorv_lib::fmt_app_error(r.error()).find(c.message_part), std::string::npos)
        << sorv_lib::fmt_app_error(r.error());
    EXPECT_EQ(read_file(config), c.content);
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_FALSE(sorv_lib::mcp_registration_status({folder, "standard"}, kCommand).has_value());
  }
}

// The unparseable first folder is skipped, not fatal. The result lists only the folder actually
// written, and the broken file is not altered.
TEST_F(RegisterTest, OneBrokenFolderDoesNotStopAGoodOne) {
  sorv_test::TempDir second;
  write_file(config, "not json");
  auto r =
      sorv_lib::register_mcp_client({{folder, "standard"}, {second.path(), "standard"}}, kCommand);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].path, second / "claude_desktop_config.json");
  EXPECT_EQ(read_file(config), "not json");
}

// The new content reaches the link's target and the link stays a link, so the write does not
// replace the link with a regular file. The target keeps its 0640 mode, and its existing "keep"
// key survives.
TEST_F(RegisterTest, RewriteFollowsSymlinkAndKeepsTheMode) {
  // The real file lives elsewhere (a dotfiles folder); the config path is a link to it.
  sorv_test::TempDir dotfiles;
  const fs::path real = dotfiles / "claude.json";
  write_file(real, R"({"keep":"me"})");
  ::chmod(real.c_str(), 0640);
  fs::create_symlink(real, config);

  auto r = run();
  ASSERT_TRUE(r.has_value()) << sorv_lib::fmt_app_error(r.error());
  EXPECT_TRUE(fs::is_symlink(config));
  EXPECT_EQ(sorv_test::mode_of(real), 0640u);
  EXPECT_NE(read_file(real).find("\"sorvanel\""), std::string::npos);
  EXPECT_NE(read_file(real).find("\"keep\": \"me\""), std::string::npos);
  // No temporary file is left behind in either folder.
  for (const auto& dir : {folder, dotfiles.path()}) {
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
}

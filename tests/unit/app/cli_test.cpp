/*
 * Tests mode selection and the set-key command. pick_mode must match whole argument lists exactly,
 * and any wrong case, stray space or extra argument falls back to the desktop mode. run_set_key
 * runs against an in-memory platform whose credential store and session folder the tests switch on
 * and off, and each test checks the exit code, both output streams and what was stored.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "app/cli.h"
#include "platform/memory/memory_platform.h"
#include "support/test_support.h"

using sorv_lib::LaunchMode;

TEST(CliTest, ModeTable) {
  struct Row {
    std::vector<std::string> args;
    LaunchMode mode;
  };
  // Each row pins one boundary: "mcp" and "register-mcp" take no further argument, and set-key
  // needs exactly a provider and a key, where an empty key still selects SetKey.
  const Row rows[] = {
      {{"sorvanel"}, LaunchMode::Desktop},
      {{"sorvanel", "mcp"}, LaunchMode::Mcp},
      {{"sorvanel", "mcp", "extra"}, LaunchMode::Desktop},
      {{"sorvanel", "MCP"}, LaunchMode::Desktop},
      {{"sorvanel", " mcp"}, LaunchMode::Desktop},
      {{"sorvanel", "register-mcp"}, LaunchMode::RegisterMcp},
      {{"sorvanel", "register-mcp", "x"}, LaunchMode::Desktop},
      {{"sorvanel", "set-key", "openai", "sk"}, LaunchMode::SetKey},
      {{"sorvanel", "set-key", "openai", ""}, LaunchMode::SetKey},
      {{"sorvanel", "set-key", "openai"}, LaunchMode::Desktop},
      {{"sorvanel", "set-key", "openai", "sk", "more"}, LaunchMode::Desktop},
  };
  for (const auto& row : rows) {
    // The loop has no per-row trace, so the printed arguments name the failing row.
    EXPECT_EQ(sorv_lib::pick_mode(row.args), row.mode) << ::testing::PrintToString(row.args);
  }
}

class SetKeyTest : public ::testing::Test {
 protected:
  sorv_lib::platform::MemoryPlatform mem;
  // Members are built in declaration order, so mem exists before the stores that borrow its files,
  // protector and credentials; a test can therefore make the credentials unavailable through mem
  // and see the failure through keys.
  sorv_lib::SessionStore session{mem.files, mem.protector};
  sorv_lib::KeyStore keys{mem.credentials, session};
  std::ostringstream out, err;

  int run(const std::string& provider, const std::string& key) {
    return sorv_lib::run_set_key({"sorvanel", "set-key", provider, key}, keys, out, err);
  }
};

TEST_F(SetKeyTest, StoresAnApiKey) {
  EXPECT_EQ(run("openai", "sk-test"), 0);
  EXPECT_EQ(out.str(), "Saved OpenAI key to OS keychain.\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(keys.get_secret(sorv_lib::Provider::OpenAi), "sk-test");
}

TEST_F(SetKeyTest, UnknownProvider) {
  // Provider names are matched with their case: "Groq" is rejected, while "groq" is accepted in
  // the next test.
  EXPECT_EQ(run("Groq", "x"), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "Unknown provider 'Groq'. Use: groq | openai | anthropic\n");
}

TEST_F(SetKeyTest, StoreFailureIsReported) {
  mem.credentials->set_unavailable(true);
  EXPECT_EQ(run("groq", "gsk"), 1);
  EXPECT_EQ(err.str(), "Failed: keychain: credential store unavailable\n");
}

TEST_F(SetKeyTest, SessionTokenWithoutALoadedSessionIsAFailure) {
  // Nothing would reach the disk: saying "Saved" would be a lie.
  EXPECT_EQ(run("sorv_session", "token"), 1);
  EXPECT_TRUE(err.str().starts_with("Failed: ")) << err.str();
}

TEST_F(SetKeyTest, SessionTokenAfterLoadIsWritten) {
  sorv_test::TempDir dir;
  session.load(dir.path());
  EXPECT_EQ(run("sorv_session_refresh", "refresh-1"), 0);
  EXPECT_EQ(out.str(), "Saved Sorvanel refresh key to OS keychain.\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "session.json"));
}

TEST_F(SetKeyTest, SessionTokenWithFailedProtectionIsAFailure) {
  sorv_test::TempDir dir;
  session.load(dir.path());
  mem.credentials->set_unavailable(true);
  EXPECT_EQ(run("sorv_session", "token"), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
}

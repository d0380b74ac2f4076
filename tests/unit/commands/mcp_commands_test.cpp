#include <cstdlib>

#include <gtest/gtest.h>

#include "unit/commands/command_fixture.h"

namespace {

// The registration commands read the client's folder from the environment: point it at a
// temporary configuration root for the test.
class McpCommandsTest : public sorv_test::CommandFixture {
 protected:
  McpCommandsTest() {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    std::filesystem::create_directories(dir / "config" / "Claude");
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  }
  ~McpCommandsTest() override {
    if (saved_) {
      setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(McpCommandsTest, RegisterThenStatusThroughTheDispatcher) {
  EXPECT_EQ(result_of("mcp_client_status"), nlohmann::json::array());

  auto registered = result_of("register_mcp_client");
  ASSERT_EQ(registered.size(), 1u) << registered;
  EXPECT_EQ(registered[0]["claude_install"], "standard");
  EXPECT_EQ(registered[0]["already_registered"], false);
  const auto config = dir / "config" / "Claude" / "claude_desktop_config.json";
  EXPECT_EQ(registered[0]["path"], config.string());
  EXPECT_TRUE(std::filesystem::exists(config));

  auto status = result_of("mcp_client_status");
  ASSERT_EQ(status.size(), 1u) << status;
  EXPECT_EQ(status[0]["already_registered"], true);
  EXPECT_EQ(status[0]["command"], registered[0]["command"]);
}

}  // namespace

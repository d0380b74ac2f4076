// Where the Secret Service is looked for on the session bus. Reading a secret over a real bus
// is in tests/desktop/secret_service_test.cpp.
#include "platform/linux/secret_bus.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

using sorv_lib::platform::read_unlocked_secret;
using sorv_lib::platform::session_bus_beyond_socket;
using sorv_lib::platform::session_bus_socket;

// Sets (or, with none, removes) the bus variables for one test and puts them back after it.
class BusEnvironment {
 public:
  // Records the current value of each of the three variables before changing any, so the
  // destructor can restore them.
  BusEnvironment(std::optional<std::string> address, std::optional<std::string> runtime_dir,
                 std::optional<std::string> display) {
    for (const char* name : kNames) {
      // Only variables that are set are saved; the others are removed again on destruction.
      if (const char* value = std::getenv(name)) saved_[name] = value;
    }
    set("DBUS_SESSION_BUS_ADDRESS", address);
    set("XDG_RUNTIME_DIR", runtime_dir);
    set("DISPLAY", display);
  }
  ~BusEnvironment() {
    for (const char* name : kNames) {
      // Absent from saved_ means the variable was unset before and is unset again.
      auto it = saved_.find(name);
      set(name, it == saved_.end() ? std::nullopt : std::optional<std::string>(it->second));
    }
  }

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    // setenv with 1 overwrites a value set by an earlier row.
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  static constexpr const char* kNames[] = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                                           "DISPLAY"};
  std::map<std::string, std::string> saved_;
};

}  // namespace

TEST(SecretBusTest, SessionBusAddresses) {
  sorv_test::TempDir runtime;
  sorv_test::TempDir empty_runtime;
  {  // a socket in the runtime folder, as a systemd user session has
    // Binding creates the socket file; closing the descriptor leaves the file in place with
    // nothing listening, which is enough for it to be found.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (runtime / "bus").string();
    // Copying at most size minus one keeps the NUL of the zeroed address.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // The expected socket for an abstract address starts with a NUL byte, the Linux mark of the
  // abstract namespace.
  const std::string abstract_name = std::string(1, '\0') + "/tmp/dbus-AbC";
  struct Row {
    const char* name;
    std::optional<std::string> address, runtime_dir, display;
    // Expected socket; nullopt when none is found.
    std::optional<std::string> socket;
    // Whether a bus may still be reached some other way; checked only when there is no socket.
    bool beyond;
  };
  // Fields left out of a row stay nullopt or false, so an absent variable is unset. Escapes are
  // decoded, %20 to a space and %2c to a comma, while a cut escape yields no socket. Entries are
  // tried in order: tcp is skipped and a unix entry without a path is skipped too.
  const Row rows[] = {
      {.name = "a path", .address = "unix:path=/run/user/1000/bus", .socket = "/run/user/1000/bus"},
      {.name = "an abstract name with a guid",
       .address = "unix:abstract=/tmp/dbus-AbC,guid=0123456789abcdef",
       .socket = abstract_name},
      {.name = "escaped bytes in the path",
       .address = "unix:path=/tmp/a%20b%2cc",
       .socket = "/tmp/a b,c"},
      {.name = "the first usable of several entries",
       .address = "tcp:host=localhost,port=1;unix:guid=x;unix:path=/tmp/second",
       .socket = "/tmp/second"},
      {.name = "only another transport", .address = "autolaunch:", .beyond = true},
      {.name = "a broken escape", .address = "unix:path=/tmp/a%2", .beyond = true},
      {.name = "the variable wins over the runtime folder",
       .address = "unix:path=/tmp/named",
       .runtime_dir = runtime.path().string(),
       .socket = "/tmp/named"},
      {.name = "no variable: the runtime folder's socket",
       .runtime_dir = runtime.path().string(),
       .socket = (runtime / "bus").string()},
      {.name = "no variable, no socket, a display: autolaunch is left to the library",
       .runtime_dir = empty_runtime.path().string(),
       .display = ":0",
       .beyond = true},
      {.name = "no variable, no socket, no display: no bus at all",
       .runtime_dir = empty_runtime.path().string()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The environment lives for one row and is put back before the next.
    BusEnvironment env(row.address, row.runtime_dir, row.display);
    EXPECT_EQ(session_bus_socket(), row.socket);
    if (!row.socket) {
      EXPECT_EQ(session_bus_beyond_socket(), row.beyond);
    }
  }
}

TEST(SecretBusTest, NoBusIsAnErrorAtOnce) {
  sorv_test::TempDir empty_runtime;
  {
    // No address, a runtime folder without a socket and no display: the read fails at once, before
    // any connection.
    BusEnvironment env(std::nullopt, empty_runtime.path().string(), std::nullopt);
    auto got = read_unlocked_secret({{"service", "s"}, {"account", "a"}});
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find("no session bus socket"), std::string::npos);
  }
  {  // nothing listens on the named socket
    // The address names a path that does not exist in the runtime folder, so the connection fails.
    BusEnvironment env("unix:path=" + (empty_runtime / "gone").string(), std::nullopt,
                       std::nullopt);
    EXPECT_FALSE(read_unlocked_secret({{"service", "s"}, {"account", "a"}}));
  }
}

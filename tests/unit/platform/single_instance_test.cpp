// The single-instance lock and hand-over: who is first, a later start against a running, a
// silent and a vanished first instance, simultaneous starts, and folders or listeners of
// another user (as root, a forked helper that drops to the user "nobody").
#include "platform/single_instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace sorv_lib::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sorv_test::TempDir;

constexpr uid_t kNobody = 65534;

std::string test_identifier() {
  return fmt::format("app.sorv.instancetest-{}", ::getpid());
}

InstanceOptions options_in(const fs::path& folder, std::chrono::milliseconds timeout = 2s) {
  return {test_identifier(), folder, timeout};
}

bool is_first(const Result<InstanceStart>& start) {
  return start && std::holds_alternative<std::unique_ptr<InstanceClaim>>(*start);
}
std::optional<HandOver> hand_over(const Result<InstanceStart>& start) {
  if (!start || !std::holds_alternative<HandOver>(*start)) return std::nullopt;
  return std::get<HandOver>(*start);
}

// Waits (bounded) until `count` reaches `want`.
bool reaches(const std::atomic<int>& count, int want) {
  for (int i = 0; i < 500 && count.load() < want; ++i) std::this_thread::sleep_for(10ms);
  return count.load() >= want;
}

TEST(SingleInstance, TheFirstHoldsTheLockAndLaterStartsHandOverToIt) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all);
  // A socket file left by a run that was killed: it does not stand in the first one's way.
  {
    const auto stale = (dir / (test_identifier() + ".sock")).string();
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }

  auto first = claim_single_instance(options_in(dir.path()));
  ASSERT_TRUE(is_first(first)) << (first ? "handed over" : first.error().text());
  auto& claim = std::get<std::unique_ptr<InstanceClaim>>(*first);
  std::atomic<int> requests{0};
  claim->serve([&] { ++requests; });

  for (int i = 1; i <= 2; ++i) {
    auto later = claim_single_instance(options_in(dir.path()));
    EXPECT_EQ(hand_over(later), HandOver::Answered);
    EXPECT_TRUE(reaches(requests, i));
  }

  // Once the first one is gone, the next start is first (and nothing answers the old name).
  claim.reset();
  EXPECT_FALSE(fs::exists(dir / (test_identifier() + ".sock")));
  auto next = claim_single_instance(options_in(dir.path()));
  EXPECT_TRUE(is_first(next));
  EXPECT_EQ(requests.load(), 2);
}

// A first instance that holds the lock but never answers (stopped, or its answering thread
// stuck): a later start gives up within its time-out instead of waiting for ever; so it does
// when the first one holds the lock and has no socket at all.
TEST(SingleInstance, ASilentFirstInstanceGetsNoAnswerWithinTheTimeOut) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all);
  for (bool listening : {true, false}) {
    auto first = claim_single_instance(options_in(dir.path()));
    ASSERT_TRUE(is_first(first));
    if (!listening) ::unlink((dir / (test_identifier() + ".sock")).c_str());
    // Not served: connections wait in the backlog, as with a stopped process.
    const auto begun = std::chrono::steady_clock::now();
    auto later = claim_single_instance(options_in(dir.path(), 300ms));
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(hand_over(later), HandOver::NoAnswer) << "listening " << listening;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
  }
}

// Starts racing for a fresh folder: exactly one is first, every other hands over to it, even
// when they ask before it serves.
TEST(SingleInstance, SimultaneousStartsLeaveExactlyOneFirst) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all);
  constexpr int kStarts = 3;
  std::vector<std::optional<Result<InstanceStart>>> starts(kStarts);
  std::atomic<int> requests{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      auto start = claim_single_instance(options_in(dir.path()));
      if (is_first(start)) {
        std::this_thread::sleep_for(50ms);  // the others ask before this one serves
        std::get<std::unique_ptr<InstanceClaim>>(*start)->serve([&] { ++requests; });
      }
      starts[i] = std::move(start);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  int first = 0;
  int answered = 0;
  for (const auto& s : starts) {
    ASSERT_TRUE(s);
    first += is_first(*s) ? 1 : 0;
    answered += hand_over(*s) == HandOver::Answered ? 1 : 0;
  }
  EXPECT_EQ(first, 1);
  EXPECT_EQ(answered, kStarts - 1);
  EXPECT_TRUE(reaches(requests, kStarts - 1));
}

// Without $XDG_RUNTIME_DIR the files go into "/tmp/<identifier>-<uid>": made 0700, an own folder
// left wider is narrowed, and a link or a folder of another user in that place is refused.
TEST(SingleInstance, ThePrivateFolderIsOursAndClosed) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string restore = saved ? saved : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  const InstanceOptions options{test_identifier(), std::nullopt, 300ms};
  const fs::path folder = fmt::format("/tmp/{}-{}", test_identifier(), ::getuid());
  TempDir elsewhere;

  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool usable;
  };
  const std::vector<Case> cases{
      {"missing", [] {}, true},
      {"ours at 0755",
       [&] {
         fs::create_directory(folder);
         ::chmod(folder.c_str(), 0755);
       },
       true},
      {"a link to a folder of ours",
       [&] { fs::create_directory_symlink(elsewhere.path(), folder); }, false},
      {"a plain file", [&] { sorv_test::write_file(folder, "x"); }, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder);
    c.prepare();
    auto got = instance_folder(options);
    if (c.usable) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, folder);
      struct stat st {};
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
      EXPECT_EQ(st.st_uid, ::getuid()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().text().find("is not this user's own"), std::string::npos)
          << got.error().text();
      EXPECT_FALSE(claim_single_instance(options)) << c.name;
    }
  }
  fs::remove_all(folder);
  if (saved) ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
}

// A helper process of the user "nobody" that makes `folder` (when asked), takes the lock and
// listens on the socket there, and counts the connections it accepts on `report`.
class OtherUserInstance {
 public:
  OtherUserInstance(const fs::path& folder, const std::string& identifier, bool make_folder) {
    const std::string dir = folder.string();
    const std::string lock = (folder / (identifier + ".lock")).string();
    const std::string sock = (folder / (identifier + ".sock")).string();
    int ready[2];
    int seen[2];
    if (::pipe(ready) != 0 || ::pipe(seen) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on.
      ::close(ready[0]);
      ::close(seen[0]);
      if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody)) {
        ::_exit(2);
      }
      if (make_folder && ::mkdir(dir.c_str(), 0700) != 0) ::_exit(3);
      int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
      if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX) != 0) ::_exit(4);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8)) {
        ::_exit(5);
      }
      (void)::write(ready[1], "r", 1);
      for (;;) {
        int client = ::accept(fd, nullptr, nullptr);
        if (client >= 0) {
          (void)::write(client, "ok\n", 3);  // would take any request for itself
          (void)::write(seen[1], "c", 1);
          ::close(client);
        }
      }
    }
    ::close(ready[1]);
    ::close(seen[1]);
    seen_ = seen[0];
    char byte = 0;
    ok_ = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~OtherUserInstance() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (seen_ >= 0) ::close(seen_);
  }
  bool ready() const { return ok_; }
  // Connections it accepted so far.
  int connections() const {
    ::fcntl(seen_, F_SETFL, O_NONBLOCK);
    int n = 0;
    char byte;
    while (::read(seen_, &byte, 1) == 1) ++n;
    return n;
  }

 private:
  pid_t pid_ = -1;
  int seen_ = -1;
  bool ok_ = false;
};

// Another local user who got to the instance address first is never taken for our first
// instance: not through the folder in /tmp (refused before any connection), not through a
// socket in a folder both may write (its listener is not our user).
TEST(SingleInstance, AListenerOfAnotherUserIsNeverTakenForTheFirstInstance) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a helper as another user";
  const std::string id = test_identifier();

  {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string restore = saved ? saved : "";
    ::unsetenv("XDG_RUNTIME_DIR");
    const fs::path folder = fmt::format("/tmp/{}-{}", id, ::getuid());
    fs::remove_all(folder);
    {
      OtherUserInstance other(folder, id, true);
      ASSERT_TRUE(other.ready());
      auto start = claim_single_instance({id, std::nullopt, 500ms});
      ASSERT_FALSE(start);
      EXPECT_NE(start.error().text().find("is not this user's own"), std::string::npos)
          << start.error().text();
      EXPECT_EQ(other.connections(), 0);
    }
    fs::remove_all(folder);
    if (saved) ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
  }

  {
    TempDir shared;
    fs::permissions(shared.path(), fs::perms::all);  // anyone may write here
    OtherUserInstance other(shared.path(), id, false);
    ASSERT_TRUE(other.ready());
    auto start = claim_single_instance(options_in(shared.path(), 500ms));
    ASSERT_FALSE(start);
    EXPECT_NE(start.error().text().find("belongs to another user"), std::string::npos)
        << start.error().text();
  }
}

}  // namespace
}  // namespace sorv_lib::platform

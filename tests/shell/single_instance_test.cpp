#include "shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "test_support/child.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(HandoverCodec, RoundTripsArgumentsAndFolder) {
  const shell::Handover cases[] = {
      {{}, ""},
      {{"Sonavox"}, "/home/u"},
      {{"Sonavox", "sonavox://auth-callback?code=x&state=y", ""}, "/"},
      {{std::string("bin\0ary\xff", 8), std::string(70'000, 'a')}, "/tmp/with space"},
  };
  for (const auto& h : cases) {
    auto decoded = shell::decode_handover(shell::encode_handover(h));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, h);
  }
}

TEST(HandoverCodec, RefusesTruncatedOversizedAndPaddedInput) {
  auto good = shell::encode_handover({{"Sonavox", "sonavox://x"}, "/home/u"});
  for (std::size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_FALSE(shell::decode_handover(good.substr(0, cut))) << "cut at " << cut;
  EXPECT_EQ(shell::decode_handover(good + "x").error(), "handover has trailing bytes");
  // A count that claims more arguments than bytes follow must not reserve memory for them.
  EXPECT_EQ(shell::decode_handover(std::string("\xff\xff\xff\x7f", 4)).error(), "handover truncated");
  EXPECT_EQ(shell::decode_handover(std::string(shell::kMaxHandoverBytes + 1, '\0')).error(), "handover too large");
}

TEST(PrivateDir, IsCreatedOrTightenedAndRefusedWhenNotARealFolder) {
  test_support::TempDir tmp("si-test");
  auto fresh = tmp / "fresh";
  ASSERT_TRUE(shell::ensure_private_dir(fresh));
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_all);

  auto loose = tmp / "loose";
  fs::create_directory(loose);
  fs::permissions(loose, fs::perms::all);
  ASSERT_TRUE(shell::ensure_private_dir(loose));
  EXPECT_EQ(fs::status(loose).permissions() & fs::perms::all, fs::perms::owner_all);

  auto link = tmp / "link";
  fs::create_directory_symlink(fresh, link);
  EXPECT_FALSE(shell::ensure_private_dir(link));
  auto file = tmp / "file";
  { std::ofstream(file) << "x"; }
  EXPECT_FALSE(shell::ensure_private_dir(file));
}

TEST(SingleInstanceDir, LivesInTheRuntimeFolderElseInAPerUserTmpFolder) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::string restore = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
  EXPECT_EQ(shell::single_instance_dir(), fs::path("/run/user/1234/sonavox"));
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(shell::single_instance_dir(), fs::path("/tmp/sonavox-" + std::to_string(::getuid())));
  if (saved) ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
}

// What the first instance was handed, in order; each hand-over acknowledged as it comes.
class Served {
 public:
  explicit Served(shell::InstanceLock& lock, std::chrono::milliseconds io_limit = 2s) {
    auto started = lock.serve(
        [this](shell::Handover handover, shell::HandoverReply reply) {
          reply.acknowledge();
          std::lock_guard guard(m_mutex);
          m_got.push_back(std::move(handover));
          m_changed.notify_all();
        },
        io_limit);
    EXPECT_TRUE(started) << started.error();
  }
  // The n-th hand-over (from 0), waiting at most `limit`.
  std::optional<shell::Handover> nth(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock guard(m_mutex);
    if (!m_changed.wait_for(guard, limit, [&] { return m_got.size() > n; })) return std::nullopt;
    return m_got[n];
  }
  std::size_t count() {
    std::lock_guard guard(m_mutex);
    return m_got.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<shell::Handover> m_got;
};

int wait_exit_code(process::Child& child) { return test_support::wait_exit(child, 10s).value_or(-1); }

// A child that tries to hand `mine` over; it exits 0 once handed over, 2 when not taken, 3 when no
// guard could be had, 1 when it became the first instance itself.
process::Child launch(const fs::path& dir, const shell::Handover& mine, std::chrono::milliseconds timeout = 5s) {
  return test_support::fork_child([dir, mine, timeout] {
    auto r = shell::acquire_single_instance(dir, "app", mine, timeout);
    if (r) return std::holds_alternative<shell::HandedOver>(*r) ? 0 : 1;
    return r.error().kind == shell::GuardError::Kind::not_handed_over ? 2 : 3;
  });
}

// A connection to the first instance's socket that says nothing until it goes.
struct SilentPeer {
  int fd = -1;
  explicit SilentPeer(const fs::path& socket) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  SilentPeer(SilentPeer&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~SilentPeer() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(SingleInstance, SecondLaunchHandsItsArgumentsOverAndExitsZero) {
  test_support::TempDir tmp("si-test");
  auto dir = tmp / "run";
  auto first = shell::acquire_single_instance(dir, "app", {{"first"}, "/"}, 2s);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(std::holds_alternative<shell::InstanceLock>(*first));
  Served served(std::get<shell::InstanceLock>(*first));

  const shell::Handover second{{"Sonavox", "sonavox://auth-callback?code=1"}, "/work/dir"};
  auto child = launch(dir, second);
  auto got = served.nth(0);
  EXPECT_EQ(wait_exit_code(child), 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, second);
}

TEST(SingleInstance, ASocketLeftByADeadInstanceIsReplaced) {
  test_support::TempDir tmp("si-test");
  auto dir = tmp / "run";
  ASSERT_TRUE(shell::ensure_private_dir(dir));
  // A bound socket file with no one listening: what a crashed instance leaves behind.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir / "app.sock").c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);

  auto first = shell::acquire_single_instance(dir, "app", {{"first"}, "/"}, 2s);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE(std::holds_alternative<shell::InstanceLock>(*first));
  Served served(std::get<shell::InstanceLock>(*first));

  auto child = launch(dir, {{"second"}, "/"});
  auto got = served.nth(0);
  EXPECT_EQ(wait_exit_code(child), 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->argv, std::vector<std::string>{"second"});
}

TEST(SingleInstance, TheNextLaunchAfterTheFirstEndsBecomesFirst) {
  test_support::TempDir tmp("si-test");
  auto dir = tmp / "run";
  {
    auto first = shell::acquire_single_instance(dir, "app", {{"a"}, "/"}, 2s);
    ASSERT_TRUE(first && std::holds_alternative<shell::InstanceLock>(*first));
    Served served(std::get<shell::InstanceLock>(*first));  // a serving lock ends as promptly
  }
  auto next = shell::acquire_single_instance(dir, "app", {{"b"}, "/"}, 2s);
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_TRUE(std::holds_alternative<shell::InstanceLock>(*next));
}

TEST(SingleInstance, ALaunchThatCannotHandOverToALiveInstanceIsNotLetRun) {
  test_support::TempDir tmp("si-test");
  auto dir = tmp / "run";
  auto first = shell::acquire_single_instance(dir, "app", {{"first"}, "/"}, 2s);
  ASSERT_TRUE(first && std::holds_alternative<shell::InstanceLock>(*first));

  // Nine long links are more than a hand-over carries: refused at once, not after the time-out.
  shell::Handover huge{{"Sonavox"}, "/"};
  for (int i = 0; i < 9; ++i) huge.argv.push_back("sonavox://x?" + std::string(120'000, 'a'));
  auto started = std::chrono::steady_clock::now();
  auto too_large = shell::acquire_single_instance(dir, "app", huge, 5s);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, shell::GuardError::Kind::not_handed_over);
  EXPECT_EQ(too_large.error().text,
            "another instance is running and did not take this launch: its arguments are too large to hand over "
            "(1080164 bytes, at most 1048576)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);

  // An instance that holds the lock but never answers (it is not serving here).
  auto unanswered = shell::acquire_single_instance(dir, "app", {{"second"}, "/"}, 300ms);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().kind, shell::GuardError::Kind::not_handed_over);
  EXPECT_TRUE(unanswered.error().text.starts_with("another instance is running and did not take this launch: "))
      << unanswered.error().text;

  // A folder that is not ours: no guard can be had, which is not the same as an instance refusing.
  auto file = tmp / "file";
  { std::ofstream(file) << "x"; }
  auto unsafe = shell::acquire_single_instance(file, "app", {{"third"}, "/"}, 300ms);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().kind, shell::GuardError::Kind::unavailable);
}

TEST(SingleInstance, SilentPeersHoldUpNeitherTheHandOverNorEachOther) {
  test_support::TempDir tmp("si-test");
  auto dir = tmp / "run";
  auto first = shell::acquire_single_instance(dir, "app", {{"first"}, "/"}, 2s);
  ASSERT_TRUE(first && std::holds_alternative<shell::InstanceLock>(*first));
  // Each silent peer may hold on to the full limit; forty of them in a row would take 40 times that.
  Served served(std::get<shell::InstanceLock>(*first), 2s);
  std::vector<SilentPeer> silent;
  for (int i = 0; i < 40; ++i) silent.emplace_back(dir / "app.sock");

  auto started = std::chrono::steady_clock::now();
  auto child = launch(dir, {{"real"}, "/"});
  auto got = served.nth(0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->argv, std::vector<std::string>{"real"});
  // Handed over before a single silent peer has used up its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(wait_exit_code(child), 0);
}

TEST(SingleInstance, APeerOfAnotherUserIsIgnored) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  test_support::TempDir tmp("si-test");
  auto dir = tmp / "run";
  auto first = shell::acquire_single_instance(dir, "app", {{"first"}, "/"}, 2s);
  ASSERT_TRUE(first && std::holds_alternative<shell::InstanceLock>(*first));
  Served served(std::get<shell::InstanceLock>(*first));
  // Open the way for the other user, so only the peer check stands between it and the app.
  ::chmod(tmp.path().c_str(), 0711);
  ::chmod(dir.c_str(), 0711);
  ::chmod((dir / "app.sock").c_str(), 0777);

  auto child = test_support::fork_child([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir / "app.sock").c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 4;
    auto payload = shell::encode_handover({{"intruder"}, "/"});
    auto n = static_cast<std::uint32_t>(payload.size());
    std::string frame(reinterpret_cast<char*>(&n), 4);
    frame += payload;
    // The first instance may hang up before or after this write; either way no acknowledgement comes.
    (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char ack = 0;
    return (::read(fd, &ack, 1) <= 0 ? 0 : 6);
  });
  EXPECT_EQ(wait_exit_code(child), 0);
  // The next peer of this user is still served: the intruder was dropped, not handed over.
  auto ours = launch(dir, {{"ours"}, "/"});
  auto got = served.nth(0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->argv, std::vector<std::string>{"ours"});
  EXPECT_EQ(wait_exit_code(ours), 0);
}

}  // namespace

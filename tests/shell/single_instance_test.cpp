#include "shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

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

// Waits (bounded) for a connection on the first instance's socket and serves it.
std::optional<shell::Handover> serve_one(shell::InstanceLock& lock) {
  pollfd p{lock.listen_fd(), POLLIN, 0};
  if (::poll(&p, 1, 10'000) != 1) return std::nullopt;
  auto got = lock.accept_one(5s);
  return got ? *got : std::nullopt;
}

int wait_exit_code(process::Child& child) { return test_support::wait_exit(child, 10s).value_or(-1); }

TEST(SingleInstance, SecondLaunchHandsItsArgumentsOverAndExitsZero) {
  test_support::TempDir tmp("si-test");
  auto dir = tmp / "run";
  auto first = shell::acquire_single_instance(dir, "app", {{"first"}, "/"}, 2s);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<shell::InstanceLock>(*first));
  auto& lock = std::get<shell::InstanceLock>(*first);

  const shell::Handover second{{"Sonavox", "sonavox://auth-callback?code=1"}, "/work/dir"};
  auto child = test_support::fork_child([&] {
    auto r = shell::acquire_single_instance(dir, "app", second, 5s);
    return r && std::holds_alternative<shell::HandedOver>(*r) ? 0 : 1;
  });
  auto got = serve_one(lock);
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
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<shell::InstanceLock>(*first));

  auto child = test_support::fork_child([&] {
    auto r = shell::acquire_single_instance(dir, "app", {{"second"}, "/"}, 5s);
    return r && std::holds_alternative<shell::HandedOver>(*r) ? 0 : 1;
  });
  auto got = serve_one(std::get<shell::InstanceLock>(*first));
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
  }
  auto next = shell::acquire_single_instance(dir, "app", {{"b"}, "/"}, 2s);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(std::holds_alternative<shell::InstanceLock>(*next));
}

TEST(SingleInstance, APeerOfAnotherUserIsIgnored) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  test_support::TempDir tmp("si-test");
  auto dir = tmp / "run";
  auto first = shell::acquire_single_instance(dir, "app", {{"first"}, "/"}, 2s);
  ASSERT_TRUE(first && std::holds_alternative<shell::InstanceLock>(*first));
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
  auto& lock = std::get<shell::InstanceLock>(*first);
  pollfd p{lock.listen_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  auto got = lock.accept_one(2s);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(*got);
  EXPECT_EQ(wait_exit_code(child), 0);
}

}  // namespace

/*
 * Exercises the stop signal, the ring signal, the channel and the mutex from both sides they
 * serve: coroutines on a two-thread runtime and plain blocking threads. Coroutines are spawned
 * with use_future, so the test thread can wait for them with a time limit and read their results.
 * Short sleeps give waiters time to begin waiting before the event under test happens.
 */
#include "quern_core/channel.hpp"
#include "quern_core/signals.hpp"
#include "quern_core/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quern::Clock;

// A runtime with two worker threads, stopped and joined at the end of each test.
class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // The locals of a test body are destroyed before this runs, while the threads are still
    // working. A test therefore has to wait for each coroutine that refers to them before it
    // returns.
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    // The future also carries an exception out of the coroutine, which get() rethrows in the test.
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    if (f.wait_for(5s) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

using StopSignalTest = Runtime;

TEST_F(StopSignalTest, WaitThatBeginsAfterTheRaiseReturnsAtOnce) {
  quern::StopSignal s;
  s.raise();
  s.raise();  // idempotent
  // The deadline of 10 s lies beyond the 5 s that run() allows, so a wait that missed the raise
  // fails the test instead of just slowing it down.
  EXPECT_TRUE(run(s.wait_until(Clock::now() + 10s)));
  // A zero timeout leaves no time to wait, so true can only come from the state already set.
  EXPECT_TRUE(s.wait_blocking_for(0ms));
}

TEST_F(StopSignalTest, RaiseWakesEveryWaiterAndCallbacksRunOnce) {
  quern::StopSignal s;
  int calls = 0;
  auto sub = s.on_raise([&] { ++calls; });
  auto a = asio::co_spawn(io_, s.wait_until(Clock::now() + 5s), asio::use_future);
  auto b = asio::co_spawn(io_, s.wait_until(Clock::now() + 5s), asio::use_future);
  // The third waiter blocks a plain thread, so one raise has to reach coroutines and threads
  // alike.
  auto c = std::async(std::launch::async, [&] { return s.wait_blocking_for(5s); });
  std::this_thread::sleep_for(20ms);
  s.raise();
  s.raise();
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_TRUE(c.get());
  EXPECT_EQ(calls, 1);
}

TEST_F(StopSignalTest, TimesOutWhenNotRaisedAndUnsubscribedCallbacksNeverRun) {
  quern::StopSignal s;
  int calls = 0;
  { auto sub = s.on_raise([&] { ++calls; }); }
  // The subscription above ended with its scope, which removes the callback before the raise
  // below.
  EXPECT_FALSE(run(s.wait_until(Clock::now() + 20ms)));
  s.raise();
  EXPECT_EQ(calls, 0);
}

using RingSignalTest = Runtime;

TEST_F(RingSignalTest, KeepsExactlyOnePermitWhenNobodyWaits) {
  quern::RingSignal r;
  r.notify_one();
  r.notify_one();
  r.notify_one();
  using W = quern::RingSignal::Wake;
  // Three notifications merge into one permit: the first wait takes it, and the second finds none
  // and runs into its timeout.
  EXPECT_EQ(run(r.wait_until(Clock::now() + 1s)), W::signal);
  EXPECT_EQ(run(r.wait_until(Clock::now() + 20ms)), W::timeout);
}

TEST_F(RingSignalTest, WakesOneWaiterAtATime) {
  quern::RingSignal r;
  using W = quern::RingSignal::Wake;
  auto a = asio::co_spawn(io_, r.wait_until(Clock::now() + 300ms), asio::use_future);
  auto b = asio::co_spawn(io_, r.wait_until(Clock::now() + 300ms), asio::use_future);
  std::this_thread::sleep_for(30ms);
  r.notify_one();
  const auto x = a.get(), y = b.get();
  // Either waiter may get the signal, so the test counts results and does not name a winner.
  EXPECT_EQ((x == W::signal) + (y == W::signal), 1);
  EXPECT_EQ((x == W::timeout) + (y == W::timeout), 1);
  // The signal went to a waiter directly and did not also leave a permit behind, which would wake
  // a later wait for nothing.
  EXPECT_FALSE(r.has_permit());
}

TEST_F(RingSignalTest, StopIsSeenFirstAndAPendingPermitSurvivesIt) {
  quern::RingSignal r;
  quern::StopSignal stop;
  using W = quern::RingSignal::Wake;
  auto waiting = asio::co_spawn(io_, r.wait_until(Clock::now() + 5s, &stop), asio::use_future);
  std::this_thread::sleep_for(20ms);
  stop.raise();
  EXPECT_EQ(waiting.get(), W::stop);
  r.notify_one();
  // The stop and a permit are both present here. The stop wins and the permit is not used up, as
  // the next line checks.
  EXPECT_EQ(run(r.wait_until(Clock::now() + 5s, &stop)), W::stop);
  EXPECT_TRUE(r.has_permit());
}

using ChannelTest = Runtime;

TEST_F(ChannelTest, TrySendReportsFullAndClosed) {
  auto [tx, rx] = quern::make_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3).error(), quern::TrySendError::full);
  // Taking one element makes room, so the failure after the close is due to the close and not to a
  // full channel.
  EXPECT_EQ(rx.try_receive(), 1);
  rx.close();
  EXPECT_EQ(tx.try_send(4).error(), quern::TrySendError::closed);
}

TEST_F(ChannelTest, AwaitedSendWaitsForRoomAndKeepsOrder) {
  // With room for one element, the sender has to wait for the receiver again and again over its 50
  // sends.
  auto [tx, rx] = quern::make_channel<int>(1);
  auto sender = asio::co_spawn(
      io_,
      [tx = tx]() -> asio::awaitable<int> {
        int sent = 0;
        for (int i = 0; i < 50; ++i) {
          auto send = tx.send(i);
          sent += co_await std::move(send);
        }
        co_return sent;
      },
      asio::use_future);
  std::vector<int> got;
  while (got.size() < 50) {
    auto v = rx.blocking_receive_for(2s);
    ASSERT_TRUE(v);
    got.push_back(*v);
  }
  // Each send reports true when its value was accepted, so the sum must equal the number of sends.
  EXPECT_EQ(sender.get(), 50);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
}

TEST_F(ChannelTest, BlockedSendersFailWhenTheReceiverGoes) {
  auto [tx, rx] = quern::make_channel<int>(1);
  // Fills the only slot, so that both sends below have to wait: one blocks a thread, the other
  // suspends a coroutine.
  ASSERT_TRUE(tx.try_send(0));
  auto plain = std::async(std::launch::async, [tx = tx] { return tx.blocking_send(1); });
  auto task = asio::co_spawn(io_, tx.send(2), asio::use_future);
  std::this_thread::sleep_for(30ms);
  rx.close();
  ASSERT_EQ(plain.wait_for(2s), std::future_status::ready);
  // Closing the receiver must wake both and report failure, not leave them waiting for room that
  // will not come.
  EXPECT_FALSE(plain.get());
  ASSERT_EQ(task.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(task.get());
}

TEST_F(ChannelTest, ReceiverDrainsThenEndsWhenTheLastSenderGoes) {
  auto [tx, rx] = quern::make_channel<int>(4);
  // A second handle to the same channel, which stays open for the receiver until both are gone.
  auto copy = tx;
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(copy.try_send(2));
  auto receiving = asio::co_spawn(
      io_,
      [&rx]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        while (auto v = co_await rx.receive()) got.push_back(*v);
        co_return got;
      },
      asio::use_future);
  std::this_thread::sleep_for(20ms);
  // Assigning an empty handle releases this sender.
  tx = {};
  EXPECT_NE(receiving.wait_for(50ms), std::future_status::ready);  // one sender is left
  copy = {};
  ASSERT_EQ(receiving.wait_for(2s), std::future_status::ready);
  // Both values queued before the senders went are delivered before the end is reported.
  EXPECT_EQ(receiving.get(), (std::vector<int>{1, 2}));
}

using AsyncMutexTest = Runtime;

TEST_F(AsyncMutexTest, ExcludesCoroutinesAndThreadsAlike) {
  quern::AsyncMutex m;
  // A plain int on purpose: only the mutex keeps the threads from racing on it.
  int counter = 0;
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 4; ++t)
    tasks.push_back(asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 200; ++i) {
            auto g = co_await m.lock();
            const int seen = counter;
            // Giving up the processor between the read and the write makes a lost update likely if
            // two holders were ever inside together.
            std::this_thread::yield();
            counter = seen + 1;
          }
        },
        asio::use_future));
  for (int i = 0; i < 200; ++i) {
    // The test thread competes through the blocking call while the coroutines suspend on the same
    // mutex.
    auto g = m.lock_blocking();
    const int seen = counter;
    counter = seen + 1;
  }
  for (auto& f : tasks) ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // Four coroutines with 200 rounds each and 200 rounds here make 1000; any overlap would lose
  // increments.
  EXPECT_EQ(counter, 1000);
  // Succeeds only if every guard has released the mutex.
  EXPECT_TRUE(m.try_lock());
}

}  // namespace

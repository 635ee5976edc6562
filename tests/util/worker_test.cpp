// The one worker shape: its output comes back through join, a fault comes
// back as an error, and a worker that goes away while its job runs stops
// the job and waits for its thread.
#include "util/worker.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace relvane {
namespace {

using namespace std::chrono_literals;

struct Count {
  std::atomic<int> value{0};
};

TEST(Worker, HandsBackItsOutputOrItsFaultOnce) {
  auto worker = Worker<Count, int>::start([](const StopFlag&, Count& count) {
    count.value = 7;
    return 42;
  });
  while (!worker.finished()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(worker.progress()->value, 7);
  auto out = worker.join();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, 42);
  EXPECT_FALSE(worker.join()) << "once only";

  auto faulty = Worker<NoProgress, int>::start([](const StopFlag&, NoProgress&) -> int {
    throw std::runtime_error("the disk is on fire");
  });
  auto fault = faulty.join();
  ASSERT_FALSE(fault);
  EXPECT_EQ(fault.error(), "the disk is on fire");
}

TEST(Worker, GoingAwayStopsTheJobAndWaitsForItsThread) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const auto before = std::chrono::steady_clock::now();
  {
    auto worker = Worker<NoProgress, int>::start([ended](const StopFlag& stop, NoProgress&) {
      while (!stop.load()) std::this_thread::sleep_for(1ms);
      ended->store(true);
      return 0;
    });
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(worker.finished());
  }
  EXPECT_TRUE(ended->load()) << "the thread ended before the worker did";
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);

  // Moving another worker onto a running one stops and joins the first.
  auto first_ended = std::make_shared<std::atomic<bool>>(false);
  auto worker = Worker<NoProgress, int>::start([first_ended](const StopFlag& stop, NoProgress&) {
    while (!stop.load()) std::this_thread::sleep_for(1ms);
    first_ended->store(true);
    return 1;
  });
  worker = Worker<NoProgress, int>::start([](const StopFlag&, NoProgress&) { return 2; });
  EXPECT_TRUE(first_ended->load());
  EXPECT_EQ(*worker.join(), 2);
}

}  // namespace
}  // namespace relvane

/*
 * Sends one request through the global write queue and checks that it ran on another thread with
 * at least 1 MiB of stack.
 */
#include "fs/client/io/writequeue.h"

#include <pthread.h>

#include <cstddef>
#include <thread>

#include <gtest/gtest.h>

#include "tests/fixture/client_fixture.h"

namespace tovi::fs::test {
namespace {

using WriteQueueTest = ClientFixture;

// Java callbacks need the room.
TEST_F(WriteQueueTest, RunsARequestOnAWriterThreadWithADeepStack) {
  StartWithoutClient();
  std::thread::id ranOn;
  size_t stackBytes = 0;
  const auto request = g_WriteQueue->ScheduleAsyncRequest([&] {
    ranOn = std::this_thread::get_id();
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stackBytes);
    pthread_attr_destroy(&attributes);
  });
  // The lambda writes to locals of this frame, so nothing may read them or leave the test before
  // the request has completed.
  request->WaitOnCompletion();
  EXPECT_NE(ranOn, std::thread::id());
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_GE(stackBytes, size_t{1} << 20);
}

}  // namespace
}  // namespace tovi::fs::test

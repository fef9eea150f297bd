#include "internal/testsupport/secret_meeting.h"

#include <gtest/gtest.h>

#include <future>
#include <utility>

namespace kestry::testsupport {
namespace {

using namespace std::chrono_literals;

using Ends = base::Result<std::pair<int, int>>;

TEST(SecretMeetingTest, OppositeRolesOfOneSecretMeetOnce) {
  SecretMeeting<int> meeting;
  int made = 0;
  auto make = [&]() -> Ends {
    ++made;
    return std::pair<int, int>(1, 2);
  };
  auto ctx = base::Background();
  {
    // The same role or another secret never meets; a waiter whose context
    // ends leaves the meeting.
    auto short_ctx = base::WithTimeout(ctx, 50ms).first;
    auto lone = std::async(std::launch::async,
                           [&] { return meeting.Meet(short_ctx, base::Bytes(32, 1), true, make); });
    EXPECT_TRUE(base::Is(meeting.Meet(short_ctx, base::Bytes(32, 1), true, make).error(),
                         base::ErrDeadlineExceeded));
    EXPECT_FALSE(meeting.Meet(short_ctx, base::Bytes(32, 2), false, make).ok());
    EXPECT_FALSE(lone.get().ok());
    EXPECT_FALSE(
        meeting.Meet(base::WithTimeout(ctx, 50ms).first, base::Bytes(32, 1), false, make).ok());
  }
  EXPECT_EQ(made, 0);

  auto waiter = std::async(std::launch::async,
                           [&] { return meeting.Meet(ctx, base::Bytes(32, 3), false, make); });
  auto comer = meeting.Meet(ctx, base::Bytes(32, 3), true, make);
  auto waited = waiter.get();
  ASSERT_TRUE(comer.ok() && waited.ok());
  // Which of the two came second depends on the threads; the ends are the
  // pair's either way.
  EXPECT_EQ(*comer + *waited, 3);
  EXPECT_NE(*comer, *waited);
  EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace kestry::testsupport

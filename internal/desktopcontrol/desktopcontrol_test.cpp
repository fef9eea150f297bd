/*
 * Checks that Run returns an error, that it matches the shared constant, and that its text stays
 * exactly as spelled.
 */
#include "internal/desktopcontrol/desktopcontrol.h"

#include <gtest/gtest.h>

namespace kestry::desktopcontrol {
namespace {

TEST(DesktopControl, ReportsThePlatformItNeeds) {
  base::Error err = desktopcontrol::Run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrWindowsAMD64Required));
  EXPECT_EQ(err.text(), "REMOTE_WINDOWS_AMD64_REQUIRED");
}

}  // namespace
}  // namespace kestry::desktopcontrol

/*
 * Checks the form of the build constants, as commit and date differ between builds.
 */
#include "internal/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace kestry::buildinfo {
namespace {

// Must be changed together with the constant.
TEST(BuildInfo, Version) { EXPECT_EQ(Version, "0.1.2"); }

TEST(BuildInfo, CommitIsFortyLowercaseHexDigits) {
  // regex_match needs the whole string to match, so extra characters fail too.
  EXPECT_TRUE(std::regex_match(std::string(Commit), std::regex("[0-9a-f]{40}"))) << Commit;
}

TEST(BuildInfo, BuildDateIsUtcWholeSeconds) {
  EXPECT_TRUE(std::regex_match(std::string(BuildDate),
                               std::regex("20[0-9]{2}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])"
                                          "T([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]Z")))
      << BuildDate;
}

}  // namespace
}  // namespace kestry::buildinfo

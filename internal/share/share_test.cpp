#include "internal/share/share.h"

#include <gtest/gtest.h>

namespace kestry::share {
namespace {

TEST(Share, AbsentContextReaderOrWriter) {
  cli::io::MemoryReader in("");
  cli::io::StringWriter out;
  EXPECT_TRUE(base::Is(share::Run(nullptr, {}, &in, &out, ""), ErrContextInvalid));
  EXPECT_TRUE(base::Is(share::Run(base::Background(), {}, nullptr, &out, ""), ErrContextInvalid));
  EXPECT_TRUE(base::Is(share::Run(base::Background(), {}, &in, nullptr, ""), ErrContextInvalid));
}

TEST(Share, NotBuiltYetAndSaysSo) {
  cli::io::MemoryReader in("y\n");
  cli::io::StringWriter out;
  base::Error err = share::Run(base::Background(), {"--v2"}, &in, &out, "");
  EXPECT_TRUE(base::Is(err, ErrNotBuilt));
  EXPECT_FALSE(base::Is(err, ErrArgumentsInvalid));
  EXPECT_EQ(err.text(), "SHARE_NOT_BUILT");
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(in.Remaining(), "y\n");  // nothing read
}

}  // namespace
}  // namespace kestry::share

/*
 * Checks which source strings ValidSource accepts and what the capture hooks answer with and
 * without an installed capture source. The installed source outlives a single test, so each hook
 * test sets it first, and the one that installs a fixed picture removes it at its end.
 */
#include "internal/desktopcapture/desktopcapture.h"

#include <gtest/gtest.h>

namespace kestry::desktopcapture {
namespace {

// Many rows sit on either side of a limit: pid 4294967295 passes and 4294967296 fails, sixteen hex
// digits of window id pass and seventeen fail, a region height of 16 passes and 32769 fails. Zero
// ids and pids are refused, and so is a surplus field.
TEST(ValidSourceTest, Table) {
  struct Case {
    const char* source;
    bool valid;
  } cases[] = {
      {"primary", true},
      {"desktop", true},
      {"Primary", false},
      {"primary:", false},
      {"", false},
      {"window:1f:42", true},
      {"window:1F:42", true},
      {"window:0:42", false},
      {"window:1f:0", false},
      {"window:0x1f:42", false},
      {"window:+1f:42", false},
      {"window:1f:4294967295", true},
      {"window:1f:4294967296", false},
      {"window:ffffffffffffffff:1", true},
      {"window:10000000000000000:1", false},
      {"window:1f:42:1", false},
      {"region:-32768:0:16:16", true},
      {"region:32768:+5:16:16", true},
      {"region:0:0:15:16", false},
      {"region:0:0:16:32769", false},
      {"region:0:0:16", false},
      {"region:0:0:16:16:1", false},
      {"region:a:0:16:16", false},
      {"region:-:0:16:16", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidSource(c.source), c.valid) << c.source;
  }
}

TEST(CaptureHooksTest, UnavailableWithoutSource) {
  SetCaptureSourceForTesting(nullptr);
  EXPECT_TRUE(Is(ResolveBounds("primary").error(), ErrUnavailable));
  EXPECT_TRUE(Is(ReadPixels("primary", 16, 16).error(), ErrUnavailable));
  Reader r;
  auto f = r.Read("primary", 16, 16);
  EXPECT_EQ(f.error().text(), "SCREEN_CAPTURE_UNAVAILABLE");
  r.Close();
}

class Solid : public CaptureSource {
 public:
  base::Result<Bounds> ResolveBounds(std::string_view) override { return Bounds{0, 0, 4, 2}; }
  base::Result<Frame> Read(std::string_view, int64_t w, int64_t h) override {
    // Four bytes a pixel, so the 4 x 2 request below yields 32 bytes, the size expected of
    // ReadPixels.
    return Frame{base::Bytes(static_cast<size_t>(4 * w * h), 7), w, h};
  }
};

TEST(CaptureHooksTest, InstalledSourceAnswers) {
  SetCaptureSourceForTesting(std::make_shared<Solid>());
  auto b = ResolveBounds("primary");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Width, 4);
  auto p = ReadPixels("primary", 4, 2);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->RGBA.size(), 32u);
  SetCaptureSourceForTesting(nullptr);
}

}  // namespace
}  // namespace kestry::desktopcapture

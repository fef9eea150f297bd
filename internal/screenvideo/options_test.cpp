#include <gtest/gtest.h>

#include <string>

#include "internal/screenvideo/screenvideo.h"

namespace kestry::screenvideo {
namespace {

Options Make(std::string c, int64_t fps, int64_t max_height = 0, int64_t bitrate = 0,
             bool hdr = false) {
  Options o;
  o.Compression = std::move(c);
  o.FPS = fps;
  o.MaxHeight = max_height;
  o.BitrateMbps = bitrate;
  o.HDR = hdr;
  return o;
}

TEST(OptionsTest, ValidateTable) {
  struct Case {
    Options o;
    const char* want;  // "" = valid
  } cases[] = {
      {Make("light", 30), ""},
      {Make("direct", 25, 0, 0, true), "HDR_DIRECT_UNSUPPORTED"},
      {Make("terminal-lossless", 30, 0, 0, true), "HDR_DIRECT_UNSUPPORTED"},
      {Make("light", 25, 1000), "SCREEN_RESOLUTION_INVALID"},
      {Make("light", 30, 0, -1), "SCREEN_BITRATE_INVALID"},
      {Make("light", 30, 0, 101), "SCREEN_BITRATE_INVALID"},
      {Make("light", 30, 2160, 100, true), ""},
      {Make("Light", 30), "SCREEN_COMPRESSION_INVALID"},
      {Make("light", 25), "SCREEN_FPS_INVALID"},
      {Make("extreme", 120, 180), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.o.Validate().text(), c.want) << MarshalOptions(c.o);
  }
  EXPECT_EQ(DefaultOptions(), Make("light", 30));
  EXPECT_TRUE(IsTerminalCompression("terminal"));
  EXPECT_TRUE(IsTerminalCompression("terminal-lossless"));
  EXPECT_FALSE(IsTerminalCompression("direct"));
  EXPECT_EQ(MarshalOptions(Make("light", 30)), R"({"compression":"light","fps":30})");
  Options all = Make("extreme", 20, 720, 2, true);
  all.Automatic = true;
  EXPECT_EQ(
      MarshalOptions(all),
      R"({"hdr":true,"automatic":true,"compression":"extreme","fps":20,"maxHeight":720,"bitrateMbps":2})");
}

TEST(ParseRequestTest, Table) {
  const std::string ok =
      R"(screen.v2:{"source":"primary","minutes":1440,"options":{"compression":"extreme","fps":20,"maxHeight":720}})";
  struct Case {
    std::string text;
    const char* want;  // "" = success, "JSON" = the decoder's error
  } cases[] = {
      {"screen", ""},
      {"screen.v2", ""},
      {std::string(5000, 'x'), ""},
      {"screen.v2:", "JSON"},
      {ok, ""},
      {R"(screen.v2:{"minutes":30})", "SCREEN_DURATION_INVALID"},
      {R"(screen.v2:{"minutes":-1})", ""},
      {R"(screen.v2:{"options":{"hdr":true,"compression":"light","fps":30}})",
       "HDR_REQUIRES_ACTIVE_SESSION"},
      {R"(screen.v2:{"source":"primary","other":1})", "JSON"},
      {R"(screen.v2:{"options":{"compression":"light","fps":30,"x":1}})", "JSON"},
      {R"(screen.v2:{"source":"primary"}{"source":"desktop"})", "SCREEN_VIDEO_PROTOCOL_INVALID"},
      {R"(screen.v2:{"source":"primary"}  )", ""},
      {R"(screen.v2:{"source":"a","source":"b"})", "JSON"},
      {R"(screen.v2:{"source":"a","Source":"b"})", "JSON"},
      {R"(screen.v2:{"SOURCE":"a"})", ""},
      {R"(screen.v2:{"options":{"fps":31}})", "SCREEN_FPS_INVALID"},
      {R"(screen.v2:{"options":{"fps":30.5}})", "JSON"},
      {R"(screen.v2:{"options":{"fps":"30"}})", "JSON"},
      {"screen.v2:{\"source\":\"" + std::string(1002, 'a') + "\"}",
       "SCREEN_VIDEO_PROTOCOL_INVALID"},
  };
  for (const auto& c : cases) {
    auto [req, err] = ParseRequest(c.text);
    std::string want = c.want;
    if (want == "JSON") {
      EXPECT_TRUE(err) << c.text;
      EXPECT_NE(err.text(), "SCREEN_VIDEO_PROTOCOL_INVALID") << c.text;
    } else {
      EXPECT_EQ(err.text(), want) << c.text.substr(0, 80);
    }
  }
  auto [bare, e1] = ParseRequest("screen.v2");
  EXPECT_EQ(bare.Source, "screen.v2");
  EXPECT_EQ(bare.Options, DefaultOptions());
  auto [full, e2] = ParseRequest(ok);
  ASSERT_FALSE(e2);
  EXPECT_EQ(full.Source, "primary");
  EXPECT_EQ(full.Minutes, 1440);
  EXPECT_EQ(full.Options, Make("extreme", 20, 720));
  auto [nosource, e3] = ParseRequest(R"(screen.v2:{"options":{"compression":"direct"}})");
  ASSERT_FALSE(e3);
  EXPECT_EQ(nosource.Source, R"(screen.v2:{"options":{"compression":"direct"}})");
  EXPECT_EQ(nosource.Options.FPS, 30);
  std::string long_req = "screen.v2:{\"source\":\"" + std::string(1025 - 23, 'a') + "\"}";
  ASSERT_EQ(long_req.size(), 1025u);
  EXPECT_EQ(ParseRequest(long_req).second.text(), "SCREEN_VIDEO_PROTOCOL_INVALID");
}

TEST(FitTest, Table) {
  struct Case {
    int64_t w, h;
    double s;
    int64_t ww, wh;
  } cases[] = {
      {7680, 4320, 1.0, 3672, 2066},
      {3840, 2160, 1.0, 3840, 2160},
      {1, 100, 1.0, 0, 0},
      {1920, 1080, 720.0 / 1080, 1280, 720},
      {3, 3, 1.0, 2, 2},
      {8000, 10, 1.0, 7200, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fit(c.w, c.h, c.s), std::make_pair(c.ww, c.wh)) << c.w << "x" << c.h;
  }
}

TEST(FitTerminalEquivalentTest, Table) {
  struct Case {
    int64_t w, h, ref, ww, wh;
  } cases[] = {
      {1920, 1080, 720, 1280, 720},
      {2560, 1440, 1080, 1920, 1080},
      {7680, 4320, 2160, 3840, 2160},
      {1280, 720, 1080, 1280, 720},
      {1920, 1200, 480, 808, 504},
      {3, 3, 1, 2, 2},
      {1920, 1080, 0, 0, 0},
      {1281, 721, 1080, 1281, 721},
      {int64_t{1} << 40, 1000, 1080, 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitTerminalEquivalent(c.w, c.h, c.ref), std::make_pair(c.ww, c.wh))
        << c.w << "x" << c.h << "@" << c.ref;
  }
}

TEST(ProbeHDRTest, UnsupportedHere) {
  auto ctx = base::Background();
  EXPECT_TRUE(
      Is(ProbeHDR(*ctx, "primary", Make("light", 30, 0, 0, true)), ErrHDRCaptureUnsupported));
}

}  // namespace
}  // namespace kestry::screenvideo

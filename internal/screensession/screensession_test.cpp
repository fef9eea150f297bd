/*
 * Runs one side of the profile on a second thread while the test body plays the peer by hand
 * through the other end of a message pipe. Start launches the session, SendB and NextB exchange
 * raw messages with it, and Finish joins the thread and returns the session's error. The thread
 * writes the result, the active flag and the frames without a lock, so tests read them only after
 * Finish.
 */
#include "internal/screensession/screensession.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/screenvideo/images.h"
#include "internal/testsupport/message_pipe.h"
#include "internal/testsupport/watchdog.h"

namespace kestry::screensession {
namespace {

constexpr std::string_view kProfile = "kestry.desktop.remote.jpeg.v1/";

base::Bytes Text(std::string_view t) { return base::Bytes(t.begin(), t.end()); }

// A real JPEG of w x h, cut or padded to `size` bytes when asked: only its
// headers are read, and they come first.
desktopcapture::Frame Picture(int w, int h, size_t size = 0) {
  base::Bytes rgba(size_t(w) * h * 4, 0x80);
  auto jpeg = screenvideo::images::EncodeJPEG(rgba, w, h, 1);
  EXPECT_TRUE(jpeg.ok());
  desktopcapture::Frame f{*jpeg, w, h};
  if (size != 0) {
    f.JPEG.resize(size, 0);
  }
  return f;
}

class ProfileTest : public ::testing::Test {
 protected:
  ProfileTest() {
    auto [a, b] = testsupport::NewMessagePipePair();
    a_ = a;
    b_ = b;
    ca_ = a_.get();
    cb_ = b_.get();
    std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  }
  ~ProfileTest() override {
    // Cancelling comes before the join, so that a session still waiting for a message can end
    // after a test that returned early.
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  void Start(bool provider, CaptureFunc capture = nullptr, std::string source = "primary") {
    // The source and the capture hook are copied into the lambda, because the session uses them
    // after Start has returned. An earlier thread must have been joined by then: assigning over a
    // joinable std::thread terminates the program.
    thread_ = std::thread([=, this] {
      result_ = RunProfile(
          ctx_, *ca_, provider, source, capture, [this] { active_ = true; },
          [this](const desktopcapture::Frame& f) { frames_.push_back(f); }, kProfile,
          std::chrono::milliseconds(1));
    });
  }
  base::Error Finish() {
    thread_.join();
    return result_;
  }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void SendB(base::Bytes m) { ASSERT_FALSE(cb_->Send(*ctx_, m)); }
  // Waits until the session sends something. A failed read is recorded and gives empty bytes, so
  // the caller's comparison fails too.
  base::Bytes NextB() {
    auto m = cb_->Incoming().Pop(*ctx_);
    EXPECT_TRUE(m.ok());
    return m.ok() ? base::Bytes(m->data(), m->data() + m->size()) : base::Bytes();
  }

  // Declared first, so it is destroyed after the other members.
  testsupport::Watchdog watchdog_{std::chrono::seconds(60)};
  std::shared_ptr<testsupport::MessagePipe> a_, b_;
  // Plain pointers into a_ and b_; a test that replaces the pair must set these again before
  // Start.
  screenvideo::Channel* ca_ = nullptr;
  screenvideo::Channel* cb_ = nullptr;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Error result_;
  bool active_ = false;
  std::vector<desktopcapture::Frame> frames_;
};

TEST_F(ProfileTest, ViewerTakesChunkedPicturesAndStops) {
  Start(false);
  EXPECT_EQ(NextB(), Text("kestry.desktop.remote.jpeg.v1/viewer"));
  SendB(Text("kestry.desktop.remote.jpeg.v1/provider"));
  // 8192 bytes travel in one chunk of 8212; 8193 in two.
  desktopcapture::Frame one = Picture(1280, 900, 8192), two = Picture(64, 48, 8193);
  base::Bytes c = EncodeChunk(1, one, 0);
  EXPECT_EQ(c.size(), 8212u);
  SendB(c);
  EXPECT_EQ(NextB(), (base::Bytes{'O', 'S', 'A', '1', 0, 0, 0, 1}));
  SendB(EncodeChunk(2, two, 0));
  base::Bytes last = EncodeChunk(2, two, 8192);
  // One remaining byte behind the 20-byte header.
  EXPECT_EQ(last.size(), 21u);
  SendB(last);
  // Picture 2 is acknowledged once, after its second chunk.
  EXPECT_EQ(NextB(), (base::Bytes{'O', 'S', 'A', '1', 0, 0, 0, 2}));
  // A stop between two chunks of one picture.
  SendB(EncodeChunk(3, two, 0));
  SendB(Text("OSS1"));
  base::Error err = Finish();
  EXPECT_TRUE(err.SameAs(ErrStopped)) << err.text();
  // The two errors have the same text, so only the identity comparison tells them apart.
  EXPECT_FALSE(err.SameAs(screenvideo::ErrStopped));
  EXPECT_TRUE(active_);
  // The third picture was cut off by the stop and never reached the callback.
  ASSERT_EQ(frames_.size(), 2u);
  EXPECT_EQ(frames_[1].JPEG, two.JPEG);
}

TEST_F(ProfileTest, ViewerRefusals) {
  // 9000 bytes need two chunks, 8192 and 808, which the last case below relies on.
  desktopcapture::Frame pic = Picture(64, 48, 9000);
  // Writes the header by hand, because EncodeChunk takes the total and the dimensions from the
  // picture and could not state false ones.
  auto with = [&](uint32_t seq, uint32_t total, uint32_t offset, uint16_t w, uint16_t h,
                  size_t payload) {
    base::Bytes m = Text("OSF1");
    for (uint32_t v : {seq, total, offset}) {
      for (int s = 24; s >= 0; s -= 8) m.push_back(uint8_t(v >> s));
    }
    for (uint16_t v : {w, h}) {
      m.push_back(uint8_t(v >> 8));
      m.push_back(uint8_t(v));
    }
    m.insert(m.end(), pic.JPEG.begin() + offset, pic.JPEG.begin() + offset + payload);
    return m;
  };
  // In the cases with two messages, the first is acceptable and the second brings the refusal. The
  // last case passes the chunk checks, as both chunks agree on width 65, and fails only in
  // ValidatePicture, where the JPEG header says 64.
  struct Case {
    const char* name;
    std::vector<base::Bytes> messages;
  } cases[] = {
      {"bare tag", {Text("OSF1")}},
      {"no payload", {with(1, 9000, 0, 64, 48, 0)}},
      {"8213 bytes", {with(1, 9000, 0, 64, 48, 8193)}},
      {"wrong sequence", {with(2, 9000, 0, 64, 48, 100)}},
      {"width 1281", {with(1, 9000, 0, 1281, 48, 100)}},
      {"height 901", {with(1, 9000, 0, 64, 901, 100)}},
      {"width 0", {with(1, 9000, 0, 0, 48, 100)}},
      {"total too big", {with(1, 1048577, 0, 64, 48, 100)}},
      {"past total", {with(1, 50, 0, 64, 48, 100)}},
      {"offset skips", {with(1, 9000, 0, 64, 48, 100), with(1, 9000, 200, 64, 48, 100)}},
      {"range repeated", {with(1, 9000, 0, 64, 48, 100), with(1, 9000, 50, 64, 48, 100)}},
      {"total changes", {with(1, 9000, 0, 64, 48, 100), with(1, 9001, 100, 64, 48, 100)}},
      {"size changes", {with(1, 9000, 0, 64, 48, 100), with(1, 9000, 100, 64, 47, 100)}},
      {"header disagrees", {with(1, 9000, 0, 65, 48, 8192), with(1, 9000, 8192, 65, 48, 808)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each case, so nothing left unread by the session before can reach this one.
    auto [a, b] = testsupport::NewMessagePipePair();
    a_ = a;
    b_ = b;
    ca_ = a_.get();
    cb_ = b_.get();
    Start(false);
    // Takes the viewer's own greeting off the pipe.
    NextB();
    SendB(Text("kestry.desktop.remote.jpeg.v1/provider"));
    for (const base::Bytes& m : c.messages) SendB(m);
    base::Error err = Finish();
    EXPECT_TRUE(err.SameAs(ErrProtocol)) << err.text();
  }
}

TEST_F(ProfileTest, HelloRefusals) {
  // The first text has the right profile but the wrong role, the second the right role but another
  // profile.
  for (const char* hello : {"kestry.desktop.remote.jpeg.v1/viewer", "kestry.other/provider"}) {
    SCOPED_TRACE(hello);
    auto [a, b] = testsupport::NewMessagePipePair();
    a_ = a;
    b_ = b;
    ca_ = a_.get();
    cb_ = b_.get();
    Start(false);
    NextB();
    SendB(Text(hello));
    EXPECT_TRUE(Finish().SameAs(ErrProtocol));
    EXPECT_FALSE(active_);
  }
}

TEST_F(ProfileTest, ProviderSendsAndWaitsForAcks) {
  // One byte more than a full chunk, so each picture takes two messages.
  desktopcapture::Frame pic = Picture(1280, 900, 8193);
  int captures = 0;
  // The hook changes a local of the test from the session's thread; the count is read only after
  // Finish has joined it.
  Start(true, [&](std::string_view source) -> base::Result<desktopcapture::Frame> {
    EXPECT_EQ(source, "primary");
    ++captures;
    return pic;
  });
  EXPECT_EQ(NextB(), Text("kestry.desktop.remote.jpeg.v1/provider"));
  SendB(Text("kestry.desktop.remote.jpeg.v1/viewer"));
  EXPECT_EQ(NextB(), EncodeChunk(1, pic, 0));
  EXPECT_EQ(NextB(), EncodeChunk(1, pic, 8192));
  SendB(base::Bytes{'O', 'S', 'A', '1', 0, 0, 0, 1});
  EXPECT_EQ(NextB(), EncodeChunk(2, pic, 0));
  EXPECT_EQ(NextB(), EncodeChunk(2, pic, 8192));
  SendB(base::Bytes{'O', 'S', 'A', '1', 0, 0, 0, 1});  // the wrong picture
  EXPECT_TRUE(Finish().SameAs(ErrProtocol));
  // The second picture was captured and sent, but the callback runs only after a matching
  // acknowledgement.
  EXPECT_EQ(frames_.size(), 1u);
  EXPECT_EQ(captures, 2);
}

TEST_F(ProfileTest, ProviderRefusesBadPictureAndSource) {
  // One pixel over the width limit, so the picture is refused before a chunk is sent.
  Start(true,
        [](std::string_view) -> base::Result<desktopcapture::Frame> { return Picture(1281, 10); });
  NextB();
  SendB(Text("kestry.desktop.remote.jpeg.v1/viewer"));
  EXPECT_TRUE(Finish().SameAs(ErrProtocol));

  auto [a, b] = testsupport::NewMessagePipePair();
  a_ = a;
  b_ = b;
  ca_ = a_.get();
  cb_ = b_.get();
  // The missing hook is noticed only after the greeting, which is why both greetings are still
  // exchanged here.
  Start(true, nullptr);
  NextB();
  SendB(Text("kestry.desktop.remote.jpeg.v1/viewer"));
  EXPECT_TRUE(Finish().SameAs(ErrSourceInvalid));
}

TEST_F(ProfileTest, ChannelEndIsPeerClosed) {
  Start(false);
  NextB();
  // The viewer has no greeting from its peer yet, so the closed queue is met inside Hello.
  b_->Close().IgnoreError();
  EXPECT_EQ(Finish().text(), "SCREEN_PEER_CLOSED");
}

}  // namespace
}  // namespace kestry::screensession

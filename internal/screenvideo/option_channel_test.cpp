/*
 * Runs option channels over an in-memory message pipe, first as a viewer and provider pair, then
 * with one end scripted by hand. In the scripted tests one channel is destroyed and its raw pipe
 * end is used to send exact bytes and read the answers. Ordinary video messages serve as probes:
 * whether one still comes through tells if the channel has ended, and its arrival proves that what
 * was sent before it has been sorted. Waits are scaled down by a short unit passed to
 * NewOptionChannel.
 */
#include "internal/screenvideo/option_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/screenvideo/test_harness.h"

namespace kestry::screenvideo {
namespace {

using namespace std::chrono_literals;

// The fields not named here keep their defaults, so comparing whole Options values works in the
// tests.
Options Opt(std::string c, int64_t fps, bool hdr = false) {
  Options o;
  o.Compression = std::move(c);
  o.FPS = fps;
  o.HDR = hdr;
  return o;
}

// A viewer and a provider option channel over one pipe.
struct Pair {
  Pair() {
    auto [a, b] = testsupport::NewMessagePipePair();
    va = a;
    pa = b;
    vch = va.get();
    pch = pa.get();
  }
  void Start(Duration unit = 200ms) {
    auto ctx = base::Background();
    // The null apply function is what makes this end the viewer.
    viewer = NewOptionChannel(
        ctx, *vch, nullptr, [] { return DefaultOptions(); }, [this] { return enabled.load(); },
        unit);
    provider = NewOptionChannel(
        ctx, *pch,
        [this](const Options& o) {
          // The apply function runs on the provider's threads while the test reads and writes the
          // same fields, hence the lock.
          std::lock_guard<std::mutex> lock(mu);
          applied.push_back(o);
          // A refusal leaves current as it was, as a real provider that rejects options would
          // still report the old ones.
          if (refuse) return base::Error::New("APPLY_REFUSED");
          current = o;
          return base::Error();
        },
        [this] {
          std::lock_guard<std::mutex> lock(mu);
          return current;
        },
        [this] { return enabled.load(); }, unit);
  }
  std::shared_ptr<testsupport::MessagePipe> va, pa;
  // The raw ends beneath the option channels; a message sent on vch reaches the provider without
  // passing through the viewer's Request.
  Channel* vch = nullptr;
  Channel* pch = nullptr;
  std::unique_ptr<OptionChannel> viewer, provider;
  std::atomic<bool> enabled{true};
  std::mutex mu;
  Options current = DefaultOptions();
  std::vector<Options> applied;
  bool refuse = false;
};

TEST(OptionChannelTest, RequestIsAppliedAndAnswered) {
  Pair p;
  p.Start();
  EXPECT_FALSE(p.viewer->Request(Opt("extreme", 20)));
  EXPECT_EQ(p.provider->VideoConfiguration(), Opt("extreme", 20));
  EXPECT_EQ(p.viewer->VideoConfiguration(), std::nullopt);
  // This and the HDR request below fail in the viewer's own checks, before a message is sent.
  EXPECT_EQ(p.viewer->Request(Opt("light", 25)).text(), "SCREEN_FPS_INVALID");
  EXPECT_EQ(p.viewer->Request(Opt("light", 30, true)).text(), "HDR_RECEIVER_UNSUPPORTED");
  // Only the side without an apply function may ask.
  EXPECT_EQ(p.provider->Request(Opt("light", 30)).text(), "SCREEN_OPTIONS_UNSUPPORTED");
  p.refuse = true;
  EXPECT_EQ(p.viewer->Request(Opt("light", 60)).text(), "APPLY_REFUSED");
  p.enabled = false;
  // The viewer finds the options disabled itself, so the answer differs from the not-active code a
  // provider would send back.
  EXPECT_EQ(p.viewer->Request(Opt("light", 60)).text(), "SCREEN_OPTIONS_UNSUPPORTED");
  EXPECT_EQ(p.viewer->SetLocalHDR(true).text(), "SCREEN_OPTIONS_NOT_ACTIVE");
  // Holds although the call above failed, because SetLocalHDR records readiness before it checks
  // whether options are enabled.
  EXPECT_TRUE(p.viewer->HDRReceiveReady());
  p.viewer->SetLocalHDR(false).IgnoreError();
  EXPECT_TRUE(p.viewer->HDRReceiveReady());  // never cleared
  p.viewer->Close().IgnoreError();
  p.provider->Close().IgnoreError();
}

TEST(OptionChannelTest, VideoMessagesPassThroughInOrder) {
  Pair p;
  p.Start();
  auto bg = base::Background();
  ASSERT_FALSE(p.pch->Send(*bg, base::AsBytes("OVF2xxxx")));
  ASSERT_FALSE(p.pch->Send(*bg, base::AsBytes("OSS1")));
  // Shorter than a four-byte tag, so the tag comparison has to cope with it and let it pass.
  ASSERT_FALSE(p.pch->Send(*bg, base::AsBytes("ab")));
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto m = p.viewer->Incoming().Pop(*bg);
    ASSERT_TRUE(m.ok());
    got.emplace_back(base::AsText(m->view()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"OVF2xxxx", "OSS1", "ab"}));
}

// More messages than the channel's queue holds, none taken yet: the one
// that found the queue full and those behind it wait in the wrapped channel
// and come out whole, in order, once the consumer takes.
TEST(OptionChannelTest, FullQueueHoldsMessagesWhole) {
  Pair p;
  p.Start();
  auto bg = base::Background();
  // With a capacity of 8 this makes 20 messages: 8 fill the queue, the ninth is held, and 11 stay
  // in the wrapped channel.
  const size_t n = p.viewer->Incoming().Capacity() + 12;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_FALSE(p.pch->Send(*bg, base::AsBytes("OVF2 message " + std::to_string(i))));
  }
  // Checked without waiting, which relies on sorting being done on the sending thread.
  EXPECT_EQ(p.viewer->Incoming().Size(), p.viewer->Incoming().Capacity());
  for (size_t i = 0; i < n; ++i) {
    auto m = p.viewer->Incoming().Pop(*bg);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(base::AsText(m->view()), "OVF2 message " + std::to_string(i));
  }
  EXPECT_EQ(p.viewer->Incoming().Size(), 0u);
}

TEST(OptionChannelTest, ProviderRepliesAndReaderFaults) {
  // Each faulty row breaks one rule: a byte too many, a readiness value above 1, an unknown
  // member, id 0, a second JSON value, names equal but for case, too long a body, and a reply sent
  // to a provider. The last row is a proper readiness message.
  struct Case {
    std::string message;
    bool ends;
  } cases[] = {
      {"OVE5\x01\x01", true},
      {std::string("OVE5\x02", 5), true},
      {R"(OVC5{"id":1,"options":{"compression":"light","fps":30},"x":1})", true},
      {R"(OVC5{"id":0,"options":{"compression":"light","fps":30}})", true},
      {R"(OVC5{"id":1,"options":{"compression":"light","fps":30}} {})", true},
      {R"(OVC5{"id":1,"ID":2,"options":{"compression":"light","fps":30}})", true},
      {"OVC5{\"id\":1,\"options\":{\"compression\":\"" + std::string(1100, 'a') + "\"}}", true},
      {R"(OVD5{"id":1,"options":{"compression":"light","fps":30}})", true},
      {std::string("OVE5\x01", 5), false},
  };
  for (const auto& c : cases) {
    Pair p;
    p.Start();
    // Script the viewer end by hand: only the provider channel runs.
    p.viewer.reset();
    auto bg = base::Background();
    ASSERT_FALSE(p.vch->Send(*bg, base::AsBytes(c.message)));
    // The raw pipe stays open after a fault, so this send succeeds either way; what differs is
    // whether the provider passes the message on.
    ASSERT_FALSE(p.vch->Send(*bg, base::AsBytes("OVF2 after")));
    auto m = p.provider->Incoming().Pop(*bg);
    if (c.ends) {
      EXPECT_FALSE(m.ok()) << c.message.substr(0, 60);
    } else {
      ASSERT_TRUE(m.ok());
      EXPECT_EQ(base::AsText(m->view()), "OVF2 after");
      // The peer has declared readiness but this side has not, and HDRReady needs both. A
      // provider's own declaration is just recorded, with nothing sent.
      EXPECT_FALSE(p.provider->HDRReady());
      EXPECT_FALSE(p.provider->SetLocalHDR(true));
      EXPECT_TRUE(p.provider->HDRReady());
    }
  }
}

// The peer answers with a code's text; a code this side knows is its value
// again, any other text an error of its own with that text.
TEST(OptionChannelTest, RefusalCodesOfThePeerMatchTheirValues) {
  Pair p;
  p.Start();
  p.provider.reset();
  auto bg = base::Background();
  const std::vector<std::pair<std::string, base::Error>> cases = {
      {"SCREEN_RESOLUTION_INVALID", ErrResolutionInvalid},
      {"SCREEN_COMPRESSION_INVALID", ErrCompressionInvalid},
      {"SCREEN_OPTIONS_NOT_ACTIVE", ErrOptionsNotActive},
      {"HDR_RECEIVER_UNSUPPORTED", ErrHDRReceiverUnsupported},
      {"NEWER_PEER_CODE", base::Error()},
  };
  for (const auto& [text, code] : cases) {
    SCOPED_TRACE(text);
    // Request blocks until its reply comes, so the scripted peer needs a thread of its own.
    std::thread peer([&, text = text] {
      auto asked = p.pch->Incoming().Pop(*bg);
      ASSERT_TRUE(asked.ok());
      auto m = ParseOptionMessage(asked->view().subspan(4));
      ASSERT_TRUE(m.ok()) << m.error().text();
      // The id and options are echoed as received; the id is what leads the reply back to the
      // waiting Request.
      m->Error = text;
      EXPECT_FALSE(p.pch->Send(*bg, base::AsBytes(MarshalOptionMessage("OVD5", *m))));
    });
    base::Error err = p.viewer->Request(Opt("light", 60));
    peer.join();
    EXPECT_EQ(err.text(), text);
    if (code) EXPECT_TRUE(base::Is(err, code));
  }
  p.viewer->Close().IgnoreError();
}

TEST(OptionChannelTest, RepeatedIdIsRefusedAndServingGoesOn) {
  Pair p;
  p.Start();
  p.viewer.reset();
  auto bg = base::Background();
  // Waiting for each answer before the next request keeps the provider's one-place apply queue
  // from overflowing, which would end the channel.
  auto request = [&](uint64_t id, const Options& o) {
    optionMessage m{id, o, ""};
    EXPECT_FALSE(p.vch->Send(*bg, base::AsBytes(MarshalOptionMessage("OVC5", m))));
    auto r = p.vch->Incoming().Pop(*bg);
    EXPECT_TRUE(r.ok());
    return std::string(base::AsText(r->view()));
  };
  // Ids need not start at 1 or be consecutive; they only have to rise, so 2 is accepted here and
  // refused when it comes again below.
  EXPECT_EQ(request(2, Opt("light", 60)),
            R"(OVD5{"id":2,"options":{"compression":"light","fps":60}})");
  EXPECT_EQ(
      request(2, Opt("light", 60)),
      R"(OVD5{"id":2,"options":{"compression":"light","fps":60},"error":"SCREEN_OPTIONS_REQUEST_INVALID"})");
  // Refused because neither side has declared HDR readiness; the reply still repeats the options
  // asked for.
  EXPECT_EQ(
      request(3, Opt("light", 30, true)),
      R"(OVD5{"id":3,"options":{"hdr":true,"compression":"light","fps":30},"error":"HDR_RECEIVER_UNSUPPORTED"})");
  p.enabled = false;
  EXPECT_NE(request(4, Opt("light", 30)).find("SCREEN_OPTIONS_NOT_ACTIVE"), std::string::npos);
  // Needed before the next step, as a readiness message that arrives while options are disabled
  // ends the channel.
  p.enabled = true;
  // An HDR stop from the viewer drops HDR from the options in force, without a reply.
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.current = Opt("light", 30, true);
  }
  // The length is given because the last byte is zero and would otherwise be taken for the end of
  // the string.
  ASSERT_FALSE(p.vch->Send(*bg, base::ByteView(reinterpret_cast<const uint8_t*>("OVE5\0"), 5)));
  ASSERT_FALSE(p.vch->Send(*bg, base::AsBytes("OVI3")));
  // Messages are sorted in order and an HDR stop is applied during sorting, so once this one
  // arrives the options have already changed.
  ASSERT_TRUE(p.provider->Incoming().Pop(*bg).ok());
  std::lock_guard<std::mutex> lock(p.mu);
  EXPECT_EQ(p.current, Opt("light", 30));
}

TEST(OptionChannelTest, ViewerSideRequestRules) {
  auto [a, b] = testsupport::NewMessagePipePair();
  Channel &vch = *a, &script = *b;
  std::atomic<bool> enabled{true};
  auto viewer = NewOptionChannel(
      base::Background(), vch, nullptr, [] { return DefaultOptions(); },
      [&] { return enabled.load(); }, 100ms);
  auto bg = base::Background();
  // No reply: the 3-unit deadline.
  auto start = base::Clock::now();
  EXPECT_TRUE(Is(viewer->Request(Opt("light", 60)), base::ErrDeadlineExceeded));
  // Three units of 100 ms make 300 ms; the bound leaves 5 ms for timer slack.
  EXPECT_GE(base::Clock::now() - start, 295ms);
  // Takes the unanswered request off the pipe, so that the thread below receives the one with id
  // 2.
  auto first = script.Incoming().Pop(*bg);
  EXPECT_EQ(base::AsText(first->view()).substr(0, 12), R"(OVC5{"id":1,)");
  // A reply with other options is a protocol error; the busy check is a try-lock.
  std::thread t([&] {
    auto req = script.Incoming().Pop(*bg);
    ASSERT_TRUE(req.ok());
    // The main thread holds the request lock until its reply comes, so this call is refused for
    // certain. It returns before taking an id, which is why the reply below still matches with 2.
    EXPECT_TRUE(Is(viewer->Request(Opt("light", 60)), ErrOptionsBusy));
    optionMessage reply{2, Opt("light", 30), ""};
    script.Send(*bg, base::AsBytes(MarshalOptionMessage("OVD5", reply))).IgnoreError();
  });
  EXPECT_TRUE(Is(viewer->Request(Opt("light", 60)), ErrProtocol));
  t.join();
  // HDR waits 8 units once local readiness is declared.
  ASSERT_FALSE(viewer->SetLocalHDR(true));
  auto ove = script.Incoming().Pop(*bg);
  EXPECT_EQ(std::string(base::AsText(ove->view())), std::string("OVE5\x01", 5));
  start = base::Clock::now();
  EXPECT_TRUE(Is(viewer->Request(Opt("light", 30, true)), base::ErrDeadlineExceeded));
  EXPECT_GE(base::Clock::now() - start, 795ms);
  // A reader fault closes Incoming and wakes a waiting request.
  std::thread fault([&] {
    script.Incoming().Pop(*bg).value();
    // A viewer must not receive a request, and this one has no id either, so the channel ends and
    // cancels its context.
    script.Send(*bg, base::AsBytes("OVC5{}")).IgnoreError();
  });
  // Canceled comes from the channel's context, whether the fault lands while the request waits or
  // before it has started.
  EXPECT_TRUE(Is(viewer->Request(Opt("light", 50)), base::ErrCanceled));
  fault.join();
  EXPECT_FALSE(viewer->Incoming().Pop(*bg).ok());
  viewer->Close().IgnoreError();
}

}  // namespace
}  // namespace kestry::screenvideo

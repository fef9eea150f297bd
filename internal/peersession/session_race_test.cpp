// Sends of every stream family raced against the end of their stream: the
// send has found its stream or lane, and before it reserves, seals or sends,
// the grant is revoked (by the peer or, for a producer, by this side) or the
// peer closes the channel. Every such send is refused exactly as a stream
// that is not there, and both sessions go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/logtail/logtail.h"
#include "internal/peersession/session.h"
#include "internal/peersession/session_testing.h"
#include "internal/protocol/annotation/annotation.h"
#include "internal/protocol/diagnosticbundle/diagnosticbundle.h"
#include "internal/protocol/document/document.h"
#include "internal/protocol/whiteboard/whiteboard.h"
#include "internal/testsupport/peer_pair.h"
#include "internal/testsupport/watchdog.h"

namespace kestry::peersession {
namespace {

using namespace std::chrono_literals;
using testing::TempLog;
using testsupport::Eventually;
using testsupport::SteppedClock;
using testsupport::Watchdog;

namespace fc = protocol::featurecap;
namespace doc = protocol::document;
namespace wb = protocol::whiteboard;
namespace an = protocol::annotation;
namespace db = protocol::diagnosticbundle;

constexpr const char* kLogLine =
    R"({"schema":"kestry.diagnostic.safe-event/v1","severity":"WARN","component":"SESSION","event":"STARTED"})"
    "\n";

// Runs the step it was armed with once, at the next send's lookup.
class LookupHook {
 public:
  void Arm(std::function<void()> step) {
    std::lock_guard<std::mutex> lock(mu_);
    step_ = std::move(step);
  }
  bool Fired() {
    std::lock_guard<std::mutex> lock(mu_);
    return fired_;
  }
  void Run() {
    std::function<void()> step;
    {
      std::lock_guard<std::mutex> lock(mu_);
      step = std::move(step_);
      step_ = nullptr;
      if (step) fired_ = true;
    }
    if (step) step();
  }

 private:
  std::mutex mu_;
  std::function<void()> step_;
  bool fired_ = false;
};

Options RaceOptions(const SteppedClock& clock, const std::shared_ptr<LookupHook>& hook,
                    const TempLog& log) {
  Options o = testing::WithLog(testing::FastOptions(300ms), log);
  o.timings.DiagnosticClock = clock.Func();
  o.SendLookupHook = [hook](base::ByteView) { hook->Run(); };
  return o;
}

std::string Hex(const base::Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

bool Listed(Session& s, const base::Bytes& id) {
  auto streams = s.Authority().Streams;
  return std::find(streams.begin(), streams.end(), Hex(id)) != streams.end();
}

// `requester` asked with `req`; `approver` approves once it sees it. The
// grant id once the requester holds it, empty on failure.
base::Bytes Approve(Session& requester, Session& approver, base::Result<base::Bytes> req) {
  EXPECT_TRUE(req.ok()) << req.error().text();
  if (!req.ok()) return {};
  EXPECT_TRUE(Eventually([&] {
    for (const auto& r : approver.PendingRequests()) {
      if (r.RequestID == *req) return true;
    }
    return false;
  }));
  auto grant = approver.ApproveRequest(*req);
  EXPECT_TRUE(grant.ok()) << grant.error().text();
  if (!grant.ok()) return {};
  EXPECT_TRUE(Eventually([&] {
    for (const auto& g : requester.ReceivedGrants()) {
      if (g.GrantID == *grant) return true;
    }
    return false;
  }));
  return *grant;
}

struct Sides {
  Session& initiator;
  Session& joiner;
  TempLog& log;
};

// What a family's set-up leaves: the grant, the stream or lane, and which
// side sends on it and which issued the grant.
struct Opened {
  base::Bytes grant;
  base::Bytes stream;
  bool joiner_sends = false;
};

struct Family {
  const char* name;
  std::function<Opened(Sides&)> open;
  std::function<base::Error(Session& sender, const base::Bytes& stream)> send;
};

template <typename T>
base::Error ErrorOf(const base::Result<T>& r) {
  return r.ok() ? base::Error() : r.error();
}

// The initiator requests, the joiner approves, the initiator opens and sends.
Opened InitiatorOpens(Sides& s, base::Result<base::Bytes> req,
                      const std::function<base::Result<base::Bytes>(const base::Bytes&)>& open) {
  Opened o;
  o.grant = Approve(s.initiator, s.joiner, std::move(req));
  if (o.grant.empty()) return o;
  auto stream = open(o.grant);
  EXPECT_TRUE(stream.ok()) << stream.error().text();
  if (!stream.ok()) return o;
  o.stream = *stream;
  EXPECT_TRUE(Eventually([&] { return Listed(s.joiner, o.stream); }));
  return o;
}

// The initiator requests a diagnostics feature and opens the stream; the
// joiner approves and produces on it.
Opened JoinerProduces(Sides& s, base::Result<base::Bytes> req,
                      const std::function<base::Result<base::Bytes>(const base::Bytes&)>& open,
                      const std::function<std::vector<base::Bytes>()>& collectible) {
  Opened o = InitiatorOpens(s, std::move(req), open);
  o.joiner_sends = true;
  EXPECT_TRUE(Eventually([&] {
    auto ids = collectible();
    return std::find(ids.begin(), ids.end(), o.stream) != ids.end();
  }));
  return o;
}

std::vector<Family> Families() {
  std::vector<Family> f;
  f.push_back(
      {"message",
       [](Sides& s) {
         return InitiatorOpens(s, s.initiator.RequestMessage(16384),
                               [&](auto& g) { return s.initiator.OpenMessageStream(g); });
       },
       [](Session& sender, const base::Bytes& id) { return sender.SendMessage(id, "raced"); }});
  f.push_back({"document",
               [](Sides& s) {
                 return InitiatorOpens(s, s.initiator.RequestDocument(),
                                       [&](auto& g) { return s.initiator.OpenDocumentStream(g); });
               },
               [](Session& sender, const base::Bytes& id) {
                 doc::Operation op;
                 op.Kind = doc::Insert;
                 op.NextVersion = 1;
                 op.TextBytes = base::ToBytes("raced");
                 return sender.SendDocument(id, std::move(op));
               }});
  f.push_back({"whiteboard",
               [](Sides& s) {
                 return InitiatorOpens(s, s.initiator.RequestWhiteboard(), [&](auto& g) {
                   return s.initiator.OpenWhiteboardStream(g);
                 });
               },
               [](Session& sender, const base::Bytes& id) {
                 wb::Operation op;
                 op.Kind = wb::PutStroke;
                 op.ObjectID = base::Bytes(16, 7);
                 op.NextVersion = 1;
                 op.RGBA = 0x222222FF;
                 op.Width = 256;
                 op.Points = {{1, 2}, {3, 4}};
                 return sender.SendWhiteboard(id, std::move(op));
               }});
  f.push_back({"annotation",
               [](Sides& s) {
                 return InitiatorOpens(
                     s, s.initiator.RequestAnnotation(base::Bytes(16, 9), 1, 65536),
                     [&](auto& g) { return s.initiator.OpenAnnotationStream(g); });
               },
               [](Session& sender, const base::Bytes& id) {
                 an::Event e;
                 e.Kind = an::BeginStroke;
                 e.StrokeID = base::Bytes(16, 3);
                 e.Point = {10, 20};
                 e.Width = 2;
                 e.RGBA = 0x00ff00ff;
                 return sender.SendAnnotation(id, std::move(e));
               }});
  f.push_back({"cursor",
               [](Sides& s) {
                 return InitiatorOpens(s, s.initiator.RequestCursor(65536),
                                       [&](auto& g) { return s.initiator.OpenCursorLane(g); });
               },
               [](Session& sender, const base::Bytes& id) {
                 return ErrorOf(sender.SendCursor(id, 100, 200, 1));
               }});
  f.push_back({"health",
               [](Sides& s) {
                 return JoinerProduces(
                     s, s.initiator.RequestHealth(),
                     [&](auto& g) { return s.initiator.OpenHealthStream(g); },
                     [&] { return s.joiner.CollectibleHealthStreams(); });
               },
               [](Session& sender, const base::Bytes& id) { return sender.CollectHealth(id); }});
  f.push_back({"network",
               [](Sides& s) {
                 return JoinerProduces(
                     s, s.initiator.RequestNetwork(),
                     [&](auto& g) { return s.initiator.OpenNetworkStream(g); },
                     [&] { return s.joiner.CollectibleNetworkStreams(); });
               },
               [](Session& sender, const base::Bytes& id) { return sender.CollectNetwork(id); }});
  f.push_back({"service",
               [](Sides& s) {
                 return JoinerProduces(
                     s, s.initiator.RequestService(),
                     [&](auto& g) { return s.initiator.OpenServiceStream(g); },
                     [&] { return s.joiner.CollectibleServiceStreams(); });
               },
               [](Session& sender, const base::Bytes& id) { return sender.CollectService(id); }});
  f.push_back(
      {"log",
       [](Sides& s) {
         Opened o = JoinerProduces(
             s, s.initiator.RequestLog(65536),
             [&](auto& g) { return s.initiator.OpenLogStream(g); },
             [&] { return s.joiner.CollectibleLogStreams(); });
         // A new line, so that the poll has an event to send.
         s.log.Append(kLogLine);
         return o;
       },
       [](Session& sender, const base::Bytes& id) { return ErrorOf(sender.CollectLog(id)); }});
  f.push_back(
      {"bundle",
       [](Sides& s) {
         auto prepared = s.initiator.PrepareBundle(db::SectionMaskHealth);
         EXPECT_TRUE(prepared.ok()) << prepared.error().text();
         return InitiatorOpens(s, s.initiator.RequestBundle(),
                               [&](auto& g) { return s.initiator.OpenBundleStream(g); });
       },
       [](Session& sender, const base::Bytes& id) { return ErrorOf(sender.SendBundleChunk(id)); }});
  return f;
}

// How the stream ends between the lookup and the send.
enum class Ending {
  kRevoked,     // its grant's issuer revokes it; the sender has dropped the stream
  kPeerClosed,  // the peer closes its end of the channel (or lane)
};

struct Case {
  Family family;
  Ending ending;
};

std::vector<Case> Cases() {
  std::vector<Case> out;
  for (const auto& f : Families()) {
    out.push_back({f, Ending::kRevoked});
    out.push_back({f, Ending::kPeerClosed});
  }
  return out;
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.family.name) +
         (info.param.ending == Ending::kRevoked ? "Revoked" : "PeerClosed");
}

class SendRace : public ::testing::TestWithParam<Case> {};

TEST_P(SendRace, EndedStreamIsRefusedAsAbsentAndTheSessionGoesOn) {
  Watchdog dog(60s);
  const Case& c = GetParam();
  SteppedClock clock;
  TempLog log;
  auto hook = std::make_shared<LookupHook>();
  auto pair =
      testing::OpenSessionPair(RaceOptions(clock, hook, log), RaceOptions(clock, hook, log));
  ASSERT_TRUE(pair.initiator && pair.joiner);
  Sides sides{*pair.initiator, *pair.joiner, log};
  Opened o = c.family.open(sides);
  ASSERT_EQ(o.stream.size(), 16u);
  Session& sender = o.joiner_sends ? *pair.joiner : *pair.initiator;
  // The joiner approved every request: a producer revokes its own grant,
  // every other sender has its grant revoked by the peer.
  Session& issuer = *pair.joiner;
  auto& peer_link = o.joiner_sends ? pair.peers.initiator : pair.peers.joiner;

  hook->Arm([&] {
    if (c.ending == Ending::kRevoked) {
      EXPECT_FALSE(issuer.Revoke(o.grant));
      // The revoke has reached the sender, which has dropped the stream and
      // closed its ends.
      EXPECT_TRUE(Eventually([&] { return !Listed(sender, o.stream); }));
      return;
    }
    bool closed = false;
    if (auto lane = peer_link->Lane(o.stream)) {
      closed = !lane->Close();
    } else {
      for (auto& s : peer_link->Streams()) {
        if (s->StreamID() == o.stream) closed = !s->CloseWithReason(base::Error());
      }
    }
    EXPECT_TRUE(closed);
  });
  base::Error err = c.family.send(sender, o.stream);
  EXPECT_TRUE(hook->Fired());
  EXPECT_EQ(err.text(), "V2_SESSION_STATE_INVALID");
  // The same refusal once the stream is gone for good.
  EXPECT_TRUE(Eventually([&] { return !Listed(sender, o.stream); }));
  EXPECT_EQ(c.family.send(sender, o.stream).text(), "V2_SESSION_STATE_INVALID");
  EXPECT_FALSE(pair.initiator->Err()) << pair.initiator->Err().text();
  EXPECT_FALSE(pair.joiner->Err()) << pair.joiner->Err().text();

  // Both sessions still carry new work: a message grant, a stream and a
  // message across.
  base::Bytes grant = Approve(*pair.joiner, *pair.initiator, pair.joiner->RequestMessage(1024));
  ASSERT_EQ(grant.size(), 16u);
  auto stream = pair.joiner->OpenMessageStream(grant);
  ASSERT_TRUE(stream.ok()) << stream.error().text();
  ASSERT_FALSE(pair.joiner->SendMessage(*stream, "after"));
  bool delivered = false;
  ASSERT_TRUE(Eventually([&] {
    while (auto m = pair.initiator->Messages().TryPop()) {
      if (m->StreamID == *stream && m->Text == "after") delivered = true;
    }
    return delivered;
  }));
  EXPECT_FALSE(pair.initiator->Err()) << pair.initiator->Err().text();
  EXPECT_FALSE(pair.joiner->Err()) << pair.joiner->Err().text();
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, SendRace, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
}  // namespace kestry::peersession

/*
 * Exercises the stream encryption from the bottom up: key derivation against fixed vectors, single
 * frames, the checks made on opening, then whole channels joined by an in-memory transport pair.
 * Most channel tests start from `OpenEnds`, send on one end and read with `Pop` on the other.
 * Tests of refusal build frames themselves with `DirectionCipher` and `SealFrame` and inject them
 * below the sending channel. Blocking is made repeatable with send hooks, short deadlines and a
 * transport whose room can be switched. Both ends have to start from the same secret and binding
 * with opposite roles, or nothing sent is ever opened.
 */
#include "internal/streamcrypto/streamcrypto.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/protocol/featurecap/featurecap.h"
#include "internal/protocol/keycontext/keycontext.h"
#include "internal/testsupport/memory_transport.h"

namespace kestry::streamcrypto {
namespace {

using namespace std::chrono_literals;
namespace featurecap = protocol::featurecap;
namespace keycontext = protocol::keycontext;

// Counts upwards from `start`, wrapping at 256 through the cast, so each position holds a
// recognisable value: `Pattern(0xa0, 16)` gives a0 to af.
base::Bytes Pattern(uint8_t start, size_t n) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(start + i);
  return b;
}

base::Bytes TestSecret() { return Pattern(0, 32); }

// The expected context and key vectors below are computed from exactly these values, so changing
// one of them invalidates those constants.
Binding TestBinding() {
  return Binding{1, featurecap::TCPConnect, Pattern(0xa0, 16), Pattern(0xb0, 16)};
}

std::string Text(const base::SecretBytes& b) { return std::string(base::AsText(b.view())); }

// The 10 s deadline turns a lost plaintext into a test failure instead of a hang. The empty string
// returned on failure cannot be mistaken for a real message, because empty plaintexts are refused
// by the channel.
std::string Pop(Channel& ch) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto got = ch.Incoming().Pop(*ctx);
  cancel();
  EXPECT_TRUE(got.ok()) << got.error().text();
  return got.ok() ? Text(*got) : std::string();
}

// Reads what is left until the queue closes, which it does only after the
// receive thread has handled every frame that came before the end.
std::vector<std::string> DrainAfterEnd(Channel& ch) {
  std::vector<std::string> out;
  for (;;) {
    // This waits without a deadline, so the channel must have ended or be sure to end; otherwise
    // the loop never finishes. Plaintexts queued before the end are still returned before the
    // error that breaks the loop.
    auto got = ch.Incoming().Pop(*base::Background());
    if (!got.ok()) break;
    out.push_back(Text(*got));
  }
  return out;
}

// Members are destroyed in reverse order, so both channels go before these references to their
// transports.
struct Ends {
  std::shared_ptr<testsupport::MemoryTransport> ta, tb;
  std::unique_ptr<Channel> a, b;
};

// Only end b can be given another binding, so a mismatch is always one-sided. An end that fails to
// open stays null, which is why callers assert `e.a && e.b` before using them.
Ends OpenEnds(std::string_view role_a = RoleInitiator, std::string_view role_b = RoleResponder,
              Binding binding_b = TestBinding()) {
  Ends e;
  std::tie(e.ta, e.tb) = testsupport::NewMemoryTransportPair();
  auto a = Open(e.ta, TestSecret(), TestBinding(), role_a);
  auto b = Open(e.tb, TestSecret(), binding_b, role_b);
  EXPECT_TRUE(a.ok()) << a.error().text();
  EXPECT_TRUE(b.ok()) << b.error().text();
  if (a.ok()) e.a = std::move(a).value();
  if (b.ok()) e.b = std::move(b).value();
  return e;
}

// ---- Key schedule and frames ----

constexpr std::string_view kContextDirection1 =
    "891880010301190201581c4b6573747279466561747572652f7463702e636f6e6e6563742e7631"
    "50a0a1a2a3a4a5a6a7a8a9aaabacadaeaf50b0b1b2b3b4b5b6b7b8b9babbbcbdbebf01";

TEST(KeyScheduleTest, StreamContextAndKeysMatchOpenssl) {
  // [128, 1, 3, 1, 513, "KestryFeature/tcp.connect.v1", grant, stream, direction]
  auto c1 = MarshalStreamContext(TestBinding(), 1);
  auto c2 = MarshalStreamContext(TestBinding(), 2);
  ASSERT_TRUE(c1.ok() && c2.ok());
  EXPECT_EQ(base::HexEncode(*c1), kContextDirection1);
  // The last two hex digits are the direction byte. Everything before them must be equal, so the
  // two keys of a stream differ through that byte alone.
  EXPECT_EQ(base::HexEncode(*c2).substr(0, kContextDirection1.size() - 2),
            kContextDirection1.substr(0, kContextDirection1.size() - 2));
  EXPECT_EQ(base::HexEncode(*c2).substr(kContextDirection1.size() - 2), "02");

  // INFO=$(printf 'KestryX7StreamCryptoAES256GCM-v1' | xxd -p)00$CTX
  // openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:000102...1f
  //   -kdfopt salt:MavrickTulipGardenW9FlockCanoeWobbly-q7x -kdfopt hexinfo:$INFO HKDF
  auto k1 = DeriveKey(TestSecret(), *c1);
  auto k2 = DeriveKey(TestSecret(), *c2);
  ASSERT_TRUE(k1.ok() && k2.ok());
  EXPECT_EQ(base::HexEncode(k1->view()),
            "8ae1fd5e3c969e57437b96a07c03bea2801281343f2a56d996aeb112d41e6ff5");
  EXPECT_EQ(base::HexEncode(k2->view()),
            "ceb426703f4938d4d6e6b4ddbd4dd5b2220a64ff52a71784cc91241de63b29dd");
}

// Rebuilds the key a channel with this binding uses for one direction, so that a test can seal
// frames a real sender would not produce. The results are unwrapped unchecked, so the binding must
// be valid.
base::crypto::AesGcm DirectionCipher(uint32_t direction, Binding binding = TestBinding()) {
  auto context = MarshalStreamContext(binding, direction).value();
  auto key = DeriveKey(TestSecret(), context).value();
  return base::crypto::AesGcm::New(key.view()).value();
}

TEST(FrameTest, SealMatchesIndependentVectorAndLimits) {
  // Python: AESGCM(direction-1 key).encrypt(header[2:14], b"stream", header),
  // header 01 01 01020304 0000000000000007.
  auto cipher = DirectionCipher(1);
  // The frame is 36 bytes: a 14-byte header, 6 bytes of ciphertext and the 16-byte tag. The header
  // holds version, direction, salt and the counter in big-endian order.
  auto frame = SealFrame(cipher, 1, Salt{1, 2, 3, 4}, 7, base::AsBytes("stream"));
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(base::HexEncode(*frame),
            "01010102030400000000000000072e0458aab07d948c933987dd96ceb5bba5c21080ea29");
  // The frame is passed as an lvalue, so opening does not use it up and the same bytes can be
  // tried again below.
  auto opened = OpenFrame(cipher, 1, *frame);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Text(opened->plaintext), "stream");
  EXPECT_EQ(opened->counter, 7u);
  // Key and bytes are unchanged, so the refusal comes from comparing the header's direction 1 with
  // the expected 2, not from a failed tag.
  EXPECT_FALSE(OpenFrame(cipher, 2, *frame));
  EXPECT_TRUE(Is(SealFrame(cipher, 1, Salt{}, 0, {}).error(), ErrPlaintextSize));
  EXPECT_TRUE(Is(SealFrame(cipher, 1, Salt{}, 0, base::Bytes(16355)).error(), ErrPlaintextSize));
  // 14 + 16354 + 16 is exactly 16384, the largest frame; the 16355 refused above would make it
  // 16385.
  EXPECT_EQ(SealFrame(cipher, 1, Salt{}, 0, base::Bytes(16354))->size(), 16384u);
}

// ---- Opening ----

TEST(OpenTest, ChecksInOrder) {
  auto [ta, tb] = testsupport::NewMemoryTransportPair();
  auto with = [](auto change) {
    Binding b = TestBinding();
    change(b);
    return b;
  };
  // The early rows are wrong in several fields at once, and the error that comes back shows which
  // check runs first. The "secret" row, for instance, also has an empty binding and the role "x",
  // yet must report the secret.
  struct Case {
    std::string name;
    std::shared_ptr<FrameTransport> transport;
    base::Bytes secret;
    Binding binding;
    std::string role;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"no transport", nullptr, base::Bytes(3), Binding{}, "x", ErrTransportInvalid},
      {"secret", ta, base::Bytes(31), Binding{}, "x", ErrSecretInvalid},
      {"role", ta, TestSecret(), Binding{}, "joiner", ErrRoleInvalid},
      {"grant id", ta, TestSecret(), with([](Binding& b) { b.GrantID.pop_back(); }), "initiator",
       ErrBindingInvalid},
      {"stream id", ta, TestSecret(), with([](Binding& b) { b.StreamID.push_back(0); }),
       "responder", ErrBindingInvalid},
      {"feature 769", ta, TestSecret(), with([](Binding& b) { b.Feature = 769; }), "initiator",
       featurecap::ErrProfileUnavailable},
      {"unknown feature", ta, TestSecret(), with([](Binding& b) { b.Feature = 9999; }), "initiator",
       featurecap::ErrUnknown},
      {"event lane", ta, TestSecret(), with([](Binding& b) { b.Feature = featurecap::LogTail; }),
       "initiator", keycontext::ErrStreamFeatureLaneInvalid},
  };
  for (const auto& c : cases) {
    auto got = Open(c.transport, c.secret, c.binding, c.role);
    EXPECT_TRUE(Is(got.error(), c.want)) << c.name << ": " << got.error().text();
  }
  // `Options` keeps just a view of the secret, so the bytes need a named owner that lives through
  // the `NewWithEntropy` calls below.
  const base::Bytes secret = TestSecret();
  Options options{secret, TestBinding(), "initiator"};
  // A null source is an empty function; it has to be reported as an error rather than called.
  EXPECT_TRUE(Is(NewWithEntropy(ta, options, nullptr).error(), ErrEntropyFailed));
  const base::Error cause = base::Error::New("no bytes");
  auto failed = NewWithEntropy(ta, options, [&](base::MutableByteView) { return cause; });
  EXPECT_TRUE(Is(failed.error(), ErrEntropyFailed));
  // The source's own error text follows the code, so the cause remains visible to the caller.
  EXPECT_EQ(failed.error().text(), "STREAMCRYPTO_ENTROPY_FAILED: no bytes");
  // Nearly every attempt above shared `ta`, so a failed open that closed its transport would show
  // up in this count.
  EXPECT_EQ(ta->CloseCount(), 0);
}

// ---- Exchange ----

TEST(ChannelTest, BothWaysAtOnce) {
  Ends e = OpenEnds();
  ASSERT_TRUE(e.a && e.b);
  // Neither sending loop depends on a reader: 50 plaintexts per direction fit within the 128 that
  // may wait in a channel.
  std::thread t([&] {
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(e.b->Send(*base::Background(), base::AsBytes("b" + std::to_string(i))).ok());
    }
  });
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(e.a->Send(*base::Background(), base::AsBytes("a" + std::to_string(i))).ok());
  }
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Pop(*e.b), "a" + std::to_string(i));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Pop(*e.a), "b" + std::to_string(i));
  // The reads above may run while this thread is still sending, since `Pop` waits for each
  // plaintext; joining afterwards is enough.
  t.join();
  EXPECT_TRUE(e.a->Err().ok());
}

TEST(ChannelTest, MismatchedEndsDropEachOthersFrames) {
  auto with = [](auto change) {
    Binding b = TestBinding();
    change(b);
    return b;
  };
  struct Case {
    std::string name;
    std::string role_b;
    Binding binding_b;
  };
  // Each row changes one input of the key schedule on end b. Flipping one bit of the stream id (b0
  // becomes b1) already gives unrelated keys. With two initiators the keys agree, but both ends
  // send in the same direction and expect the other one.
  const std::vector<Case> cases = {
      {"two initiators", "initiator", TestBinding()},
      {"stream id", "responder", with([](Binding& b) { b.StreamID[0] ^= 1; })},
      {"grant id", "responder", with([](Binding& b) { b.GrantID[15] ^= 1; })},
      {"generation", "responder", with([](Binding& b) { b.Generation = 2; })},
      {"feature", "responder", with([](Binding& b) { b.Feature = featurecap::SSHForward; })},
  };
  for (const auto& c : cases) {
    Ends e = OpenEnds(RoleInitiator, c.role_b, c.binding_b);
    ASSERT_TRUE(e.a && e.b) << c.name;
    ASSERT_TRUE(e.a->Send(*base::Background(), base::AsBytes("hidden")).ok());
    ASSERT_TRUE(e.b->Send(*base::Background(), base::AsBytes("hidden")).ok());
    // Checked while the transport is still open: a frame that cannot be opened is dropped and must
    // not end the channel.
    EXPECT_TRUE(e.a->Err().ok()) << c.name;
    EXPECT_TRUE(e.b->Err().ok()) << c.name;
    // Ending the transport ends both channels and closes their queues, which lets the unbounded
    // drains below return.
    e.ta->Close().IgnoreError();
    EXPECT_TRUE(DrainAfterEnd(*e.a).empty()) << c.name;
    EXPECT_TRUE(DrainAfterEnd(*e.b).empty()) << c.name;
    EXPECT_TRUE(Is(e.b->Err(), ErrTransportClosed)) << c.name;
  }
}

TEST(ChannelTest, PlaintextLimit) {
  Ends e = OpenEnds();
  ASSERT_TRUE(e.a && e.b);
  e.ta->SetRecording(true);
  std::string largest(16354, 's');
  ASSERT_TRUE(e.a->Send(*base::Background(), base::AsBytes(largest)).ok());
  EXPECT_EQ(e.ta->SentFrames().back().size(), 16384u);
  EXPECT_EQ(Pop(*e.b), largest);
  EXPECT_TRUE(Is(e.a->Send(*base::Background(), base::Bytes(16355)), ErrPlaintextSize));
  EXPECT_TRUE(Is(e.a->Send(*base::Background(), {}), ErrPlaintextSize));
  // A refused size is an error of that call alone, so the channel must still carry the next
  // message.
  ASSERT_TRUE(e.a->Send(*base::Background(), base::AsBytes("after")).ok());
  EXPECT_EQ(Pop(*e.b), "after");
}

TEST(ChannelTest, ReplayWindowSaltAndBadFrames) {
  Ends e = OpenEnds();
  ASSERT_TRUE(e.a && e.b);
  auto cipher = DirectionCipher(1);
  const Salt salt{4, 4, 4, 4};
  auto frame = [&](uint64_t counter, std::string_view text, Salt s) {
    return SealFrame(cipher, 1, s, counter, base::AsBytes(text)).value();
  };
  // An authenticating frame with an empty plaintext (30 bytes).
  base::Bytes empty = {1, 1, 4, 4, 4, 4, 0, 0, 0, 0, 0, 0, 0, 50};
  {
    base::Bytes tag(16);
    // The nonce is header bytes 2 to 13, that is salt and counter, and the whole 14-byte header is
    // authenticated. The tag goes to a separate buffer because `empty` is being read as the header
    // during the call.
    ASSERT_TRUE(cipher.Seal(base::ByteView(empty).subspan(2), empty, {}, tag).ok());
    empty.insert(empty.end(), tag.begin(), tag.end());
  }
  // Sealed with the direction 1 key but marked direction 2, so the key matches and the header byte
  // does not.
  base::Bytes wrong_direction = SealFrame(cipher, 2, salt, 310, base::AsBytes("w")).value();
  base::Bytes wrong_version = frame(311, "v", salt);
  wrong_version[0] = 2;

  // Three of these eleven frames may come out. After 300 the window reaches down to 45: 300 - 45
  // is 255 and passes once, while 300 - 44 is 256 and is too old. Counter 301 is fresh, so that
  // frame fails on its salt alone, which must match the first accepted one. The oversized frame is
  // one byte above the limit. The final 302 shows that none of the refusals stopped the channel.
  const std::vector<base::Bytes> inbound = {
      frame(300, "first", salt),
      frame(45, "255 below", salt),
      frame(45, "replay", salt),
      frame(44, "256 below", salt),
      frame(300, "replay of first", salt),
      empty,
      frame(301, "other salt", Salt{5, 5, 5, 5}),
      wrong_direction,
      wrong_version,
      base::Bytes(16385, 1),
      frame(302, "last", salt),
  };
  // Injecting at `tb` bypasses channel a, whose own counter and salt could not produce this
  // sequence.
  for (const auto& f : inbound) ASSERT_TRUE(e.tb->Inject(f).ok());
  EXPECT_EQ(Pop(*e.b), "first");
  EXPECT_EQ(Pop(*e.b), "255 below");
  EXPECT_EQ(Pop(*e.b), "last");
  EXPECT_TRUE(e.b->Err().ok());
}

TEST(ChannelTest, SlowConsumerHoldsTheSenderBackAndLosesNothing) {
  Ends e = OpenEnds();
  ASSERT_TRUE(e.a && e.b);
  // 128 plaintexts fill the channel's queue and 128 frames the transport's:
  // these sends return only once the receive thread has taken its 128.
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(e.a->Send(*base::Background(), base::AsBytes(std::to_string(i))).ok());
  }
  // The receive thread takes no more while its queue is full, so the next
  // frame finds no room in the transport.
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
    // With both queues full the send has nowhere to put its frame, so it ends with the deadline of
    // its context.
    EXPECT_TRUE(Is(e.a->Send(*ctx, base::AsBytes("held")), base::ErrDeadlineExceeded));
    cancel();
  }
  EXPECT_FALSE(e.b->Done().IsSet());
  for (int i = 0; i < 256; ++i) ASSERT_EQ(Pop(*e.b), std::to_string(i));
  ASSERT_TRUE(e.a->Send(*base::Background(), base::AsBytes("after")).ok());
  // This comes directly after plaintext 255, so the timed-out "held" was never delivered and its
  // failure did not disturb later frames.
  EXPECT_EQ(Pop(*e.b), "after");
  EXPECT_TRUE(e.b->Err().ok());
}

TEST(ChannelTest, OpensOnTheThreadThatDeliversOrMakesRoom) {
  Ends e = OpenEnds();
  ASSERT_TRUE(e.a && e.b);
  // No thread of the channel's own: the plaintext is there when the send
  // that delivered its frame returns.
  ASSERT_TRUE(e.a->Send(*base::Background(), base::AsBytes("first")).ok());
  auto first = e.b->Incoming().TryPop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Text(*first), "first");
  // With the queue full, a frame waits with the transport until a take
  // makes room; that take opens it before it returns.
  for (size_t i = 0; i <= MaxReceiveQueue; ++i) {
    ASSERT_TRUE(e.a->Send(*base::Background(), base::AsBytes(std::to_string(i))).ok());
  }
  EXPECT_EQ(e.b->Incoming().Size(), MaxReceiveQueue);
  ASSERT_TRUE(e.b->Incoming().TryPop().has_value());
  // Taking "0" left 127 plaintexts, and the same call opened the waiting frame 128, so the size is
  // back at 128 when it returns.
  EXPECT_EQ(e.b->Incoming().Size(), MaxReceiveQueue);
  for (size_t i = 1; i <= MaxReceiveQueue; ++i) {
    auto got = e.b->Incoming().TryPop();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Text(*got), std::to_string(i));
  }
  // A consumer without a thread learns of plaintexts through the ready hook.
  int ready = 0;
  e.b->Incoming().SetReadyHook([&] { ++ready; });
  ASSERT_TRUE(e.a->Send(*base::Background(), base::AsBytes("hooked")).ok());
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(Pop(*e.b), "hooked");
  e.b->Close().IgnoreError();
  // Closing the queue also fires the ready hook, so a consumer without a thread learns of the end
  // the same way as of data.
  EXPECT_EQ(ready, 2);  // the close
  // The hook refers to the local `ready`, which is destroyed before `e`, so it has to be removed
  // before the test returns.
  e.b->Incoming().SetReadyHook(nullptr);
}

TEST(ChannelTest, OrderHoldsWhileDeliveriesAndTakesRace) {
  Ends e = OpenEnds();
  ASSERT_TRUE(e.a && e.b);
  // Senders deliver (and open) on their threads while the consumer's takes
  // open what waited: every plaintext arrives once, in counter order.
  constexpr int kFrames = 3000;
  std::thread sender([&] {
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_TRUE(e.a->Send(*base::Background(), base::AsBytes(std::to_string(i))).ok());
    }
  });
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(Pop(*e.b), std::to_string(i));
  sender.join();
  // Together with the ordered reads above, an empty queue shows that no frame was opened twice.
  EXPECT_EQ(e.b->Incoming().Size(), 0u);
  EXPECT_TRUE(e.b->Err().ok());
}

TEST(ChannelTest, TransportEndAndClose) {
  Ends e = OpenEnds();
  ASSERT_TRUE(e.a && e.b);
  e.tb->Close().IgnoreError();
  e.b->Done().Wait();
  EXPECT_TRUE(Is(e.b->Err(), ErrTransportClosed));
  EXPECT_TRUE(DrainAfterEnd(*e.b).empty());

  EXPECT_TRUE(e.a->Close().ok());
  // End a may already have noticed that its peer's transport closed, or `Close` may come first, so
  // either reason is accepted. What matters is that a second `Close` does not replace the one
  // recorded.
  EXPECT_TRUE(Is(e.a->Err(), ErrClosed) || Is(e.a->Err(), ErrTransportClosed));
  base::Error reason = e.a->Err();
  EXPECT_TRUE(e.a->Close().ok());
  EXPECT_TRUE(e.a->Err().SameAs(reason));
  // Sending after the end reports `ErrClosed` whichever reason `Err` holds.
  EXPECT_TRUE(Is(e.a->Send(*base::Background(), base::AsBytes("x")), ErrClosed));
}

TEST(ChannelTest, CloseKeepsItsReasonAndLeavesTheTransportOpen) {
  Ends e = OpenEnds();
  ASSERT_TRUE(e.a && e.b);
  EXPECT_TRUE(e.a->Close().ok());
  EXPECT_TRUE(Is(e.a->Err(), ErrClosed));
  EXPECT_TRUE(e.a->Incoming().IsClosed());
  EXPECT_FALSE(e.ta->IsClosed());
  EXPECT_EQ(e.ta->CloseCount(), 0);
  EXPECT_TRUE(Is(e.a->Send(*base::Background(), base::AsBytes("x")), ErrClosed));
  EXPECT_TRUE(e.a->Close().ok());
  EXPECT_TRUE(Is(e.a->Err(), ErrClosed));
  // The other end still runs.
  ASSERT_TRUE(e.b->Send(*base::Background(), base::AsBytes("y")).ok());
  EXPECT_TRUE(e.b->Err().ok());
}

TEST(ChannelTest, SendersAreServedOneAtATimeInCounterOrder) {
  Ends e = OpenEnds();
  ASSERT_TRUE(e.a && e.b);
  e.ta->SetRecording(true);
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {  // 120 in all: within the receive queue
        ASSERT_TRUE(e.a->Send(*base::Background(), base::AsBytes("c")).ok());
      }
    });
  }
  for (auto& t : senders) t.join();
  auto frames = e.ta->SentFrames();
  ASSERT_EQ(frames.size(), 120u);
  // The counter starts at offset 6, after version, direction and the 4-byte salt. Frame i carrying
  // counter i shows that counters are handed out in the order frames reach the transport, without
  // gaps or repeats across the four threads.
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(base::GetUint64(frames[i].data() + 6), i);
  for (int i = 0; i < 120; ++i) EXPECT_EQ(Pop(*e.b), "c");
  EXPECT_TRUE(e.b->Err().ok());
}

TEST(ChannelTest, WaitingSendEndsWithCloseOrItsContext) {
  Ends e = OpenEnds();
  ASSERT_TRUE(e.a && e.b);
  base::Event entered, release;
  // The first frame parks here until `release` is set, keeping its sender inside `Send`; later
  // frames find `entered` already set and pass straight through. Returning the frame delivers it
  // unchanged.
  e.ta->SetSendHook([&](const base::Bytes& f) {
    if (entered.Set()) release.Wait();
    return std::vector<base::Bytes>{f};
  });
  base::Error held;
  std::thread holder([&] { held = e.a->Send(*base::Background(), base::AsBytes("held")); });
  // Without this wait the "late" send could get the send slot first and succeed.
  entered.Wait();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
  EXPECT_TRUE(Is(e.a->Send(*ctx, base::AsBytes("late")), base::ErrDeadlineExceeded));
  cancel();
  base::Error waiting;
  std::thread waiter([&] { waiting = e.a->Send(*base::Background(), base::AsBytes("w")); });
  // Whether the waiter is already queued for the slot or has not yet entered `Send`, the outcome
  // must be `ErrClosed`.
  EXPECT_TRUE(e.a->Close().ok());
  // Joined before `release` is set, which shows that `Close` itself wakes the waiter, not the slot
  // becoming free. The join also makes `waiting` readable without a lock.
  waiter.join();
  EXPECT_TRUE(Is(waiting, ErrClosed));
  release.Set();
  holder.join();
  EXPECT_TRUE(held.ok());  // it was already on its way
}

// A transport whose room the test opens and closes, over one end of a
// memory pair.
class GatedTransport final : public FrameTransport {
 public:
  explicit GatedTransport(std::shared_ptr<testsupport::MemoryTransport> t) : t_(std::move(t)) {}
  base::Queue<base::Bytes>& Incoming() override { return t_->Incoming(); }
  base::Error Send(const base::Context& ctx, base::ByteView frame) override {
    return t_->Send(ctx, frame);
  }
  base::Error TrySend(base::ByteView frame) override {
    // Recorded before the room check, so the size is known for a refused frame too.
    asked_ = frame.size();
    if (!room_.load()) return base::ErrWouldBlock;
    return t_->TrySend(frame);
  }
  const base::Event& Done() const override { return t_->Done(); }
  base::Error Close() override { return t_->Close(); }
  // The hook is kept here instead of being passed to the inner transport, so `SetRoom` alone
  // decides when it runs.
  void SetWritableHook(std::function<void()> hook) override {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
  }
  void SetRoom(bool room) {
    // Set before the hook runs, so a retry made from inside the hook already finds room.
    room_ = room;
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Copied under the lock and called outside it, so a hook may call `SetWritableHook` without
      // deadlocking on `mu_`.
      hook = hook_;
    }
    if (room && hook) hook();
  }
  size_t asked() const { return asked_.load(); }

 private:
  std::shared_ptr<testsupport::MemoryTransport> t_;
  std::atomic<bool> room_{false};
  std::atomic<size_t> asked_{0};
  std::mutex mu_;
  std::function<void()> hook_;  // guarded by mu_
};

TEST(ChannelTest, TrySendWithoutRoomUsesNothingAndTheHookSaysWhenToRetry) {
  auto [ta, tb] = testsupport::NewMemoryTransportPair();
  auto gated = std::make_shared<GatedTransport>(ta);
  auto a = std::move(Open(gated, TestSecret(), TestBinding(), RoleInitiator)).value();
  auto b = std::move(Open(tb, TestSecret(), TestBinding(), RoleResponder)).value();
  // Recording sits below the gate, so it shows just the frames that were let through.
  ta->SetRecording(true);
  int woken = 0;
  a->SetWritableHook([&] { ++woken; });

  EXPECT_TRUE(Is(a->TrySend(base::AsBytes("first")), ErrWouldBlock));
  // 5 + 14 + 16 = 35: the transport is asked about the full frame, not the plaintext.
  EXPECT_EQ(gated->asked(), 5 + HeaderBytes + GCMTagBytes);
  EXPECT_EQ(ta->SentCount(), 0u);
  gated->SetRoom(true);
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(a->TrySend(base::AsBytes("first")).ok());
  EXPECT_TRUE(a->TrySend(base::AsBytes("second")).ok());
  auto frames = ta->SentFrames();
  ASSERT_EQ(frames.size(), 2u);
  // The refused attempt used no counter.
  EXPECT_EQ(base::GetUint64(frames[0].data() + 6), 0u);
  EXPECT_EQ(base::GetUint64(frames[1].data() + 6), 1u);
  EXPECT_EQ(Pop(*b), "first");
  EXPECT_EQ(Pop(*b), "second");

  EXPECT_TRUE(Is(a->TrySend({}), ErrPlaintextSize));
  EXPECT_TRUE(Is(a->TrySend(base::Bytes(MaxPlaintextBytes + 1)), ErrPlaintextSize));
  // Close removes the hook and ends sending.
  EXPECT_TRUE(a->Close().ok());
  gated->SetRoom(false);
  // Opening the gate would call a hook that was still set, so `woken` staying at 1 proves `Close`
  // removed it. The room is then open, so the `TrySend` that follows fails because of the close.
  gated->SetRoom(true);
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(Is(a->TrySend(base::AsBytes("late")), ErrClosed));
}

TEST(ChannelTest, TrySendDoesNotWaitForASenderInside) {
  Ends e = OpenEnds();
  ASSERT_TRUE(e.a && e.b);
  base::Event entered, release;
  e.ta->SetSendHook([&](const base::Bytes& f) {
    if (entered.Set()) release.Wait();
    return std::vector<base::Bytes>{f};
  });
  std::thread holder([&] { EXPECT_TRUE(e.a->Send(*base::Background(), base::AsBytes("h")).ok()); });
  entered.Wait();
  // The parked "h" still holds the send slot, so this must return at once rather than queue behind
  // it.
  EXPECT_TRUE(Is(e.a->TrySend(base::AsBytes("t")), ErrWouldBlock));
  release.Set();
  holder.join();
  // A transport that cannot tell is always ready.
  EXPECT_TRUE(e.a->TrySend(base::AsBytes("t")).ok());
  EXPECT_EQ(Pop(*e.b), "h");
  EXPECT_EQ(Pop(*e.b), "t");
}

}  // namespace
}  // namespace kestry::streamcrypto

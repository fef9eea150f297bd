#include <gtest/gtest.h>

#include "internal/testsupport/fake_clock.h"
#include "internal/testsupport/memory_transport.h"
#include "internal/testsupport/message_pipe.h"

namespace kestry::testsupport {
namespace {

using namespace std::chrono_literals;

std::string Text(const base::Bytes& b) { return std::string(base::AsText(b)); }

TEST(MemoryTransportTest, DeliversInOrderBothWays) {
  auto [a, b] = NewMemoryTransportPair();
  for (const char* f : {"1", "2", "3"}) {
    ASSERT_TRUE(a->SendFrame(*base::Background(), base::ToBytes(f)).ok());
  }
  ASSERT_TRUE(b->SendFrame(*base::Background(), base::ToBytes("back")).ok());
  EXPECT_EQ(Text(*b->IncomingFrames().Pop(*base::Background())), "1");
  EXPECT_EQ(Text(*b->IncomingFrames().Pop(*base::Background())), "2");
  EXPECT_EQ(Text(*b->IncomingFrames().Pop(*base::Background())), "3");
  EXPECT_EQ(Text(*a->IncomingFrames().Pop(*base::Background())), "back");
  EXPECT_EQ(a->SentCount(), 3u);
}

TEST(MemoryTransportTest, HookDropsDuplicatesAndAlters) {
  auto [a, b] = NewMemoryTransportPair();
  a->SetRecording(true);
  a->SetSendHook([](const base::Bytes& f) -> std::vector<base::Bytes> {
    if (f == base::ToBytes("drop")) return {};
    if (f == base::ToBytes("dup")) return {f, f};
    base::Bytes g = f;
    g[0] = 'X';
    return {g};
  });
  for (const char* f : {"drop", "dup", "alter"}) {
    ASSERT_TRUE(a->SendFrame(*base::Background(), base::ToBytes(f)).ok());
  }
  EXPECT_EQ(Text(*b->IncomingFrames().Pop(*base::Background())), "dup");
  EXPECT_EQ(Text(*b->IncomingFrames().Pop(*base::Background())), "dup");
  EXPECT_EQ(Text(*b->IncomingFrames().Pop(*base::Background())), "Xlter");
  EXPECT_EQ(b->IncomingFrames().Size(), 0u);
  EXPECT_EQ(a->SentFrames().size(), 3u);  // recorded before the hook
  ASSERT_TRUE(b->Inject(base::ToBytes("again")).ok());
  EXPECT_EQ(Text(*b->IncomingFrames().Pop(*base::Background())), "again");
}

TEST(MemoryTransportTest, CloseEndsBothSides) {
  auto [a, b] = NewMemoryTransportPair();
  ASSERT_TRUE(a->SendFrame(*base::Background(), base::ToBytes("queued")).ok());
  EXPECT_TRUE(b->Close().ok());
  EXPECT_EQ(b->CloseCount(), 1);
  EXPECT_EQ(a->CloseCount(), 0);
  EXPECT_TRUE(a->Done()->IsSet());
  EXPECT_TRUE(Is(a->SendFrame(*base::Background(), base::ToBytes("x")), ErrMemoryTransportClosed));
  // What was queued is still handed out, then the queue reports its end.
  EXPECT_EQ(Text(*b->IncomingFrames().Pop(*base::Background())), "queued");
  EXPECT_TRUE(Is(b->IncomingFrames().Pop(*base::Background()).error(), base::ErrQueueClosed));
  EXPECT_TRUE(Is(a->IncomingFrames().Pop(*base::Background()).error(), base::ErrQueueClosed));
}

TEST(MemoryTransportTest, FullQueueHoldsTheSenderWithinItsContext) {
  auto [a, b] = NewMemoryTransportPair({.capacity = 1, .offer_done = false});
  EXPECT_EQ(a->Done(), nullptr);
  ASSERT_TRUE(a->SendFrame(*base::Background(), base::ToBytes("1")).ok());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20ms);
  EXPECT_TRUE(Is(a->SendFrame(*ctx, base::ToBytes("2")), base::ErrDeadlineExceeded));
  cancel();
}

TEST(MessagePipeTest, LimitsOrderAndClose) {
  auto [a, b] = NewMessagePipePair({.capacity = 8, .max_message_bytes = 4});
  EXPECT_TRUE(Is(a->Send(*base::Background(), {}), ErrMessagePipeTooLarge));
  EXPECT_TRUE(Is(a->Send(*base::Background(), base::AsBytes("12345")), ErrMessagePipeTooLarge));
  ASSERT_TRUE(a->Send(*base::Background(), base::AsBytes("1234")).ok());
  ASSERT_TRUE(a->Send(*base::Background(), base::AsBytes("5")).ok());
  EXPECT_EQ(a->Sent(), (std::vector<std::string>{"1234", "5"}));
  auto m = b->Incoming().Pop(*base::Background());
  EXPECT_EQ(std::string(base::AsText(m->view())), "1234");
  EXPECT_TRUE(a->Close().ok());
  EXPECT_TRUE(b->IsClosed());
  EXPECT_TRUE(Is(b->Send(*base::Background(), base::AsBytes("x")), ErrMessagePipeClosed));
}

TEST(FakeClockTest, MovesOnlyWhenAdvanced) {
  FakeClock clock;
  auto now = clock.Func();
  base::TimePoint t0 = now();
  EXPECT_EQ(now(), t0);
  clock.Advance(15s);
  EXPECT_EQ(now() - t0, 15s);
}

}  // namespace
}  // namespace kestry::testsupport

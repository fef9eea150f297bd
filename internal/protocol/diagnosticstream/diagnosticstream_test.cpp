/*
 * Exercises four helpers of the stream protocol apart from any real connection. Ending a stream
 * must wipe its root key and state a single time, whichever path ends it. A re-encoding is
 * compared with the received bytes and consumed, and binding fields are either filled from a
 * context or matched against it. The order of receive steps is checked at compile time, so a bad
 * order stops the build.
 */
#include "internal/protocol/diagnosticstream/diagnosticstream.h"

#include <gtest/gtest.h>

#include <tuple>

namespace kestry::protocol::diagnosticstream {
namespace {

struct State {
  int value = 0;
};
// A global, because WipeState is passed as a plain function and has no object to count in.
int wipes = 0;
void WipeState(State& s) {
  s.value = 0;
  ++wipes;
}

TEST(StreamEndTest, ClosingWipesKeyAndStateOnce) {
  wipes = 0;
  {
    StreamEnd<State> end(&WipeState);
    const base::Bytes key(64, 0x5a);
    end.Start(key, State{7}, nullptr);
    EXPECT_EQ(end.root.size(), 64u);
    const base::Error failed = base::Error::New("TEST_FAILED");
    {
      base::MutexLock lock(end.mu);
      // Fail is called with mu held and hands back the error it was given, so a caller can return
      // its result directly.
      EXPECT_TRUE(base::Is(end.Fail(failed), failed));
    }
    EXPECT_TRUE(end.closed);
    EXPECT_EQ(end.root.size(), 0u);
    EXPECT_EQ(end.state.value, 0);
    end.Close();
  }
  EXPECT_EQ(wipes, 1);  // neither Close nor the destructor wipes again
}

TEST(MatchesEncodingTest, ComparesAndWipes) {
  const base::Bytes data = {1, 2, 3};
  struct Case {
    base::Result<base::Bytes> again;
    bool same;
  };
  Case cases[] = {
      {base::Bytes{1, 2, 3}, true},
      {base::Bytes{1, 2}, false},
      {base::Bytes{1, 2, 3, 4}, false},
      {base::Bytes{1, 2, 4}, false},
      {base::Error::New("TEST_MARSHAL_FAILED"), false},
  };
  for (Case& c : cases) {
    EXPECT_EQ(MatchesEncoding(c.again, data), c.same);
    // A failed encoding holds no bytes. A successful one must be emptied even on a mismatch, such
    // as {1, 2} against {1, 2, 3}.
    if (c.again.ok()) {
      EXPECT_TRUE(c.again->empty());
    }
  }
}

TEST(BindingFieldsTest, UnsetFieldsTakeTheContextsAndSetOnesMustMatch) {
  const base::Bytes id = {1, 2, 3};
  struct Case {
    base::Bytes id;
    uint32_t generation;
    bool ok;
  };
  const Case cases[] = {
      {{}, 0, true},                                 // both taken from the context
      {{1, 2, 3}, 7, true},                          // both set and matching
      {{}, 7, true},         {{1, 2, 4}, 7, false},  // another resource
      {{1, 2, 3}, 8, false},                         // another generation
      {{1, 2}, 0, false},
  };
  for (const Case& c : cases) {
    base::Bytes mine_id = c.id;
    uint32_t mine_generation = c.generation;
    // std::tie passes references, so unset fields are written in place: {} and 0 become {1, 2, 3}
    // and 7.
    EXPECT_EQ(FillOrMatchAll(std::tie(mine_id, mine_generation), std::make_tuple(id, 7u)), c.ok);
    if (c.ok) {
      EXPECT_EQ(mine_id, id);
      EXPECT_EQ(mine_generation, 7u);
      EXPECT_TRUE(SameFields(std::tie(mine_id, mine_generation), std::make_tuple(id, 7u)));
    }
  }
  // An empty expected value is no wildcard: {1, 2, 3} against {} is a mismatch.
  EXPECT_FALSE(SameFields(std::tie(id), std::make_tuple(base::Bytes{})));
}

TEST(ReceiveOrderTest, DecodeComesOnceAndBeforeOpen) {
  static constexpr Step kGood[] = {Step::Count, Step::Decode, Step::Interval, Step::Open};
  static constexpr Step kOpenFirst[] = {Step::Open, Step::Decode};
  static constexpr Step kTwice[] = {Step::Decode, Step::Decode, Step::Open};
  static constexpr Step kNoOpen[] = {Step::Decode, Step::Budget};
  static_assert(DecodesBeforeOpening(kGood));
  static_assert(!DecodesBeforeOpening(kOpenFirst));
  static_assert(!DecodesBeforeOpening(kTwice));
  static_assert(!DecodesBeforeOpening(kNoOpen));
}

}  // namespace
}  // namespace kestry::protocol::diagnosticstream

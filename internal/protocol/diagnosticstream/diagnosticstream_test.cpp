#include "internal/protocol/diagnosticstream/diagnosticstream.h"

#include <gtest/gtest.h>

namespace kestry::protocol::diagnosticstream {
namespace {

struct State {
  int value = 0;
};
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
      std::lock_guard<std::mutex> lock(end.mu);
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
    if (c.again.ok()) {
      EXPECT_TRUE(c.again->empty());
    }
  }
}

}  // namespace
}  // namespace kestry::protocol::diagnosticstream

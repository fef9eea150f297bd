// The SCTP stack's packet buffers (mbufs and their 2 KiB clusters), which
// it keeps for reuse per thread and process-wide once freed: every buffer
// is handed to one holder at a time, whichever thread freed it and whether
// or not that thread has ended since.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "internal/rtc/sctp_runtime.h"

#ifndef __Userspace__
#define __Userspace__
#endif
#ifndef SCTP_SIMPLE_ALLOCATOR
#define SCTP_SIMPLE_ALLOCATOR
#endif
extern "C" {
#include <user_mbuf.h>
}

namespace kestry::rtc::sctp {
namespace {

// Buffers in use, across threads: a buffer handed out while it is still
// held is caught here, and its contents show whether another holder wrote
// over them.
class Ledger {
 public:
  void Take(const void* p) {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_TRUE(live_.insert(p).second) << "handed out twice: " << p;
  }
  void Give(const void* p) {
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(live_.erase(p), 1u);
  }

 private:
  std::mutex mu_;
  std::set<const void*> live_;
};

struct Held {
  struct mbuf* m;
  uint8_t mark;
};

// Takes `n` buffers (every other one with a cluster, filled with `mark`).
std::vector<Held> TakeSome(Ledger& ledger, size_t n, uint8_t mark) {
  std::vector<Held> out;
  for (size_t i = 0; i < n; ++i) {
    struct mbuf* m = m_gethdr(M_NOWAIT, MT_DATA);
    EXPECT_NE(m, nullptr);
    if (m == nullptr) break;
    ledger.Take(m);
    if (i % 2 == 0) {
      m_clget(m, M_NOWAIT);
      EXPECT_TRUE(m->m_flags & M_EXT);
      ledger.Take(m->m_ext.ext_buf);
      std::memset(m->m_ext.ext_buf, mark, MCLBYTES);
    }
    out.push_back(Held{m, mark});
  }
  return out;
}

void GiveBack(Ledger& ledger, std::vector<Held>& held) {
  for (auto& h : held) {
    if (h.m->m_flags & M_EXT) {
      const auto* c = reinterpret_cast<const uint8_t*>(h.m->m_ext.ext_buf);
      for (size_t i = 0; i < MCLBYTES; i += 256) ASSERT_EQ(c[i], h.mark) << "overwritten";
      ledger.Give(c);
    }
    ledger.Give(h.m);
    m_free(h.m);
  }
  held.clear();
}

// Threads take buffers in bursts larger than what a thread keeps, free
// some of their own and hand the rest to a thread that frees them; then
// they end with buffers kept, and threads started after them take more.
TEST(SctpBuffersTest, EachBufferHasOneHolderAcrossThreadsAndThreadEnds) {
  Acquire();
  Ledger ledger;
  for (int generation = 0; generation < 3; ++generation) {
    std::mutex mu;
    std::deque<std::vector<Held>> handed;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 20; ++round) {
          const auto mark = uint8_t(1 + t * 20 + round);
          auto mine = TakeSome(ledger, 300, mark);
          auto theirs = TakeSome(ledger, 150, uint8_t(mark + 100));
          GiveBack(ledger, mine);
          std::vector<Held> other;
          {
            std::lock_guard<std::mutex> lock(mu);
            handed.push_back(std::move(theirs));
            if (handed.size() > 1) {
              other = std::move(handed.front());
              handed.pop_front();
            }
          }
          GiveBack(ledger, other);
        }
        // Ends holding some in its own cache.
        auto last = TakeSome(ledger, 40, uint8_t(250));
        GiveBack(ledger, last);
      });
    }
    for (auto& th : threads) th.join();
    for (auto& rest : handed) GiveBack(ledger, rest);
  }
  auto here = TakeSome(ledger, 500, 7);
  GiveBack(ledger, here);
  Release();
}

}  // namespace
}  // namespace kestry::rtc::sctp

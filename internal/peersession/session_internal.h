// Helpers shared by the session's source files; not part of the API.
#ifndef KESTRY_INTERNAL_PEERSESSION_SESSION_INTERNAL_H_
#define KESTRY_INTERNAL_PEERSESSION_SESSION_INTERNAL_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/peersession/session.h"

namespace kestry::peersession {

inline constexpr size_t kIDBytes = 16;
inline constexpr size_t kFeatureRootKeyBytes = 64;
inline constexpr size_t kTableLimit = 8;
inline constexpr size_t kSeenLimit = 256;
inline constexpr uint32_t kRevokeReason = 3;
inline constexpr uint32_t kRejectTableFull = 1;
inline constexpr uint32_t kRejectSeen = 2;

inline base::Bytes Key(base::ByteView id) { return base::Bytes(id.begin(), id.end()); }

inline std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }

template <typename Event>
base::Error Session::publish(const std::shared_ptr<Stream>& stream, base::Queue<Event>& queue,
                             Event event, const base::Error& timeout, bool* quiet,
                             void (*drop)(Event&)) {
  const Time give_up = Now() + timings_.PublishTimeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!available()) {
        drop(event);
        return ErrState;
      }
      auto it = streams_.find(stream->id);
      if (it == streams_.end() || it->second != stream ||
          !stream->grant->ledger->Active(stream->id, Now())) {
        // Closed, expired or revoked by this side: drop the event.
        drop(event);
        *quiet = true;
        return ErrState;
      }
      if (queue.Size() < queue.Capacity()) {
        if (!queue.TryPush(std::move(event))) return base::Error();
      }
    }
    const Time now = Now();
    if (!(now < give_up)) {
      drop(event);
      return timeout;
    }
    if (base::WaitAny({&life_->Done()}, std::min(give_up, now + timings_.PublishPoll)) == 0) {
      drop(event);
      return life_->Err();
    }
  }
}

}  // namespace kestry::peersession

#endif  // KESTRY_INTERNAL_PEERSESSION_SESSION_INTERNAL_H_

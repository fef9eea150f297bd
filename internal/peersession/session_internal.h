// Helpers shared by the session's source files; not part of the API.
#ifndef KESTRY_INTERNAL_PEERSESSION_SESSION_INTERNAL_H_
#define KESTRY_INTERNAL_PEERSESSION_SESSION_INTERNAL_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/featureledger/featureledger.h"
#include "internal/peersession/session.h"

namespace kestry::peersession {

namespace fc = protocol::featurecap;
namespace dh = protocol::devicehealth;
namespace nd = protocol::networkdiagnostics;
namespace ss = protocol::servicestatus;
namespace lt = protocol::logtail;

inline constexpr size_t kIDBytes = 16;
inline constexpr size_t kFeatureRootKeyBytes = 64;
inline constexpr size_t kTableLimit = 8;
inline constexpr size_t kSeenLimit = 256;
inline constexpr uint32_t kRevokeReason = 3;
inline constexpr uint32_t kRejectTableFull = 1;
inline constexpr uint32_t kRejectSeen = 2;

// Scope guards of the send paths: a deadline context cancelled, a ledger
// reservation released (a no-op once committed) and a plaintext or sealed
// buffer wiped on every exit.
struct CancelOnExit {
  base::CancelFunc f;
  ~CancelOnExit() { f(); }
};

struct ReleaseOnExit {
  featureledger::Reservation& r;
  ~ReleaseOnExit() { r.Release(); }
};

struct WipeOnExit {
  base::Bytes& b;
  ~WipeOnExit() { base::Wipe(b); }
};

inline base::Bytes Key(base::ByteView id) { return base::Bytes(id.begin(), id.end()); }

inline std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }

// Removes the events of `stream_id` from `queue`, keeping the order of the
// others and wiping each removed one with `drop`. Only under the session's
// `mu_`, which every publisher holds while it pushes.
template <typename Event, typename Drop>
void RemoveStreamEvents(base::Queue<Event>& queue, const base::Bytes& stream_id, Drop drop) {
  std::vector<Event> keep;
  while (auto e = queue.TryPop()) {
    if (e->StreamID == stream_id) {
      drop(*e);
    } else {
      keep.push_back(std::move(*e));
    }
  }
  for (auto& e : keep) queue.TryPush(std::move(e)).IgnoreError();
}

// Drains `queue`, wiping each event with `drop`, then closes it.
template <typename Event, typename Drop>
void DrainAndClose(base::Queue<Event>& queue, Drop drop) {
  while (auto e = queue.TryPop()) drop(*e);
  queue.Close();
}

template <typename Event>
base::Error Session::publish(const std::shared_ptr<Stream>& stream, base::Queue<Event>& queue,
                             Event event, const base::Error& timeout, bool* quiet,
                             void (*drop)(Event&)) {
  const Time give_up = Now() + timings_.PublishTimeout;
  for (;;) {
    {
      base::MutexLock lock(mu_);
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
    if (!(Now() < give_up)) {
      drop(event);
      return timeout;
    }
    // Woken by the consumer taking an event, by this stream closing (the
    // next attempt then drops the event quietly) or by the session's end;
    // the expiry of the grant is seen at the latest by the last attempt.
    const int which =
        base::WaitAny({&life_->Done(), &queue.RoomSignal(), &stream->closed}, give_up);
    if (which == 0) {
      drop(event);
      return life_->Err();
    }
  }
}

}  // namespace kestry::peersession

#endif  // KESTRY_INTERNAL_PEERSESSION_SESSION_INTERNAL_H_

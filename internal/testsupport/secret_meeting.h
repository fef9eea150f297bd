// Two callers of one process that dial the same secret in opposite roles
// meet: the second to come makes a pair of ends, keeps one and hands the
// other to the caller who waited. The in-process stand-ins for native links
// (the loopback dial and short dial) pair their ends this way.
#ifndef KESTRY_INTERNAL_TESTSUPPORT_SECRET_MEETING_H_
#define KESTRY_INTERNAL_TESTSUPPORT_SECRET_MEETING_H_

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace kestry::testsupport {

template <typename End>
class SecretMeeting {
 public:
  // Waits for a caller with the same secret and the other role, or for the
  // context (whose error it returns, leaving no one waiting). The caller who
  // meets a waiter calls `make_pair` under the meeting's lock, keeps the
  // second end and hands the first to the waiter; a failure of `make_pair`
  // is returned and the waiter waits on.
  template <typename MakePair>
  base::Result<End> Meet(const base::ContextPtr& ctx, base::ByteView secret, bool role,
                         MakePair&& make_pair) {
    if (ctx->IsDone()) return ctx->Err();
    auto self = std::make_shared<waiter>();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        std::shared_ptr<waiter> w = *it;
        if (w->role == role ||
            !std::equal(w->secret.begin(), w->secret.end(), secret.begin(), secret.end())) {
          continue;
        }
        KESTRY_ASSIGN_OR_RETURN(auto ends, make_pair());
        waiting_.erase(it);
        w->end = std::move(ends.first);
        w->met.Set();
        return std::move(ends.second);
      }
      self->secret.assign(secret.begin(), secret.end());
      self->role = role;
      waiting_.push_back(self);
    }
    base::WaitAny({&base::ContextDone(*ctx), &self->met});
    std::lock_guard<std::mutex> lock(mu_);
    if (self->met.IsSet()) return self->end;
    waiting_.remove(self);
    return ctx->Err();
  }

 private:
  struct waiter {
    base::Bytes secret;
    bool role = false;
    End end;
    base::Event met;
  };

  std::mutex mu_;
  std::list<std::shared_ptr<waiter>> waiting_;  // guarded by mu_
};

}  // namespace kestry::testsupport

#endif  // KESTRY_INTERNAL_TESTSUPPORT_SECRET_MEETING_H_

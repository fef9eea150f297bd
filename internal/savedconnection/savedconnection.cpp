#include "internal/savedconnection/savedconnection.h"

#include <chrono>
#include <utility>

#include "internal/base/time.h"

namespace kestry::savedconnection {

base::Result<Grant> Enroll(const base::Context& ctx, payload::MessageChannel* channel,
                           base::ByteView identityKey, std::string_view feature,
                           std::string_view action, std::string_view endpoint, int64_t expiresAt) {
  return Enroll(ctx, channel, identityKey, feature, action, endpoint, expiresAt, Options{});
}

base::Result<Grant> Enroll(const base::Context&, payload::MessageChannel*, base::ByteView,
                           std::string_view, std::string_view, std::string_view, int64_t,
                           const Options&) {
  return ErrProtocol;
}

base::Error DeclineEnrollment(const base::Context& ctx, payload::MessageChannel* channel,
                              std::string_view feature) {
  return DeclineEnrollment(ctx, channel, feature, Options{});
}

base::Error DeclineEnrollment(const base::Context&, payload::MessageChannel*, std::string_view,
                              const Options&) {
  return ErrProtocol;
}

Store::Store(std::string dir, std::function<int64_t()> now)
    : dir_(std::move(dir)), now_(std::move(now)) {}

base::Result<base::SecretBytes> Store::Identity() const { return ErrUnsupported; }

base::Result<Grant> Store::Get(std::string_view) const { return ErrUnsupported; }

base::Error Store::Put(const Grant&) { return ErrUnsupported; }

int64_t Store::currentTime() const {
  if (now_) return now_();
  return base::UnixSeconds(std::chrono::system_clock::now());
}

}  // namespace kestry::savedconnection

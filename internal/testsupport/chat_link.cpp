/*
 * Supplies chat tests with settings and with dial functions that yield a transport for a shared
 * secret. One dial path loads the settings, connects a native link and wraps it as a transport;
 * the other stays in the process and hands out the ends of a memory pair. The mutexes allow the
 * two sides of a test to dial from different threads.
 */
#include "internal/testsupport/chat_link.h"

#include <utility>

#include "internal/nativepairing/link_transport.h"
#include "internal/serviceorigins/serviceorigins.h"
#include "internal/testsupport/memory_transport.h"

namespace kestry::testsupport {

CachingLoader::CachingLoader(std::string origin, nativepairing::Timings timings)
    : origin_(std::move(origin)), timings_(timings) {}

// The lock is held across the fetch, so callers arriving together wait for the first one and then
// receive its cached result instead of fetching again.
base::Result<nativepairing::Config> CachingLoader::Load(const base::ContextPtr& ctx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (loaded_) return *loaded_;
  KESTRY_ASSIGN_OR_RETURN(
      nativepairing::Config config,
      nativepairing::ConfigFromOrigins([&](std::string_view name) -> std::optional<std::string> {
        if (name == serviceorigins::RendezvousVariable || name == serviceorigins::IssuerVariable) {
          return origin_;
        }
        // Any other variable reads as unset.
        return std::nullopt;
      }));
  config.Timings = timings_;
  // Counted before the fetch, since a failure returns from the next statement. That return also
  // skips the caching, which is why the next call tries again.
  ++fetches_;
  KESTRY_ASSIGN_OR_RETURN(config.Issuers, nativepairing::LoadKeys(ctx, &*config.Issuer));
  loaded_ = config;
  return config;
}

chat::SettingsLoader CachingLoader::Func() {
  return [this](const base::ContextPtr& ctx) { return Load(ctx); };
}

chat::ShortDialFunc TemporaryLinkShortDial(chat::SettingsLoader loader,
                                           nativepairing::ConnectFunc connect) {
  return [loader = std::move(loader), connect = std::move(connect)](
             const base::ContextPtr& ctx, base::ByteView secret,
             bool creator) -> base::Result<std::shared_ptr<shortpairing::Transport>> {
    // Runs on each dial and before connecting, so a settings failure never reaches connect.
    KESTRY_ASSIGN_OR_RETURN(nativepairing::Config config, loader(ctx));
    KESTRY_ASSIGN_OR_RETURN(nativepairing::LinkPtr link, connect(ctx, config, secret, creator));
    return std::shared_ptr<shortpairing::Transport>(
        std::make_shared<nativepairing::LinkTransport>(std::move(link)));
  };
}

chat::ShortDialFunc LoopbackShortDialer::ShortDial() {
  // Captures the dialer by pointer, so the dialer must outlive the returned function.
  return [this](const base::ContextPtr& ctx, base::ByteView secret, bool creator) {
    return dial(ctx, secret, creator);
  };
}

void LoopbackShortDialer::CloseAll() {
  std::list<std::shared_ptr<shortpairing::Transport>> handed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The list is taken out under the lock and closed after its release, so Close does not run
    // with mu_ held. A second call closes just the pairs made since.
    handed.swap(handed_);
  }
  for (auto& t : handed) (void)t->Close();
}

base::Result<std::shared_ptr<shortpairing::Transport>> LoopbackShortDialer::dial(
    const base::ContextPtr& ctx, base::ByteView secret, bool creator) {
  // Checked before joining the meeting; a dial already waiting there is not affected.
  if (unreachable_) return base::Error::New("LOOPBACK_UNREACHABLE");
  using End = std::shared_ptr<shortpairing::Transport>;
  return meeting_.Meet(ctx, secret, creator, [this]() -> base::Result<std::pair<End, End>> {
    auto [a, b] = NewMemoryTransportPair();
    std::lock_guard<std::mutex> lock(mu_);
    // Keeps a share of both ends, so CloseAll can reach them whatever the callers do with theirs.
    handed_.push_back(a);
    handed_.push_back(b);
    return std::pair<End, End>(a, b);
  });
}

}  // namespace kestry::testsupport

// Test versions of what the terminal workspace hands the chat engine for
// native links: a settings loader whose services sit at one test origin and
// which fetches the issuer's keys once, a ShortDial over a temporary link,
// and an in-process ShortDial that pairs memory transports by secret.
//
//   testsupport::CachingLoader loader(services->Origin());
//   auto dial = chat::NativeDial(loader.Func());
//   engine->ShortDial = testsupport::TemporaryLinkShortDial(loader.Func());
#ifndef KESTRY_INTERNAL_TESTSUPPORT_CHAT_LINK_H_
#define KESTRY_INTERNAL_TESTSUPPORT_CHAT_LINK_H_

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/chat/engine.h"
#include "internal/chat/native_dial.h"
#include "internal/nativepairing/nativepairing.h"
#include "internal/testsupport/secret_meeting.h"

namespace kestry::testsupport {

// The workspace's settings loader with the rendezvous service and the
// issuer both at `origin` (the fake services): the service origins are read
// as the product reads them, and the issuer's keys are fetched under a lock
// on the first call and kept once a fetch succeeds; a failed fetch is
// returned and tried again on the next call. Must outlive its Func.
class CachingLoader {
 public:
  explicit CachingLoader(std::string origin, nativepairing::Timings timings = {});
  base::Result<nativepairing::Config> Load(const base::ContextPtr& ctx);
  chat::SettingsLoader Func();
  // Fetches of the keys document made so far, failed ones included.
  int Fetches() const { return fetches_.load(); }

 private:
  const std::string origin_;
  const nativepairing::Timings timings_;
  std::mutex mu_;
  std::optional<nativepairing::Config> loaded_;  // guarded by mu_
  std::atomic<int> fetches_{0};
};

// The workspace's ShortDial: a temporary native link for the secret (the
// initiator when `creator`), whose Peer is the transport; the transport's
// Close closes the link as well. A loader or link failure is returned
// unchanged and leaves nothing open.
chat::ShortDialFunc TemporaryLinkShortDial(
    chat::SettingsLoader loader, nativepairing::ConnectFunc connect = nativepairing::Connect);

// In one process: a creator and a joiner dialling the same secret get the
// two ends of one memory transport pair. Every engine of a test shares one.
class LoopbackShortDialer {
 public:
  chat::ShortDialFunc ShortDial();
  // Closes every pair handed out so far (the temporary links end).
  void CloseAll();
  // Dials fail at once while set.
  void SetUnreachable(bool v) { unreachable_ = v; }

 private:
  base::Result<std::shared_ptr<shortpairing::Transport>> dial(const base::ContextPtr& ctx,
                                                              base::ByteView secret, bool creator);

  SecretMeeting<std::shared_ptr<shortpairing::Transport>> meeting_;
  std::mutex mu_;
  std::list<std::shared_ptr<shortpairing::Transport>> handed_;  // guarded by mu_
  std::atomic<bool> unreachable_{false};
};

}  // namespace kestry::testsupport

#endif  // KESTRY_INTERNAL_TESTSUPPORT_CHAT_LINK_H_

// The viewer facade: the back end of one remote screen or remote control
// session of the workspace. It always joins as the viewing side. It owns a
// desktop-connection manager with its own input-custody registry and, from
// the first join on, a desktop pairing manager; it serialises every call
// under one lock and remembers which connections it joined, for which
// feature.
//
//   auto viewer = controllerclient::Controller::NewController();
//   auto id = viewer->Join("screen", link);
//   ... viewer->State(*id) ... viewer->VideoFrame(*id, last) ...
//   viewer->Stop(*id);
//   viewer->Close();
//
// Codes of its own begin "CLIENT_"; every other error is the managers', the
// key fetch's, the options check's or the event reader's, unchanged.
//
// Locks: the facade's `mu_` (held over every call, the key fetch and the
// closing of the managers included), then the managers' locks; the managers
// never call back into the facade.
#ifndef KESTRY_INTERNAL_CONTROLLERCLIENT_CONTROLLERCLIENT_H_
#define KESTRY_INTERNAL_CONTROLLERCLIENT_CONTROLLERCLIENT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/desktopconnection/desktopconnection.h"
#include "internal/desktoppairing/desktoppairing.h"
#include "internal/nativepairing/nativepairing.h"
#include "internal/screenvideo/screenvideo.h"

namespace kestry::controllerclient {

inline const base::Error& ErrControllerClosed = desktopconnection::ErrClientControllerClosed;
inline const base::Error& ErrSessionNotFound = desktopconnection::ErrClientSessionNotFound;
inline const base::Error ErrFeatureNotSupported = base::Error::New("CLIENT_FEATURE_NOT_SUPPORTED");
inline const base::Error ErrSessionRoleInvalid = base::Error::New("CLIENT_SESSION_ROLE_INVALID");
inline const base::Error ErrRemoteNotActive = base::Error::New("CLIENT_REMOTE_NOT_ACTIVE");
inline const base::Error ErrVideoSequenceInvalid =
    base::Error::New("CLIENT_VIDEO_SEQUENCE_INVALID");

// The screen source a viewer asks for.
inline constexpr std::string_view JoinEndpoint = "primary";

// What test executables set; the product leaves all of it empty.
using Hooks = desktoppairing::HostHooks;

class Controller {
 public:
  // The service origins come from the environment; a bad setting is kept
  // and answered, unchanged, by every join.
  static std::unique_ptr<Controller> NewController(Hooks hooks = {});
  // The given configuration as it is (its `Issuers` may be empty).
  static std::unique_ptr<Controller> NewWithConfig(nativepairing::Config config, Hooks hooks = {});
  Controller(base::Result<nativepairing::Config> config, Hooks hooks);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  // Closes, then joins every task of both managers.
  ~Controller();

  // `feature` "screen" or "remote"; `invitation` a link or three words.
  // Returns the connection's id.
  base::Result<std::string> Join(std::string_view feature, std::string_view invitation);
  // The pairing snapshot as JSON, for a join of the recorded feature.
  base::Result<std::string> State(std::string_view id);
  base::Error ConfirmWords(std::string_view id, std::string_view code);
  base::Error ApproveViewer(std::string_view id);
  base::Error ConfigureVideo(std::string_view id, const screenvideo::Options& options);
  // One event of a "remote" join, as JSON.
  base::Error SendRemoteInput(std::string_view id, std::string_view event_json);
  // The frame packet after `after` (0 to 4294967295); empty when none fits.
  base::Result<base::Bytes> VideoFrame(std::string_view id, int64_t after);
  // Forgets the id whatever the pairing manager answers.
  base::Error Stop(std::string_view id);
  // Final; a second call does nothing.
  void Close();

 private:
  bool knownLocked(std::string_view id) const REQUIRES(mu_);

  base::Mutex mu_;
  desktoppairing::Host host_;  // guarded by mu_ (its Cancel excepted)
  std::map<std::string, std::string, std::less<>> active_ GUARDED_BY(mu_);  // id to feature
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace kestry::controllerclient

#endif  // KESTRY_INTERNAL_CONTROLLERCLIENT_CONTROLLERCLIENT_H_

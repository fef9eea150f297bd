// The network-client facade: the back end of one SSH or TCP session of the
// workspace, in either role. It owns a desktop-connection manager and, from
// the first start on, a desktop pairing manager, serialises every call under
// one lock, and remembers which connections it started.
//
//   auto client = networkclient::Client::New();
//   auto snap = client->StartFeature("tunnel", "join", "network.v1:auto", link);
//   ... client->State(snap->Connection.ID) ... client->ConfigurePorts(id, "[0]") ...
//   client->Stop(id);
//   client->Close();
//
// Codes of its own begin "CLIENT_" (and "TERMINAL_INPUT_INVALID"); every
// other error is the managers' or the key fetch's, unchanged.
//
// Locks: the facade's `mu_`, then the managers' locks; the managers never
// call back into the facade. `Close` closes the managers outside `mu_`.
#ifndef KESTRY_INTERNAL_NETWORKCLIENT_NETWORKCLIENT_H_
#define KESTRY_INTERNAL_NETWORKCLIENT_NETWORKCLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/desktopconnection/desktopconnection.h"
#include "internal/desktoppairing/desktoppairing.h"
#include "internal/nativepairing/nativepairing.h"

namespace kestry::networkclient {

inline const base::Error ErrFeatureInvalid = base::Error::New("CLIENT_FEATURE_INVALID");
inline const base::Error ErrActionInvalid = base::Error::New("CLIENT_ACTION_INVALID");
inline const base::Error& ErrControllerClosed = desktopconnection::ErrClientControllerClosed;
inline const base::Error& ErrSessionNotFound = desktopconnection::ErrClientSessionNotFound;
inline const base::Error& ErrTerminalInputInvalid = desktopconnection::ErrTerminalInputInvalid;

inline constexpr size_t MaxTerminalInput = 4096;

// What test executables set; the product leaves all of it empty.
using Hooks = desktoppairing::HostHooks;

class Client {
 public:
  // The service origins come from the environment; a bad setting is kept
  // and answered, unchanged, by every start.
  static std::unique_ptr<Client> New(Hooks hooks = {});
  // The given configuration as it is (its `Issuers` may be empty).
  static std::unique_ptr<Client> NewWithConfig(nativepairing::Config config, Hooks hooks = {});
  Client(base::Result<nativepairing::Config> config, Hooks hooks);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Closes, then joins every task of both managers.
  ~Client();

  // `feature` "ssh" or "tunnel", `action` "provide" or "join"; endpoint and
  // input go to the pairing manager unchanged.
  base::Result<desktoppairing::Snapshot> StartFeature(std::string_view feature,
                                                      std::string_view action,
                                                      std::string_view endpoint,
                                                      std::string_view input);
  base::Result<desktoppairing::Snapshot> State(std::string_view id);
  base::Error ConfirmWords(std::string_view id, std::string_view code);
  base::Error Approve(std::string_view id);
  base::Error ConfigurePorts(std::string_view id, std::string_view ports_json);
  base::Error SetContentPreview(std::string_view id, std::string_view target, bool enabled);
  base::Result<desktopconnection::TerminalOutput> ReadTerminal(std::string_view id, uint64_t after);
  // 1 to 4096 bytes.
  base::Error SendTerminal(std::string_view id, base::ByteView data);
  base::Error ResizeTerminal(std::string_view id, int64_t columns, int64_t rows);
  // Also accepted after Close, for an id started before it.
  base::Error Stop(std::string_view id);
  // Final; a second call does nothing.
  void Close();

 private:
  base::Error inputLocked(std::string_view id, std::string_view kind, std::string_view value)
      REQUIRES(mu_);
  bool knownLocked(std::string_view id) const REQUIRES(mu_);

  base::Mutex mu_;
  desktoppairing::Host host_;  // guarded by mu_ (its Cancel excepted)
  std::set<std::string, std::less<>> active_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace kestry::networkclient

#endif  // KESTRY_INTERNAL_NETWORKCLIENT_NETWORKCLIENT_H_

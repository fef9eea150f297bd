/*
 * Guards a pairing manager and a connection manager, both reached through host_, with one lock and
 * a set of started ids. StartFeature puts an id into active_ once the pairing manager has accepted
 * the start; the other session calls look it up there before they forward anything. User input
 * travels as a kind and a text value through inputLocked. Close cancels the host first, then marks
 * the client closed under the lock and closes the managers after releasing it.
 */
#include "internal/networkclient/networkclient.h"

#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/json.h"

namespace kestry::networkclient {

namespace {}  // namespace

std::unique_ptr<Client> Client::New(Hooks hooks) {
  return std::make_unique<Client>(nativepairing::ConfigFromOrigins(), std::move(hooks));
}

std::unique_ptr<Client> Client::NewWithConfig(nativepairing::Config config, Hooks hooks) {
  return std::make_unique<Client>(std::move(config), std::move(hooks));
}

Client::Client(base::Result<nativepairing::Config> config, Hooks hooks)
    : host_(std::move(config), std::move(hooks)) {}

// Close comes before the members are destroyed; after an explicit Close it just cancels the host
// again and returns.
Client::~Client() { Close(); }

base::Result<desktoppairing::Snapshot> Client::StartFeature(std::string_view feature,
                                                            std::string_view action,
                                                            std::string_view endpoint,
                                                            std::string_view input) {
  // The names are checked before the lock and the closed state, so a wrong feature gets
  // ErrFeatureInvalid even on a closed client.
  if (feature != "ssh" && feature != "tunnel") return ErrFeatureInvalid;
  if (action != "provide" && action != "join") return ErrActionInvalid;
  base::MutexLock lock(mu_);
  // Close cancels the host before it takes the lock, so a start can find the host cancelled while
  // closed_ is still false.
  if (closed_ || host_.Cancelled()) return ErrControllerClosed;
  KESTRY_ASSIGN_OR_RETURN(desktoppairing::Manager * pairing, host_.Pairing());
  auto snap = pairing->Start(feature, action, endpoint, input);
  // Only a successful start is recorded, under the same lock, so no other call can run between the
  // start and the id becoming known.
  if (snap.ok()) active_.insert(snap->Connection.ID);
  return snap;
}

// After Close every id counts as unknown although active_ keeps its entries; Stop relies on those
// and searches the set itself.
bool Client::knownLocked(std::string_view id) const {
  return !closed_ && active_.find(id) != active_.end();
}

base::Error Client::inputLocked(std::string_view id, std::string_view kind,
                                std::string_view value) {
  if (!knownLocked(id)) return ErrSessionNotFound;
  return host_.Input(id, kind, value);
}

base::Result<desktoppairing::Snapshot> Client::State(std::string_view id) {
  base::MutexLock lock(mu_);
  if (!knownLocked(id)) return ErrSessionNotFound;
  // An id enters the set only through a start, so the pairing manager exists.
  return host_.PairingMade()->State(id);
}

base::Error Client::ConfirmWords(std::string_view id, std::string_view code) {
  base::MutexLock lock(mu_);
  if (!knownLocked(id)) return ErrSessionNotFound;
  // An id enters the set only through a start, so the pairing manager exists.
  return host_.PairingMade()->Confirm(id, code);
}

base::Error Client::Approve(std::string_view id) {
  base::MutexLock lock(mu_);
  return inputLocked(id, "approve", "");
}

base::Error Client::ConfigurePorts(std::string_view id, std::string_view ports_json) {
  base::MutexLock lock(mu_);
  // The JSON is not parsed here, so a malformed list is for the receiver of the input to answer.
  return inputLocked(id, "network-ports", ports_json);
}

base::Error Client::SetContentPreview(std::string_view id, std::string_view target, bool enabled) {
  base::json::Value v = base::json::Value::Object();
  v.Add("target", target);
  v.Add("enabled", enabled);
  // Going through the JSON writer keeps quotes in the target from breaking the message. The text
  // is built before locking to hold the lock for less time.
  const std::string text = base::json::Write(v);
  base::MutexLock lock(mu_);
  return inputLocked(id, "network-content-preview", text);
}

base::Result<desktopconnection::TerminalOutput> Client::ReadTerminal(std::string_view id,
                                                                     uint64_t after) {
  base::MutexLock lock(mu_);
  if (!knownLocked(id)) return ErrSessionNotFound;
  return host_.Connections().ReadTerminal(id, after);
}

base::Error Client::SendTerminal(std::string_view id, base::ByteView data) {
  // The limit counts raw bytes, before encoding: 4096 bytes become 5464 Base64 characters. Empty
  // or oversized data is refused before the id is looked at.
  if (data.empty() || data.size() > MaxTerminalInput) return ErrTerminalInputInvalid;
  base::MutexLock lock(mu_);
  // inputLocked checks the id again, but testing it here avoids encoding data for an unknown
  // session.
  if (!knownLocked(id)) return ErrSessionNotFound;
  return inputLocked(id, "terminal-data", base::Base64StdEncode(data));
}

base::Error Client::ResizeTerminal(std::string_view id, int64_t columns, int64_t rows) {
  base::json::Value v = base::json::Value::Object();
  // Sizes are passed on without a range check, zero and negative values included.
  v.Add("Columns", columns);
  v.Add("Rows", rows);
  const std::string text = base::json::Write(v);
  base::MutexLock lock(mu_);
  return inputLocked(id, "terminal-size", text);
}

base::Error Client::Stop(std::string_view id) {
  base::MutexLock lock(mu_);
  auto it = active_.find(id);
  if (it == active_.end()) return ErrSessionNotFound;
  // Removed before the manager is asked, so whatever that call returns, a second Stop of this id
  // gets ErrSessionNotFound.
  active_.erase(it);
  return host_.PairingMade()->Stop(id);
}

void Client::Close() {
  // Cancelled before the lock, so a start that is fetching the issuer keys
  // under it ends now rather than at the fetch's time-out.
  host_.Cancel();
  desktoppairing::Manager* pairing = nullptr;
  {
    base::MutexLock lock(mu_);
    // A second caller leaves here without waiting for the first to finish closing the managers.
    if (closed_) return;
    closed_ = true;
    // Read in the same locked section that sets closed_, so no later start can create a pairing
    // manager that this Close would miss.
    pairing = host_.PairingMade();
  }
  // Both managers live until the destructor, so a call that raced Close
  // still reaches a closed manager and gets its answer.
  if (pairing) pairing->Close();
  host_.Connections().Close();
}

}  // namespace kestry::networkclient

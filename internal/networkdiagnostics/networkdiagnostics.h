// The local source of network diagnostics: describes the path of the
// session's own connection from the state the WebRTC peer already keeps,
// projected onto the protocol's value tables. It sends no probe, opens no
// socket and takes no target from anyone. Stateless.
#ifndef KESTRY_INTERNAL_NETWORKDIAGNOSTICS_NETWORKDIAGNOSTICS_H_
#define KESTRY_INTERNAL_NETWORKDIAGNOSTICS_NETWORKDIAGNOSTICS_H_

#include <cstdint>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/networkdiagnostics/networkdiagnostics.h"

namespace kestry::networkdiagnostics {

inline const base::Error ErrCollectionCanceled =
    base::Error::New("NETWORK_DIAGNOSTICS_COLLECTION_CANCELED");
inline const base::Error ErrSourceUnavailable =
    base::Error::New("NETWORK_DIAGNOSTICS_SOURCE_UNAVAILABLE");
inline const base::Error ErrSourceInvalid = base::Error::New("NETWORK_DIAGNOSTICS_SOURCE_INVALID");

// The peer's connection state as this collector reads it (the fields of the
// WebRTC peer's state record that matter here).
struct PeerState {
  std::string Kind;  // "new", "negotiating", ..., "direct", "closed"
  uint32_t Generation = 0;
  std::string Reason;
  std::string LocalCandidateType;  // "host", "srflx", "prflx" from the selected pair
  std::string RemoteCandidateType;
  std::string ConnectionPath;
};

// What the collector needs of a peer; the WebRTC peer meets it through a
// thin wrapper. Each call takes the peer's own lock for a consistent copy.
class PeerSource {
 public:
  virtual ~PeerSource() = default;
  virtual uint32_t RestartAttempts() = 0;
  // The current state with the selected pair's candidate types, or an error
  // when there is no usable selected pair (a relay pair included).
  virtual base::Result<PeerState> SelectedCandidatePair() = 0;
  virtual PeerState State() = 0;
};

using Values = protocol::networkdiagnostics::Values;

// One reading: complete values, or zero values and ErrSourceUnavailable
// (no source, no selected pair) or ErrSourceInvalid (a state that does not
// fit the tables, or a path that changed between the reads).
base::Result<Values> Collect(PeerSource* source);

class Adapter {
 public:
  explicit Adapter(PeerSource* source) : source_(source) {}
  // One reading sealed through `sealer`; a failed reading becomes an
  // unavailable snapshot (reason 2 for ErrSourceInvalid, else 1). An absent
  // or ended context gives ErrCollectionCanceled and nothing is sealed.
  base::Result<base::Bytes> CollectAndSeal(const base::Context* ctx,
                                           protocol::networkdiagnostics::ValuesSealer& sealer);

 private:
  PeerSource* source_;
};

inline Adapter NewAdapter(PeerSource* source) { return Adapter(source); }

}  // namespace kestry::networkdiagnostics

#endif  // KESTRY_INTERNAL_NETWORKDIAGNOSTICS_NETWORKDIAGNOSTICS_H_

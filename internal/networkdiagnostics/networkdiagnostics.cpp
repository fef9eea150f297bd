/*
 * Takes one reading of a connection's state and turns it into protocol values for sealing. Collect
 * looks the state up in a fixed table and, for a direct connection, reads the selected candidate
 * pair as well. CollectAndSeal wraps it, turning a failed reading into an unavailable result that
 * is sealed like a good one, so of its own errors it returns just cancellation.
 */
#include "internal/networkdiagnostics/networkdiagnostics.h"

#include <string_view>

namespace kestry::networkdiagnostics {

namespace {

namespace proto = protocol::networkdiagnostics;

struct Projection {
  std::string_view kind;
  uint32_t state, path;
};

// Fixes the connection state and path status for each accepted kind. A kind missing here makes
// Collect fail with ErrSourceInvalid, so a new peer state needs a row.
constexpr Projection kProjections[] = {
    {"new", proto::ConnectionNew, proto::PathUnavailable},
    {"negotiating", proto::ConnectionNegotiating, proto::PathUnavailable},
    {"channel-open", proto::ConnectionChannelOpen, proto::PathUnavailable},
    {"validating", proto::ConnectionValidating, proto::PathUnavailable},
    {"direct", proto::ConnectionDirect, proto::PathDirect},
    {"directness-unverified", proto::ConnectionDirectnessUnverified, proto::PathUnverified},
    {"ice-restarting", proto::ConnectionICERestarting, proto::PathUnavailable},
    {"failed", proto::ConnectionFailed, proto::PathUnavailable},
    {"closed", proto::ConnectionClosed, proto::PathClosed},
};

// Returns false without touching out for any other text, "relay" included, which makes the whole
// reading invalid.
bool CandidateType(std::string_view text, uint32_t* out) {
  if (text == "host") {
    *out = proto::CandidateHost;
  } else if (text == "srflx") {
    *out = proto::CandidateSrflx;
  } else if (text == "prflx") {
    *out = proto::CandidatePrflx;
  } else {
    return false;
  }
  return true;
}

}  // namespace

base::Result<Values> Collect(PeerSource* source) {
  if (source == nullptr) return ErrSourceUnavailable;
  const PeerState state = source->State();
  const uint32_t restarts = source->RestartAttempts();
  // 0, 1 and 2 restarts are accepted; 3 makes the reading invalid whatever the state is.
  if (restarts > 2) return ErrSourceInvalid;
  const Projection* p = nullptr;
  for (const Projection& candidate : kProjections) {
    // The comparison is exact, so "Direct" finds no row. The kinds in the table are distinct, so
    // running on after a match changes nothing.
    if (candidate.kind == state.Kind) p = &candidate;
  }
  if (p == nullptr) return ErrSourceInvalid;
  Values v;
  v.Status = proto::StatusComplete;
  v.ConnectionState = p->state;
  v.PathStatus = p->path;
  v.ICEGeneration = state.Generation;
  v.RestartAttempts = restarts;
  // For the other states the pair is never requested and both candidate types keep their defaults.
  if (p->state == proto::ConnectionDirect) {
    base::Result<PeerState> pair = source->SelectedCandidatePair();
    if (!pair.ok()) return ErrSourceUnavailable;
    // A restart between the two reads changes the generation.
    if (pair->Kind != "direct" || pair->Generation != state.Generation) return ErrSourceInvalid;
    if (!CandidateType(pair->LocalCandidateType, &v.LocalCandidateType) ||
        !CandidateType(pair->RemoteCandidateType, &v.RemoteCandidateType)) {
      return ErrSourceInvalid;
    }
  }
  return v;
}

base::Result<base::Bytes> Adapter::CollectAndSeal(const base::Context* ctx,
                                                  proto::ValuesSealer& sealer) {
  if (ctx == nullptr || ctx->IsDone()) return ErrCollectionCanceled;
  base::Result<Values> got = Collect(source_);
  Values v;
  if (got.ok()) {
    v = *got;
  } else {
    v.Status = proto::StatusUnavailable;
    v.ReasonCode = base::Is(got.error(), ErrSourceInvalid) ? proto::ReasonSourceInvalid
                                                           : proto::ReasonSourceUnavailable;
  }
  // Checked again because the context may end while the source is being read; a reading finished
  // too late is dropped before it reaches the sealer.
  if (ctx->IsDone()) return ErrCollectionCanceled;
  return sealer.SealValues(v);
}

}  // namespace kestry::networkdiagnostics

// A feature family of the session: one object, in its own folder, that keeps
// the state and the sends of a set of features, while the session keeps the
// authority (requests, grants, the stream table, the budgets) under its `mu_`.
//
// The session finds a stream's family by the feature of the stream's grant,
// in a table made once from the registrations in families.cpp; adding a
// family is its folder and one line there. A family is made with its
// session, lives as long as it and is called only by it:
// - the hooks whose name ends in `Locked` run with the session's `mu_` held
//   (the implementations assert it), on whichever thread changed the table;
// - `Cleanup` runs once, on the clean-up thread, after every session thread
//   has been joined and without `mu_`.
// A family's own public operations are the session's (session.h), defined
// in the family's files; the family reaches the session's tables as its
// friend, under the session's lock rules.
#ifndef KESTRY_INTERNAL_PEERSESSION_FAMILY_H_
#define KESTRY_INTERNAL_PEERSESSION_FAMILY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "internal/base/error.h"
#include "internal/peersession/session.h"
#include "internal/protocol/featurecap/capability.h"

namespace kestry::peersession {

// What the session knows of one feature before any stream of it exists: the
// checks of a request (both the ones this side sends and the peer's).
struct FeatureRule {
  protocol::featurecap::Feature feature = 0;
  // The largest byte budget a request may ask for.
  uint32_t max_bytes = 0;
  // The duration this side asks for.
  uint32_t request_ms = 60000;
  // Advertised, requested and accepted only with datagram channels.
  bool needs_datagrams = false;
  // Whether the request's resource descriptor (and its byte budget, where
  // the descriptor repeats it) is one this system sends or accepts.
  bool (*valid_descriptor)(const protocol::featurecap::Request& request) = nullptr;
  // Its records are lanes, opened with the lane-control records; a stream
  // open under its grant is refused.
  bool lanes = false;
};

// The base of a family's per-record state, kept in the record's `state`.
struct FamilyState {
  virtual ~FamilyState() = default;
};

class Family {
 public:
  using Stream = Session::Stream;
  using Granted = Session::Granted;
  using PublishStep = Session::PublishStep;
  using StreamPtr = std::shared_ptr<Session::Stream>;
  using CloseList = Session::CloseList;
  using Time = Session::Time;

  virtual ~Family() = default;

  // Builds the family's half of a new record of one of its features: its
  // state and, for streams, the frame handler. On failure nothing of it is
  // left to close.
  virtual base::Error BuildStreamLocked(const StreamPtr& stream) = 0;
  // A record of any family leaves the table: the family closes its state if
  // the record is its own and forgets what it kept about it otherwise. Runs
  // for every family, in registration order.
  virtual void StreamClosingLocked(const StreamPtr& stream, CloseList& closes) = 0;
  // Whether the sweep closes this record of the family now.
  virtual bool IdleLocked(const Stream& /*stream*/) { return false; }
  // Whether sends on this record of the family are over for a reason of the
  // family's own; the session has checked the table and the grant.
  virtual bool SendRetiredLocked(const Stream& stream, Time /*now*/) {
    return stream.channel && stream.channel->Closing();
  }
  // A control record of one of the kinds the family registered; an error
  // fails the session. Answers go through the session's outbox.
  virtual base::Error DispatchLocked(base::ByteView /*plaintext*/, CloseList& /*closes*/) {
    return ErrState;
  }
  // A datagram channel the peer opened, handed to the family whose records
  // are lanes; on the stream loop, without `mu_`.
  virtual void AcceptDatagram(std::shared_ptr<DatagramLink> channel) {
    channel->Close().IgnoreError();
  }
  // The receive side of the family's streams, on the stream's receiver
  // thread without `mu_`. Whether a frame of `bytes` may arrive on `stream`
  // at all; false fails the session.
  virtual bool FrameAllowed(const Stream& /*stream*/, size_t /*bytes*/) { return true; }
  // Opens a frame with `open` (the record's feature receive), through
  // whatever the family holds its frames to first.
  virtual base::Error ReceiveFrame(const StreamPtr& /*stream*/,
                                   const std::function<base::Error()>& open) {
    return open();
  }
  // Whether `err`, from opening a frame of `stream`, is the stream's own
  // receive limit: the stream ends, the session goes on.
  virtual bool ReceiveLimit(const Stream& /*stream*/, const base::Error& /*err*/) { return false; }
  // The housekeeping tick.
  virtual void TickLocked(Time /*now*/, CloseList& /*closes*/) {}
  // Why this side would refuse to approve `request` now, beyond the
  // session's own checks; empty when it may.
  virtual base::Error ApproveLocked(const protocol::featurecap::Request& /*request*/) {
    return base::Error();
  }
  // Drops what the family still holds and closes its event queues.
  virtual void Cleanup() = 0;
};

// One family: its features and how to make it for a session.
struct FamilyRegistration {
  std::vector<FeatureRule> features;
  // The control-record kinds the family's DispatchLocked takes.
  std::vector<uint32_t> control_kinds;
  std::unique_ptr<Family> (*make)(Session& session) = nullptr;
};

// Every family this system carries, in the order their hooks run
// (families.cpp).
const std::vector<FamilyRegistration>& Registrations();

// The rule of `feature`, the session's own message feature included; null
// for features this system does not carry.
const FeatureRule* FindFeatureRule(protocol::featurecap::Feature feature);

}  // namespace kestry::peersession

#endif  // KESTRY_INTERNAL_PEERSESSION_FAMILY_H_

// The writer's Sender and the Receiver with its board replica.
#include <algorithm>

#include "internal/protocol/whiteboard/internal.h"
#include "internal/protocol/whiteboard/whiteboard.h"

namespace kestry::protocol::whiteboard {

namespace ff = featureframe;
using base::Bytes;
using base::ByteView;
using base::Error;
using internal::DecodedFrame;

namespace {

void WipeContext(ReceiverContext& c) {
  base::Wipe(c.Context.GrantID);
  base::Wipe(c.Context.LaneID);
  base::Wipe(c.BoardID);
}

// clear() drops the points but leaves their old values in the vector's buffer, so they are
// overwritten first.
void WipeStroke(Stroke& s) {
  base::Wipe(s.ObjectID);
  std::fill(s.Points.begin(), s.Points.end(), Point{});
  s.Points.clear();
}

void WipeOperation(Operation& op) {
  base::Wipe(op.BoardID);
  base::Wipe(op.ObjectID);
  std::fill(op.Points.begin(), op.Points.end(), Point{});
  op.Points.clear();
  for (Stroke& s : op.Strokes) WipeStroke(s);
  op.Strokes.clear();
}

}  // namespace

// ---- Sender ----

base::Result<std::unique_ptr<Sender>> NewSender(ByteView root_key, const ReceiverContext& context,
                                                uint32_t first_revision) {
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  if (first_revision == 0) return ErrRevisionInvalid;
  KESTRY_RETURN_IF_ERROR(internal::ValidateReceiverContext(context, first_revision));
  // The context has to name the direction in which the writer's frames travel. NewReceiver makes
  // the same demand, so both ends of a board are built from the same direction.
  if (context.Context.Direction != context.WriterDirection) return ErrWriterDirectionMismatch;
  std::unique_ptr<Sender> s(new Sender());
  // Not shared yet; filled under its lock all the same.
  base::MutexLock lock(s->mu_);
  s->root_ = base::SecretBytes(root_key);
  s->context_ = context;
  s->next_ = first_revision;
  return s;
}

Sender::~Sender() { Close(); }

// The caller's BoardID, BoardGeneration and Revision are replaced on a private copy, so an
// operation is sealed only for this board and the next revision. A zero next_ means the numbers
// have run out: once 0xFFFFFFFF is used, later calls are refused.
base::Result<Bytes> Sender::Seal(const Operation& op) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrSenderClosed;
  if (next_ == 0) return ErrRevisionExhausted;
  Operation sealed = op;
  sealed.BoardID = context_.BoardID;
  sealed.BoardGeneration = context_.BoardGeneration;
  sealed.Revision = next_;
  // Qualified, because inside the class the plain name would find this member instead of the
  // stateless function.
  base::Result<Bytes> frame = whiteboard::Seal(root_.view(), context_.Context, sealed);
  WipeOperation(sealed);
  if (!frame.ok()) return frame.error();
  // Reached only when a frame exists. A failed seal leaves its number for the next call; skipping
  // it would make the receiver report a gap.
  next_ = ff::Advance(next_);
  return frame;
}

void Sender::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  root_.Wipe();
  WipeContext(context_);
}

// ---- Receiver ----

base::Result<std::unique_ptr<Receiver>> NewReceiver(ByteView root_key,
                                                    const ReceiverContext& context) {
  if (root_key.size() != RootKeyBytes) return ErrRootKeyInvalid;
  // The 1 merely satisfies the rule that a revision is not zero; the context carries no revision
  // of its own.
  KESTRY_RETURN_IF_ERROR(internal::ValidateReceiverContext(context, 1));
  if (context.Context.Direction != context.WriterDirection) return ErrWriterDirectionMismatch;
  std::unique_ptr<Receiver> r(new Receiver());
  // Not shared yet; filled under its lock all the same.
  base::MutexLock lock(r->mu_);
  r->root_ = base::SecretBytes(root_key);
  r->context_ = context;
  return r;
}

Receiver::~Receiver() { Close(); }

// Decides whether Apply may run and changes nothing. Receive and Check both call it with mu_ held,
// so a dry run and a real frame are judged by the same rules. versions_ also knows deleted ids,
// while strokes_ holds just the live ones.
Error Receiver::CheckApply(const Operation& op) const {
  switch (op.Kind) {
    case PutStroke: {
      auto known = versions_.find(op.ObjectID);
      // An unknown id counts as version 0, so a first put needs BaseVersion 0. An id deleted at
      // version 3 needs 3 to come back.
      const uint32_t stored = known == versions_.end() ? 0 : known->second;
      if (op.BaseVersion != stored) return ErrObjectVersionConflict;
      if (known == versions_.end() && versions_.size() >= MaxObjects) {
        return ErrObjectLimitExceeded;
      }
      auto live = strokes_.find(op.ObjectID);
      const uint64_t replaced = live == strokes_.end() ? 0 : live->second.Points.size();
      // The points of the stroke being replaced are given back first: with 1024 stored, swapping
      // 32 points for 1 gives 1024 - 32 + 1 = 993 and passes.
      if (uint64_t(total_points_) - replaced + op.Points.size() > MaxTotalPoints) {
        return ErrPointLimitExceeded;
      }
      return {};
    }
    case DeleteObject: {
      // A deleted id still has a version, so the live table must be asked first; otherwise a
      // second delete with the right version would pass and Apply would use an end iterator.
      auto live = strokes_.find(op.ObjectID);
      if (live == strokes_.end()) return ErrObjectVersionConflict;
      auto known = versions_.find(op.ObjectID);
      if (known == versions_.end() || known->second != op.BaseVersion) {
        return ErrObjectVersionConflict;
      }
      return {};
    }
    default:
      // ClearBoard always applies; a snapshot's limits were checked with the
      // operation itself (at most 64 distinct ids and 1024 points).
      return {};
  }
}

// Forgets deleted ids as well as live strokes, which frees their places under MaxObjects and lets
// them start again from version 0.
void Receiver::ClearTables() {
  for (auto& [id, stroke] : strokes_) WipeStroke(stroke);
  strokes_.clear();
  versions_.clear();
  for (Bytes& id : order_) base::Wipe(id);
  order_.clear();
  total_points_ = 0;
}

// Cannot report failure, so CheckApply must have accepted the operation under the same lock. It
// copies from the operation because Receive still returns it to the caller.
void Receiver::Apply(Operation& op) {
  switch (op.Kind) {
    case PutStroke: {
      auto live = strokes_.find(op.ObjectID);
      // Counted before WipeStroke empties the old stroke, as the total is corrected from this
      // number.
      const uint32_t replaced = live == strokes_.end() ? 0 : uint32_t(live->second.Points.size());
      Stroke stroke{op.ObjectID, op.NextVersion, op.RGBA, op.Width, op.Points};
      versions_[op.ObjectID] = op.NextVersion;
      if (live == strokes_.end()) {
        order_.push_back(op.ObjectID);
        strokes_.emplace(op.ObjectID, std::move(stroke));
      } else {
        WipeStroke(live->second);
        live->second = std::move(stroke);  // keeps its place in the order
      }
      total_points_ = total_points_ - replaced + uint32_t(op.Points.size());
      ++mutations_since_snapshot_;
      return;
    }
    case DeleteObject: {
      auto live = strokes_.find(op.ObjectID);
      total_points_ -= uint32_t(live->second.Points.size());
      WipeStroke(live->second);
      strokes_.erase(live);
      versions_[op.ObjectID] = op.NextVersion;  // the id stays known
      auto pos = std::find(order_.begin(), order_.end(), op.ObjectID);
      if (pos != order_.end()) order_.erase(pos);
      ++mutations_since_snapshot_;
      return;
    }
    case ClearBoard:
      ClearTables();
      ++mutations_since_snapshot_;
      return;
    // This is the snapshot case. Its ids were checked to be distinct, so no emplace is dropped and
    // order_ gets no double entry; the listed order becomes the board's order.
    default: {
      ClearTables();
      for (const Stroke& s : op.Strokes) {
        strokes_.emplace(s.ObjectID, s);
        versions_[s.ObjectID] = s.Version;
        order_.push_back(s.ObjectID);
        total_points_ += uint32_t(s.Points.size());
      }
      mutations_since_snapshot_ = 0;
      return;
    }
  }
}

// The header alone settles binding, board, order and the snapshot rule before any decryption is
// spent. State changes only after CheckApply succeeds, so a refused frame leaves the board and the
// expected revision as they were.
base::Result<Operation> Receiver::Receive(ByteView frame) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrReceiverClosed;
  DecodedFrame decoded;
  KESTRY_RETURN_IF_ERROR(internal::DecodeFrame(frame, decoded));
  const Header& h = decoded.header;
  KESTRY_RETURN_IF_ERROR(ff::CheckBinding(h.Generation, h.GrantID, h.LaneID, h.Direction,
                                          context_.Context, internal::kBindingCodes));
  if (h.Direction != context_.WriterDirection) return ErrWriterDirectionMismatch;
  if (h.BoardID != context_.BoardID || h.BoardGeneration != context_.BoardGeneration) {
    return ErrBoardMismatch;
  }
  switch (ff::CheckOrder(h.Revision, next_revision_)) {
    case ff::Order::kReplayed:
      return ErrRevisionReplayed;
    case ff::Order::kGap:
      return ErrRevisionGap;
    case ff::Order::kExpected:
      break;
  }
  // With an interval of 1, one mutation is accepted and then only a snapshot is. ClearBoard counts
  // as a mutation and does not meet the demand.
  if (ff::SnapshotRequired(h.OperationKind, whiteboard::Snapshot, mutations_since_snapshot_,
                           context_.SnapshotInterval)) {
    return ErrSnapshotRequired;
  }
  KESTRY_ASSIGN_OR_RETURN(Operation op, internal::OpenDecoded(root_.view(), decoded));
  KESTRY_RETURN_IF_ERROR(CheckApply(op));
  Apply(op);
  next_revision_ = ff::Advance(h.Revision);
  return op;
}

// A dry run of an edit at the next revision. It does not look at the snapshot interval, so Receive
// may still answer ErrSnapshotRequired for an operation that passes here.
Error Receiver::Check(const Operation& op) {
  base::MutexLock lock(mu_);
  if (closed_) return ErrReceiverClosed;
  if (next_revision_ == 0) return ErrRevisionExhausted;
  Operation candidate = op;
  candidate.BoardID = context_.BoardID;
  candidate.BoardGeneration = context_.BoardGeneration;
  candidate.Revision = next_revision_;
  Error err = internal::ValidateOperation(candidate);
  if (!err) err = CheckApply(candidate);
  WipeOperation(candidate);
  return err;
}

StateSnapshot Receiver::Snapshot() {
  base::MutexLock lock(mu_);
  StateSnapshot s;
  s.NextRevision = next_revision_;
  s.MutationsSinceSnapshot = mutations_since_snapshot_;
  s.TotalPoints = total_points_;
  s.Strokes.reserve(order_.size());
  // at() relies on order_ listing exactly the ids in strokes_, which Apply and ClearTables keep
  // true by changing both together.
  for (const Bytes& id : order_) s.Strokes.push_back(strokes_.at(id));
  return s;
}

// next_revision_ is left alone, so Snapshot still reports how far the board had come, with no
// strokes.
void Receiver::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  root_.Wipe();
  WipeContext(context_);
  ClearTables();
  mutations_since_snapshot_ = 0;
}

}  // namespace kestry::protocol::whiteboard

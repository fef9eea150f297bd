// Control frames: one canonical record per payload-channel message. Encoded
// and received bytes are zeroed as soon as they have served.
#include "internal/tunnel/internal.h"

namespace kestry::tunnel {

namespace {

// Takes the marshal result whole, so one check covers all four senders: an encoding failure is
// returned as it is and nothing reaches the channel.
base::Error SendAndWipe(const base::Context& ctx, SecureControl& control,
                        base::Result<base::Bytes> encoded) {
  if (!encoded.ok()) return encoded.error();
  base::Error err = control.Send(ctx, *encoded);
  // Cleared before the send's outcome is looked at, so a failed send leaves no encoded copy behind
  // either.
  base::Wipe(*encoded);
  return err;
}

}  // namespace

// Zeroes the byte fields; the scalar fields keep their values. The flow's teardown also calls this
// on a request that was never filled in, where there is nothing to wipe.
void clearRequest(featurecap::Request& request) {
  base::Wipe(base::MutableByteView(request.RequestID));
  base::Wipe(base::MutableByteView(request.ResourceDescriptor));
}

void clearGrant(featurecap::Grant& grant) {
  base::Wipe(base::MutableByteView(grant.RequestID));
  base::Wipe(base::MutableByteView(grant.GrantID));
  base::Wipe(base::MutableByteView(grant.ResourceDescriptor));
}

base::Error sendRequest(const base::Context& ctx, SecureControl& control,
                        const featurecap::Request& request) {
  return SendAndWipe(ctx, control, featurecap::MarshalRequest(request));
}

base::Error sendGrant(const base::Context& ctx, SecureControl& control,
                      const featurecap::Grant& grant) {
  return SendAndWipe(ctx, control, featurecap::MarshalGrant(grant));
}

base::Error sendRevoke(const base::Context& ctx, SecureControl& control, uint32_t generation,
                       base::ByteView grant_id, uint32_t reason) {
  return SendAndWipe(ctx, control, featurecap::MarshalRevoke(generation, grant_id, reason));
}

base::Error sendStreamControl(const base::Context& ctx, SecureControl& control,
                              const peerstream::Control& record) {
  return SendAndWipe(ctx, control, peerstream::Marshal(record));
}

// Takes pointers, unlike its callers, so that a missing context or channel comes back as
// ErrControlContextInvalid. An empty message is refused here, before a parser sees it.
base::Result<base::SecretBytes> receiveControlFrame(const base::Context* ctx,
                                                    SecureControl* control) {
  if (ctx == nullptr || control == nullptr) return ErrControlContextInvalid;
  auto& incoming = control->Incoming();
  // The context wins over a message that is already waiting only when it
  // has ended first; Pop checks the queue before the context.
  if (ctx->IsDone()) return ctx->Err();
  auto message = incoming.Pop(*ctx);
  if (!message.ok()) {
    // Only the closed queue gets an error of this package. Anything else Pop reports, such as a
    // passed deadline, reaches the caller unchanged.
    if (base::Is(message.error(), base::ErrQueueClosed)) return ErrControlClosed;
    return message.error();
  }
  if (message->empty()) return ErrControlInvalid;
  return std::move(*message);
}

// Whatever the parser objects to becomes ErrRequestInvalid, so a grant that arrives where a
// request is due gives that error too. The frame has left the queue by then and cannot be read
// again.
base::Result<featurecap::Request> receiveRequest(const base::Context& ctx, SecureControl& control) {
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes message, receiveControlFrame(&ctx, &control));
  auto request = featurecap::UnmarshalRequest(message.view());
  // Wiped before the result is checked, so a rejected frame is cleared as well.
  message.Wipe();
  if (!request.ok()) return ErrRequestInvalid;
  return std::move(*request);
}

base::Result<featurecap::Grant> receiveGrant(const base::Context& ctx, SecureControl& control) {
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes message, receiveControlFrame(&ctx, &control));
  auto grant = featurecap::UnmarshalGrant(message.view());
  message.Wipe();
  if (!grant.ok()) return ErrGrantInvalid;
  return std::move(*grant);
}

// Tells the two record types apart by trying the parsers in turn, revoke first. On success exactly
// one of Revoke and Stream is set; a frame that neither parser takes, such as a late request,
// gives ErrControlInvalid.
base::Result<PostGrantControl> receivePostGrantControl(const base::Context& ctx,
                                                       SecureControl& control) {
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes message, receiveControlFrame(&ctx, &control));
  PostGrantControl out;
  auto revoke = featurecap::UnmarshalRevoke(message.view());
  if (revoke.ok()) {
    out.Revoke = std::move(*revoke);
    message.Wipe();
    return out;
  }
  // The message must survive the failed revoke parse, because this second attempt reads the same
  // bytes.
  auto stream = peerstream::Unmarshal(message.view());
  message.Wipe();
  if (!stream.ok()) return ErrControlInvalid;
  out.Stream = std::move(*stream);
  return out;
}

// Runs on a deadline of its own instead of the session's, so the rejection can still go out when
// the session has ended, and a stuck channel holds the caller no longer than bestEffortTimeout.
base::Error sendRejectedBestEffort(SecureControl& control, uint32_t generation,
                                   base::ByteView stream_id, uint32_t reason) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), bestEffortTimeout);
  peerstream::Control record;
  record.Kind = peerstream::RejectedKind;
  record.Generation = generation;
  record.StreamID.assign(stream_id.begin(), stream_id.end());
  record.ReasonCode = reason;
  base::Error err = sendStreamControl(*ctx, control, record);
  base::Wipe(record.StreamID);
  cancel();
  return err;
}

base::Error sendRevokeBestEffort(SecureControl& control, uint32_t reason,
                                 const featurecap::Grant& grant) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), bestEffortTimeout);
  // A copy, because the grant is const and still belongs to the caller; the copy is wiped here and
  // the original in clearGrant.
  base::Bytes grant_id = grant.GrantID;
  base::Error err = sendRevoke(*ctx, control, grant.Generation, grant_id, reason);
  base::Wipe(grant_id);
  cancel();
  return err;
}

}  // namespace kestry::tunnel

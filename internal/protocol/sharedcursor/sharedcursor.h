// The shared cursor: where the other side's pointer is on a shared surface.
//
// Samples travel as single encrypted datagrams on an unordered lane that
// keeps only the newest frame, so loss and reordering are normal. Each side
// seals its own samples with a Sender of its own direction and opens the
// other side's with a Receiver, which keeps only the highest sequence
// accepted and reports older datagrams, and datagrams for another surface,
// as the results "stale-sequence" and "stale-surface" instead of errors.
// Datagrams are feature frames in key-schedule form (a) under the session's
// 32-byte root key; the header has no kind and no payload digest.
//
// Pure in-memory: no input or output, no threads. Nothing here closes
// itself.
#ifndef KESTRY_INTERNAL_PROTOCOL_SHAREDCURSOR_SHAREDCURSOR_H_
#define KESTRY_INTERNAL_PROTOCOL_SHAREDCURSOR_SHAREDCURSOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/protocol/featureframe/featureframe.h"

namespace kestry::protocol::sharedcursor {

inline constexpr uint32_t Feature = 1538;
inline constexpr uint32_t ResourceDescriptorKind = 1538;
inline constexpr uint32_t PayloadKind = 116;
inline constexpr uint32_t DatagramKind = 117;
inline constexpr uint32_t Version = 1;
inline constexpr uint32_t InitiatorToResponder = 1;
inline constexpr uint32_t ResponderToInitiator = 2;
inline constexpr uint32_t Hidden = 0;
inline constexpr uint32_t Visible = 1;
inline constexpr uint32_t CoordinateMax = 65535;
inline constexpr size_t IDBytes = 16;
inline constexpr size_t RootKeyBytes = 32;
inline constexpr size_t RecordKeyBytes = 32;
inline constexpr size_t NonceBytes = 12;
inline constexpr size_t KeyMaterialBytes = 44;
inline constexpr size_t AEADTagBytes = 16;
inline constexpr size_t MaxPlaintextBytes = 64;
inline constexpr size_t MaxCiphertextBytes = 80;
inline constexpr size_t MaxDatagramBytes = 256;

// Receive results.
inline constexpr std::string_view ResultAccepted = featureframe::ResultAccepted;
inline constexpr std::string_view ResultStaleSequence = featureframe::ResultStaleSequence;
inline constexpr std::string_view ResultStaleSurface = featureframe::ResultStaleSurface;

inline const base::Error ErrRootKeyInvalid = base::Error::New("SHARED_CURSOR_ROOT_KEY_INVALID");
inline const base::Error ErrSequenceInvalid = base::Error::New("SHARED_CURSOR_SEQUENCE_INVALID");
inline const base::Error ErrSequenceExhausted =
    base::Error::New("SHARED_CURSOR_SEQUENCE_EXHAUSTED");
inline const base::Error ErrSenderClosed = base::Error::New("SHARED_CURSOR_SENDER_CLOSED");
inline const base::Error ErrReceiverClosed = base::Error::New("SHARED_CURSOR_RECEIVER_CLOSED");
inline const base::Error ErrSurfaceIDInvalid = base::Error::New("SHARED_CURSOR_SURFACE_ID_INVALID");
inline const base::Error ErrSurfaceGenerationInvalid =
    base::Error::New("SHARED_CURSOR_SURFACE_GENERATION_INVALID");
inline const base::Error ErrResourceDescriptorInvalid =
    base::Error::New("SHARED_CURSOR_RESOURCE_DESCRIPTOR_INVALID");
inline const base::Error ErrResourceDescriptorNonCanonical =
    base::Error::New("SHARED_CURSOR_RESOURCE_DESCRIPTOR_NON_CANONICAL");
inline const base::Error ErrVersionMismatch = base::Error::New("SHARED_CURSOR_VERSION_MISMATCH");
inline const base::Error ErrPayloadInvalid = base::Error::New("SHARED_CURSOR_PAYLOAD_INVALID");
inline const base::Error ErrPayloadNonCanonical =
    base::Error::New("SHARED_CURSOR_PAYLOAD_NON_CANONICAL");
inline const base::Error ErrCoordinateInvalid =
    base::Error::New("SHARED_CURSOR_COORDINATE_INVALID");
inline const base::Error ErrVisibilityInvalid =
    base::Error::New("SHARED_CURSOR_VISIBILITY_INVALID");
inline const base::Error ErrPlaintextTooLarge =
    base::Error::New("SHARED_CURSOR_PLAINTEXT_TOO_LARGE");
inline const base::Error ErrGrantIDInvalid = base::Error::New("SHARED_CURSOR_GRANT_ID_INVALID");
inline const base::Error ErrLaneIDInvalid = base::Error::New("SHARED_CURSOR_LANE_ID_INVALID");
inline const base::Error ErrDirectionInvalid = base::Error::New("SHARED_CURSOR_DIRECTION_INVALID");
inline const base::Error ErrGenerationInvalid =
    base::Error::New("SHARED_CURSOR_GENERATION_INVALID");
inline const base::Error ErrCiphertextLengthInvalid =
    base::Error::New("SHARED_CURSOR_CIPHERTEXT_LENGTH_INVALID");
inline const base::Error ErrDatagramInvalid = base::Error::New("SHARED_CURSOR_DATAGRAM_INVALID");
inline const base::Error ErrDatagramTooLarge = base::Error::New("SHARED_CURSOR_DATAGRAM_TOO_LARGE");
inline const base::Error ErrDatagramNonCanonical =
    base::Error::New("SHARED_CURSOR_DATAGRAM_NON_CANONICAL");
inline const base::Error ErrGenerationMismatch =
    base::Error::New("SHARED_CURSOR_GENERATION_MISMATCH");
inline const base::Error ErrGrantBindingMismatch =
    base::Error::New("SHARED_CURSOR_GRANT_BINDING_MISMATCH");
inline const base::Error ErrLaneBindingMismatch =
    base::Error::New("SHARED_CURSOR_LANE_BINDING_MISMATCH");
inline const base::Error ErrDirectionMismatch =
    base::Error::New("SHARED_CURSOR_DIRECTION_MISMATCH");
inline const base::Error ErrAuthenticationFailed =
    base::Error::New("SHARED_CURSOR_AUTHENTICATION_FAILED");
inline const base::Error ErrPayloadBindingMismatch =
    base::Error::New("SHARED_CURSOR_PAYLOAD_BINDING_MISMATCH");

struct SurfaceDescriptor {
  base::Bytes SurfaceID;
  uint32_t SurfaceGeneration = 0;
};

// What the caller hands to a sender.
struct Sample {
  uint32_t X = 0;
  uint32_t Y = 0;
  uint32_t Visibility = Hidden;
};

// The plaintext record, and the value an accepted datagram yields.
struct Payload {
  base::Bytes SurfaceID;
  uint32_t SurfaceGeneration = 0;
  uint32_t Sequence = 0;
  uint32_t X = 0;
  uint32_t Y = 0;
  uint32_t Visibility = 0;
};

struct Header {
  uint32_t Generation = 0;
  base::Bytes GrantID;
  base::Bytes LaneID;
  uint32_t Direction = 0;
  base::Bytes SurfaceID;
  uint32_t SurfaceGeneration = 0;
  uint32_t Sequence = 0;
  uint32_t CiphertextLength = 0;
};

struct Datagram {
  sharedcursor::Header Header;
  base::Bytes Ciphertext;
  base::Bytes AAD;  // rebuilt by UnmarshalDatagram
};

using Context = featureframe::Context;
using KeyMaterial = featureframe::KeyMaterial;

struct ReceiverContext {
  featureframe::Context Context;
  base::Bytes SurfaceID;
  uint32_t SurfaceGeneration = 0;
};

// The outcome of Receive: one of the three results; Payload is empty unless
// the result is "accepted".
struct Received {
  std::string_view Result;
  sharedcursor::Payload Payload;
};

// "KestryFeature/collab.shared-cursor.v1/E2EE-v1".
std::string_view SuiteLabel();

base::Result<base::Bytes> MarshalSurfaceDescriptor(const SurfaceDescriptor& d);
base::Result<SurfaceDescriptor> UnmarshalSurfaceDescriptor(base::ByteView data);
base::Result<base::Bytes> MarshalPayload(const Payload& p);
base::Result<Payload> UnmarshalPayload(base::ByteView data);
base::Result<base::Bytes> MarshalAAD(const Header& h);
// The datagram of d.Header and d.Ciphertext (d.AAD is ignored). With a
// zero-filled ciphertext of the payload length + 16 it gives the exact size
// of the datagram before sealing.
base::Result<base::Bytes> MarshalDatagram(const Datagram& d);
base::Result<Datagram> UnmarshalDatagram(base::ByteView data);

base::Result<KeyMaterial> Derive(base::ByteView root_key, const Header& h);
base::Result<base::Bytes> Seal(base::ByteView root_key, const Context& context, const Payload& p);
base::Result<Payload> Open(base::ByteView root_key, const Context& expected,
                           base::ByteView datagram);

// Seals this side's samples. Thread-safe.
class Sender {
 public:
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender();

  // Seals the sample under the next sequence. The sequence is used up
  // before sealing, so a failed seal still consumes it.
  base::Result<base::Bytes> Seal(const Sample& sample);
  void Close();

 private:
  friend base::Result<std::unique_ptr<Sender>> NewSender(base::ByteView, const ReceiverContext&,
                                                         uint32_t);
  Sender() = default;

  base::Mutex mu_;
  base::SecretBytes root_ GUARDED_BY(mu_);
  ReceiverContext context_ GUARDED_BY(mu_);
  uint32_t next_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

base::Result<std::unique_ptr<Sender>> NewSender(base::ByteView root_key,
                                                const ReceiverContext& context,
                                                uint32_t first_sequence);

// Opens the other side's datagrams, newest wins. Thread-safe.
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // An error for a malformed, foreign-bound or unauthentic datagram;
  // otherwise "accepted" with the payload when its sequence is newer than
  // every one accepted so far, else "stale-sequence"; "stale-surface" for a
  // datagram of another surface, which is not even opened.
  base::Result<Received> Receive(base::ByteView datagram);
  // The highest sequence accepted so far (0 before the first).
  uint32_t Latest();
  void Close();

 private:
  friend base::Result<std::unique_ptr<Receiver>> NewReceiver(base::ByteView,
                                                             const ReceiverContext&);
  Receiver() = default;

  base::Mutex mu_;
  base::SecretBytes root_ GUARDED_BY(mu_);
  ReceiverContext context_ GUARDED_BY(mu_);
  featureframe::LatestSequence latest_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

base::Result<std::unique_ptr<Receiver>> NewReceiver(base::ByteView root_key,
                                                    const ReceiverContext& context);

}  // namespace kestry::protocol::sharedcursor

#endif  // KESTRY_INTERNAL_PROTOCOL_SHAREDCURSOR_SHAREDCURSOR_H_

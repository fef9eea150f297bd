// Annotation ink: freehand strokes over a shared surface.
//
// Each direction of one stream is an independent, strictly ordered log of
// ink events (begin, append points, end, undo a finished stroke, clear the
// surface) with its own sequence numbers. The drawing side seals each event
// with a Sender and feeds the frame to a mirror Receiver of its own
// direction; the other side opens it with a Receiver, which checks the
// order and replays the event into a stroke set. Frames are feature frames
// in key-schedule form (a) under the session's 32-byte root key, without a
// payload digest.
//
// Receiver::Check tries an event against the stroke set without changing
// it, so the drawing side can refuse a local event the mirror would refuse
// before sealing (and before a sequence is used up).
//
// Pure in-memory: no input or output, no threads. Nothing here closes
// itself.
#ifndef KESTRY_INTERNAL_PROTOCOL_ANNOTATION_ANNOTATION_H_
#define KESTRY_INTERNAL_PROTOCOL_ANNOTATION_ANNOTATION_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/thread_annotations.h"
#include "internal/protocol/featureframe/featureframe.h"

namespace kestry::protocol::annotation {

inline constexpr uint32_t Feature = 1537;
inline constexpr uint32_t PayloadKind = 118;
inline constexpr uint32_t EncryptedEventKind = 119;
inline constexpr uint32_t ResourceDescriptorKind = 120;
inline constexpr uint32_t Version = 1;
inline constexpr uint32_t InitiatorToResponder = 1;
inline constexpr uint32_t ResponderToInitiator = 2;
inline constexpr uint32_t BeginStroke = 1;
inline constexpr uint32_t AppendPoints = 2;
inline constexpr uint32_t EndStroke = 3;
inline constexpr uint32_t UndoStroke = 4;
inline constexpr uint32_t ClearSurface = 5;
inline constexpr uint32_t CoordinateMax = 65535;
inline constexpr size_t IDBytes = 16;
inline constexpr size_t RootKeyBytes = 32;
inline constexpr size_t RecordKeyBytes = 32;
inline constexpr size_t NonceBytes = 12;
inline constexpr size_t KeyMaterialBytes = 44;
inline constexpr size_t AEADTagBytes = 16;
inline constexpr size_t MaxPointsPerAppend = 24;
inline constexpr size_t MaxPlaintextBytes = 384;
inline constexpr size_t MaxCiphertextBytes = 400;
inline constexpr size_t MaxFrameBytes = 512;
inline constexpr size_t MaxActiveStrokes = 8;
inline constexpr size_t MaxCompletedStrokes = 256;
inline constexpr uint32_t MaxTotalPoints = 32768;

inline const base::Error ErrRootKeyInvalid = base::Error::New("ANNOTATION_ROOT_KEY_INVALID");
inline const base::Error ErrSequenceInvalid = base::Error::New("ANNOTATION_SEQUENCE_INVALID");
inline const base::Error ErrSequenceExhausted = base::Error::New("ANNOTATION_SEQUENCE_EXHAUSTED");
inline const base::Error ErrSenderClosed = base::Error::New("ANNOTATION_SENDER_CLOSED");
inline const base::Error ErrReceiverClosed = base::Error::New("ANNOTATION_RECEIVER_CLOSED");
inline const base::Error ErrSurfaceIDInvalid = base::Error::New("ANNOTATION_SURFACE_ID_INVALID");
inline const base::Error ErrSurfaceGenerationInvalid =
    base::Error::New("ANNOTATION_SURFACE_GENERATION_INVALID");
inline const base::Error ErrResourceDescriptorInvalid =
    base::Error::New("ANNOTATION_RESOURCE_DESCRIPTOR_INVALID");
inline const base::Error ErrResourceDescriptorNonCanonical =
    base::Error::New("ANNOTATION_RESOURCE_DESCRIPTOR_NON_CANONICAL");
inline const base::Error ErrVersionMismatch = base::Error::New("ANNOTATION_VERSION_MISMATCH");
inline const base::Error ErrEventInvalid = base::Error::New("ANNOTATION_EVENT_INVALID");
inline const base::Error ErrEventKindInvalid = base::Error::New("ANNOTATION_EVENT_KIND_INVALID");
inline const base::Error ErrEventNonCanonical = base::Error::New("ANNOTATION_EVENT_NON_CANONICAL");
inline const base::Error ErrStrokeIDInvalid = base::Error::New("ANNOTATION_STROKE_ID_INVALID");
inline const base::Error ErrCoordinateInvalid = base::Error::New("ANNOTATION_COORDINATE_INVALID");
inline const base::Error ErrWidthInvalid = base::Error::New("ANNOTATION_WIDTH_INVALID");
inline const base::Error ErrRGBAInvalid = base::Error::New("ANNOTATION_RGBA_INVALID");
inline const base::Error ErrPointsInvalid = base::Error::New("ANNOTATION_POINTS_INVALID");
inline const base::Error ErrPlaintextTooLarge = base::Error::New("ANNOTATION_PLAINTEXT_TOO_LARGE");
inline const base::Error ErrGrantIDInvalid = base::Error::New("ANNOTATION_GRANT_ID_INVALID");
inline const base::Error ErrLaneIDInvalid = base::Error::New("ANNOTATION_LANE_ID_INVALID");
inline const base::Error ErrDirectionInvalid = base::Error::New("ANNOTATION_DIRECTION_INVALID");
inline const base::Error ErrGenerationInvalid = base::Error::New("ANNOTATION_GENERATION_INVALID");
inline const base::Error ErrCiphertextLengthInvalid =
    base::Error::New("ANNOTATION_CIPHERTEXT_LENGTH_INVALID");
inline const base::Error ErrFrameInvalid = base::Error::New("ANNOTATION_FRAME_INVALID");
inline const base::Error ErrFrameTooLarge = base::Error::New("ANNOTATION_FRAME_TOO_LARGE");
inline const base::Error ErrFrameNonCanonical = base::Error::New("ANNOTATION_FRAME_NON_CANONICAL");
inline const base::Error ErrGenerationMismatch = base::Error::New("ANNOTATION_GENERATION_MISMATCH");
inline const base::Error ErrGrantBindingMismatch =
    base::Error::New("ANNOTATION_GRANT_BINDING_MISMATCH");
inline const base::Error ErrLaneBindingMismatch =
    base::Error::New("ANNOTATION_LANE_BINDING_MISMATCH");
inline const base::Error ErrDirectionMismatch = base::Error::New("ANNOTATION_DIRECTION_MISMATCH");
inline const base::Error ErrAuthenticationFailed =
    base::Error::New("ANNOTATION_AUTHENTICATION_FAILED");
inline const base::Error ErrEventBindingMismatch =
    base::Error::New("ANNOTATION_EVENT_BINDING_MISMATCH");
inline const base::Error ErrSurfaceMismatch = base::Error::New("ANNOTATION_SURFACE_MISMATCH");
inline const base::Error ErrSequenceReplayed = base::Error::New("ANNOTATION_SEQUENCE_REPLAYED");
inline const base::Error ErrSequenceGap = base::Error::New("ANNOTATION_SEQUENCE_GAP");
inline const base::Error ErrStrokeIDReused = base::Error::New("ANNOTATION_STROKE_ID_REUSED");
inline const base::Error ErrActiveStrokeLimitExceeded =
    base::Error::New("ANNOTATION_ACTIVE_STROKE_LIMIT_EXCEEDED");
inline const base::Error ErrPointLimitExceeded =
    base::Error::New("ANNOTATION_POINT_LIMIT_EXCEEDED");
inline const base::Error ErrStrokeNotActive = base::Error::New("ANNOTATION_STROKE_NOT_ACTIVE");
inline const base::Error ErrCompletedStrokeLimitExceeded =
    base::Error::New("ANNOTATION_COMPLETED_STROKE_LIMIT_EXCEEDED");
inline const base::Error ErrStrokeNotCompleted =
    base::Error::New("ANNOTATION_STROKE_NOT_COMPLETED");

struct SurfaceDescriptor {
  base::Bytes SurfaceID;
  uint32_t SurfaceGeneration = 0;
};

struct Point {
  uint32_t X = 0;
  uint32_t Y = 0;
  bool operator==(const Point&) const = default;
};

// One ink event. Point, Width and RGBA belong to BeginStroke, Points to
// AppendPoints; StrokeID to every kind but ClearSurface. Fields a kind does
// not carry are neither checked nor sent, and are zero after decoding.
struct Event {
  base::Bytes SurfaceID;
  base::Bytes StrokeID;
  uint32_t SurfaceGeneration = 0;
  uint32_t Sequence = 0;
  uint32_t Kind = 0;
  uint32_t Width = 0;
  uint32_t RGBA = 0;  // carried and stored, never interpreted
  annotation::Point Point;
  std::vector<annotation::Point> Points;
};

struct Header {
  uint32_t Generation = 0;
  base::Bytes GrantID;
  base::Bytes LaneID;
  uint32_t Direction = 0;
  base::Bytes SurfaceID;
  uint32_t SurfaceGeneration = 0;
  uint32_t Sequence = 0;
  uint32_t EventKind = 0;
  uint32_t CiphertextLength = 0;
};

struct EncryptedEvent {
  annotation::Header Header;
  base::Bytes Ciphertext;
  base::Bytes AAD;  // rebuilt by UnmarshalEncrypted
};

using Context = featureframe::Context;
using KeyMaterial = featureframe::KeyMaterial;

struct ReceiverContext {
  featureframe::Context Context;
  base::Bytes SurfaceID;
  uint32_t SurfaceGeneration = 0;
};

struct Stroke {
  base::Bytes StrokeID;
  uint32_t Width = 0;
  uint32_t RGBA = 0;
  std::vector<annotation::Point> Points;
};

// A receiver's published state: deep copies. Active is in no particular
// order; Completed is in finishing order.
struct Snapshot {
  uint32_t NextSequence = 0;
  std::vector<Stroke> Active;
  std::vector<Stroke> Completed;
  uint32_t TotalPoints = 0;
};

// "KestryFeature/collab.annotation.v1/E2EE-v1".
std::string_view SuiteLabel();

base::Result<base::Bytes> MarshalSurfaceDescriptor(const SurfaceDescriptor& d);
base::Result<SurfaceDescriptor> UnmarshalSurfaceDescriptor(base::ByteView data);
base::Result<base::Bytes> MarshalEvent(const Event& e);
base::Result<Event> UnmarshalEvent(base::ByteView data);
base::Result<base::Bytes> MarshalAAD(const Header& h);
// The frame of e.Header and e.Ciphertext (e.AAD is ignored); with a
// ciphertext of the right length it gives the frame's exact size before
// sealing.
base::Result<base::Bytes> MarshalEncrypted(const EncryptedEvent& e);
base::Result<EncryptedEvent> UnmarshalEncrypted(base::ByteView frame);

base::Result<KeyMaterial> Derive(base::ByteView root_key, const Header& h);
base::Result<base::Bytes> Seal(base::ByteView root_key, const Context& context, const Event& e);
base::Result<Event> Open(base::ByteView root_key, const Context& expected, base::ByteView frame);

// Seals one direction's events. Thread-safe.
class Sender {
 public:
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender();

  // Seals `e` under the next sequence, with the sender's surface. The
  // sequence is used up before sealing, so a failed seal still consumes it.
  base::Result<base::Bytes> Seal(const Event& e);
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

// Checks the order of one direction's frames and keeps its stroke set.
// Thread-safe.
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // Opens and applies the next frame; a refusal changes nothing.
  base::Result<Event> Receive(base::ByteView frame);
  // Whether the stroke set would accept `e` as the next event (with the
  // receiver's surface and next sequence filled in). Changes nothing.
  base::Error Check(const Event& e);
  annotation::Snapshot Snapshot();
  void Close();

 private:
  friend base::Result<std::unique_ptr<Receiver>> NewReceiver(base::ByteView,
                                                             const ReceiverContext&);
  Receiver() = default;
  base::Error CheckApply(const Event& e) const REQUIRES(mu_);
  void Apply(const Event& e) REQUIRES(mu_);
  void ClearStrokes() REQUIRES(mu_);

  base::Mutex mu_;
  base::SecretBytes root_ GUARDED_BY(mu_);
  ReceiverContext context_ GUARDED_BY(mu_);
  uint32_t next_ GUARDED_BY(mu_) = 1;
  uint32_t total_ GUARDED_BY(mu_) = 0;
  std::map<base::Bytes, Stroke> active_ GUARDED_BY(mu_);
  std::vector<Stroke> completed_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

base::Result<std::unique_ptr<Receiver>> NewReceiver(base::ByteView root_key,
                                                    const ReceiverContext& context);

}  // namespace kestry::protocol::annotation

#endif  // KESTRY_INTERNAL_PROTOCOL_ANNOTATION_ANNOTATION_H_

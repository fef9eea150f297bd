// Bundle assembly: turns diagnostics values this side has already captured
// and verified into one diagnostic bundle (the document with its four
// entries, its digest and the descriptor that announces it). Pure and
// deterministic, bounded to 5 s on the caller's clock; no I/O, no threads.
#ifndef KESTRY_INTERNAL_DIAGNOSTICBUNDLE_DIAGNOSTICBUNDLE_H_
#define KESTRY_INTERNAL_DIAGNOSTICBUNDLE_DIAGNOSTICBUNDLE_H_

#include <optional>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/protocol/devicehealth/devicehealth.h"
#include "internal/protocol/diagnosticbundle/diagnosticbundle.h"
#include "internal/protocol/logtail/logtail.h"
#include "internal/protocol/networkdiagnostics/networkdiagnostics.h"
#include "internal/protocol/servicestatus/servicestatus.h"

namespace kestry::diagnosticbundle {

namespace proto = protocol::diagnosticbundle;

inline const base::Error ErrAssemblyContextInvalid =
    base::Error::New("DIAGNOSTIC_BUNDLE_ASSEMBLY_CONTEXT_INVALID");
inline const base::Error ErrAssemblyCanceled =
    base::Error::New("DIAGNOSTIC_BUNDLE_ASSEMBLY_CANCELED");
inline const base::Error ErrAssemblyTimeout =
    base::Error::New("DIAGNOSTIC_BUNDLE_ASSEMBLY_TIMEOUT");
inline const base::Error ErrUnavailableReasonRequired =
    base::Error::New("DIAGNOSTIC_BUNDLE_UNAVAILABLE_REASON_REQUIRED");

struct Fixtures {
  base::Bytes BundleID;
  uint32_t BundleGeneration = 0;
  uint32_t Direction = 0;
  uint32_t SectionMask = 0;
  uint32_t ChunkBytes = 0;          // 0: 4096
  uint32_t MaximumSealedBytes = 0;  // 0: 81920
  std::optional<protocol::devicehealth::Snapshot> Health;
  std::optional<protocol::networkdiagnostics::Snapshot> Network;
  // An absent list and a present but empty one are different inputs.
  std::optional<std::vector<protocol::logtail::Event>> Logs;
  std::optional<protocol::servicestatus::Snapshot> Service;
  uint32_t HealthUnavailableReason = 0;
  uint32_t NetworkUnavailableReason = 0;
  uint32_t LogUnavailableReason = 0;
  uint32_t ServiceUnavailableReason = 0;
};

struct Result {
  proto::ResourceDescriptor Descriptor;
  base::Bytes Document;
  base::Bytes Digest;
  // Overwrites the byte strings and resets every field.
  void Zero();
  // A copy of the descriptor with its own byte strings.
  proto::ResourceDescriptor DescriptorValue() const { return Descriptor; }
};

using Clock = proto::Clock;

// Assembly on the system clock.
base::Result<Result> AssembleWithContext(const base::Context* ctx, const Fixtures& f);
// Assembly on `clock` (empty: the system clock).
base::Result<Result> Assemble(const base::Context* ctx, const Fixtures& f, const Clock& clock);

}  // namespace kestry::diagnosticbundle

#endif  // KESTRY_INTERNAL_DIAGNOSTICBUNDLE_DIAGNOSTICBUNDLE_H_

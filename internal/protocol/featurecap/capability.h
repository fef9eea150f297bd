// Capability records: the negotiation of one feature between the two ends of
// a Peer Session v2 or a TCP tunnel.
//
//   Advertisement (97)  the features an end offers
//   Request (98)        one feature with limits
//   Grant (99)          an answer to one request, never wider than it
//   Revoke (100)        the end of a grant
//
// Each is one canonical CBOR array led by its tag and the version 1. Writers
// check the value against the feature table before encoding; readers decode
// strictly, run the same checks and accept a record only if re-encoding the
// decoded value gives back the input byte for byte. The records travel
// sealed inside control records; this unit only encodes and checks.
#ifndef KESTRY_INTERNAL_PROTOCOL_FEATURECAP_CAPABILITY_H_
#define KESTRY_INTERNAL_PROTOCOL_FEATURECAP_CAPABILITY_H_

#include <cstdint>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/protocol/featurecap/featurecap.h"

namespace kestry::protocol::featurecap {

inline constexpr uint32_t AdvertisementKind = 97;
inline constexpr uint32_t RequestKind = 98;
inline constexpr uint32_t GrantKind = 99;
inline constexpr uint32_t RevokeKind = 100;
inline constexpr uint32_t Version = 1;
// Request and grant ids.
inline constexpr size_t IDBytes = 16;
// Longest resource descriptor.
inline constexpr size_t MaxResourceBytes = 512;
// Shortest requested duration or grant validity.
inline constexpr uint32_t MinDurationMS = 1000;

struct Advertisement {
  uint32_t Generation = 0;
  std::vector<featurecap::Feature> Features;

  friend bool operator==(const Advertisement&, const Advertisement&) = default;
};

struct Request {
  uint32_t Generation = 0;
  base::Bytes RequestID;
  featurecap::Feature Feature = 0;
  base::Bytes ResourceDescriptor;
  uint32_t RequestedDurationMS = 0;
  uint32_t MaxStreams = 0;
  uint32_t MaxBytes = 0;

  friend bool operator==(const Request&, const Request&) = default;
};

struct Grant {
  uint32_t Generation = 0;
  base::Bytes RequestID;
  base::Bytes GrantID;
  featurecap::Feature Feature = 0;
  base::Bytes ResourceDescriptor;
  uint32_t ValidForMS = 0;
  uint32_t MaxStreams = 0;
  uint32_t MaxBytes = 0;

  friend bool operator==(const Grant&, const Grant&) = default;
};

struct Revoke {
  uint32_t Generation = 0;
  base::Bytes GrantID;
  uint32_t ReasonCode = 0;

  friend bool operator==(const Revoke&, const Revoke&) = default;
};

// Writers: the record's checks, then its canonical bytes. The generation is
// not checked (the session compares it with its own).
base::Result<base::Bytes> MarshalAdvertisement(const Advertisement& value);
base::Result<base::Bytes> MarshalAdvertisement(uint32_t generation,
                                               const std::vector<Feature>& features);
base::Result<base::Bytes> MarshalRequest(const Request& value);
base::Result<base::Bytes> MarshalGrant(const Grant& value);
base::Result<base::Bytes> MarshalRevoke(const Revoke& value);
base::Result<base::Bytes> MarshalRevoke(uint32_t generation, base::ByteView grant_id,
                                        uint32_t reason_code);

// Strict readers: the exact canonical record that passes its writer's checks,
// or the first error (the codec's or the record's own code).
base::Result<Advertisement> UnmarshalAdvertisement(base::ByteView data);
base::Result<Request> UnmarshalRequest(base::ByteView data);
base::Result<Grant> UnmarshalGrant(base::ByteView data);
base::Result<Revoke> UnmarshalRevoke(base::ByteView data);

// Checks that `grant` answers `request` without widening it: both valid on
// their own, then the same generation, request id, feature and descriptor,
// and validity, streams and bytes each no larger than requested.
base::Error ValidateGrantWithinRequest(const Request& request, const Grant& grant);

}  // namespace kestry::protocol::featurecap

#endif  // KESTRY_INTERNAL_PROTOCOL_FEATURECAP_CAPABILITY_H_

// The exact TCP endpoint a tunnel grant is about: one numeric IPv4 or IPv6
// address and a port, with no host name, wildcard or scope. Its canonical
// encoding is the resource descriptor that both ends compare byte for byte:
//
//   [129, 1, family (4 or 6), address (4 or 16 bytes), port (1 to 65535)]
//
// 127.0.0.1 port 22 is 85 18 81 01 04 44 7F 00 00 01 16. Pure: no I/O, no
// threads.
#ifndef KESTRY_INTERNAL_PROTOCOL_TCPRESOURCE_TCPRESOURCE_H_
#define KESTRY_INTERNAL_PROTOCOL_TCPRESOURCE_TCPRESOURCE_H_

#include <cstdint>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace kestry::protocol::tcpresource {

inline constexpr uint32_t DescriptorKind = 129;
inline constexpr uint32_t Version = 1;
inline constexpr uint32_t AddressFamilyIPv4 = 4;
inline constexpr uint32_t AddressFamilyIPv6 = 6;

inline const base::Error ErrAddressFamilyInvalid = base::Error::New("TCP_ADDRESS_FAMILY_INVALID");
inline const base::Error ErrAddressInvalid = base::Error::New("TCP_ADDRESS_INVALID");
inline const base::Error ErrPortInvalid = base::Error::New("TCP_PORT_INVALID");
inline const base::Error ErrAddressUnspecified = base::Error::New("TCP_ADDRESS_UNSPECIFIED");
inline const base::Error ErrAddressBroadcast = base::Error::New("TCP_ADDRESS_BROADCAST");
inline const base::Error ErrAddressMulticast = base::Error::New("TCP_ADDRESS_MULTICAST");
inline const base::Error ErrLinkLocalRequiresScope =
    base::Error::New("TCP_IPV6_LINK_LOCAL_REQUIRES_SCOPE");
inline const base::Error ErrIPv4MappedForbidden =
    base::Error::New("TCP_IPV4_MAPPED_IPV6_FORBIDDEN");
inline const base::Error ErrDescriptorInvalid = base::Error::New("TCP_ENDPOINT_DESCRIPTOR_INVALID");
inline const base::Error ErrVersionMismatch =
    base::Error::New("TCP_ENDPOINT_DESCRIPTOR_VERSION_MISMATCH");
inline const base::Error ErrNonCanonical =
    base::Error::New("TCP_ENDPOINT_DESCRIPTOR_NON_CANONICAL");
inline const base::Error ErrListenerRequiresLoopback =
    base::Error::New("TCP_LISTENER_REQUIRES_LOOPBACK");
inline const base::Error ErrFeatureMismatch = base::Error::New("TCP_ENDPOINT_FEATURE_MISMATCH");

struct Descriptor {
  uint32_t AddressFamily = 0;
  base::Bytes Address;  // network order: 4 bytes for IPv4, 16 for IPv6
  uint32_t Port = 0;

  bool operator==(const Descriptor&) const = default;
};

// Validates, then encodes canonically. Errors: the validation codes above.
base::Result<base::Bytes> Marshal(const Descriptor& d);

// Decodes exactly one canonical descriptor and validates it. On failure no
// descriptor is returned. Errors: "CBOR_TRUNCATED_OR_OVERSIZED" for an empty
// or over-long input, "CBOR_ARRAY_TOO_LARGE", "CBOR_TRAILING_DATA", the
// descriptor and validation codes above.
base::Result<Descriptor> Unmarshal(base::ByteView data);

// The descriptor's own rules, then the feature's: 514 (loopback listener)
// needs IsLoopback, 513 and 515 take any valid descriptor, other features
// give ErrFeatureMismatch.
base::Error ValidateForFeature(uint32_t feature, const Descriptor& d);

// 127.0.0.0/8 or ::1; false for an invalid descriptor.
bool IsLoopback(const Descriptor& d);

}  // namespace kestry::protocol::tcpresource

#endif  // KESTRY_INTERNAL_PROTOCOL_TCPRESOURCE_TCPRESOURCE_H_

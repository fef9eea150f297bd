/*
 * Encodes and decodes TCP endpoint descriptors and decides which features may use them. One
 * private check holds the address and port rules, and each public function runs it before it
 * trusts a descriptor's fields. Decoding reads the fields in order, checks them, encodes the
 * result again and compares the bytes. Nothing is kept between calls.
 */
#include "internal/protocol/tcpresource/tcpresource.h"

#include <algorithm>

#include "internal/protocol/cbor/cbor.h"

namespace kestry::protocol::tcpresource {
namespace {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Result;

constexpr uint32_t kFeatureTCPConnect = 513;
constexpr uint32_t kFeatureTCPListen = 514;
constexpr uint32_t kFeatureSSHForward = 515;
constexpr uint32_t kMaxPort = 65535;

// Returns 0 for an unknown family, which Unmarshal uses to stop before it reads the address.
size_t addressLength(uint32_t family) {
  return family == AddressFamilyIPv4 ? 4 : family == AddressFamilyIPv6 ? 16 : 0;
}

// The order matters: the length must be proven before the address bytes are indexed, and the first
// broken rule decides the error.
Error validate(const Descriptor& d) {
  if (d.AddressFamily != AddressFamilyIPv4 && d.AddressFamily != AddressFamilyIPv6) {
    return ErrAddressFamilyInvalid;
  }
  if (d.Address.size() != addressLength(d.AddressFamily)) return ErrAddressInvalid;
  if (d.Port == 0 || d.Port > kMaxPort) return ErrPortInvalid;
  const Bytes& a = d.Address;
  if (std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; })) {
    return ErrAddressUnspecified;
  }
  if (d.AddressFamily == AddressFamilyIPv4) {
    if (std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0xFF; })) {
      return ErrAddressBroadcast;
    }
    if (a[0] >= 224 && a[0] <= 239) return ErrAddressMulticast;
    return {};
  }
  if (a[0] == 0xFF) return ErrAddressMulticast;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match, while fec0 gives
  // 0xC0 and passes.
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return ErrLinkLocalRequiresScope;
  bool mapped = std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                a[10] == 0xFF && a[11] == 0xFF;
  if (mapped) return ErrIPv4MappedForbidden;
  return {};
}

}  // namespace

Result<Bytes> Marshal(const Descriptor& d) {
  KESTRY_RETURN_IF_ERROR(validate(d));
  cbor::Encoder enc;
  enc.Array(5);
  enc.Uint(DescriptorKind);
  enc.Uint(Version);
  enc.Uint(d.AddressFamily);
  enc.Bytes(d.Address);
  enc.Uint(d.Port);
  return enc.Output();
}

Result<Descriptor> Unmarshal(ByteView data) {
  KESTRY_ASSIGN_OR_RETURN(cbor::Decoder dec, cbor::NewDecoder(data));
  KESTRY_RETURN_IF_ERROR(dec.Array(5, ErrDescriptorInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(DescriptorKind, ErrDescriptorInvalid));
  KESTRY_RETURN_IF_ERROR(dec.ExactUint(Version, ErrVersionMismatch));
  Descriptor d;
  KESTRY_ASSIGN_OR_RETURN(d.AddressFamily, dec.Uint32(ErrAddressFamilyInvalid));
  size_t length = addressLength(d.AddressFamily);
  if (length == 0) return ErrAddressFamilyInvalid;
  KESTRY_ASSIGN_OR_RETURN(d.Address, dec.BytesExact(length, ErrAddressInvalid));
  KESTRY_ASSIGN_OR_RETURN(d.Port, dec.Uint32(ErrPortInvalid));
  KESTRY_RETURN_IF_ERROR(dec.Done());
  KESTRY_RETURN_IF_ERROR(validate(d));
  KESTRY_ASSIGN_OR_RETURN(Bytes again, Marshal(d));
  // Equal values in a longer encoding would otherwise yield the same descriptor from different
  // bytes.
  if (!std::equal(again.begin(), again.end(), data.begin(), data.end())) return ErrNonCanonical;
  return d;
}

Error ValidateForFeature(uint32_t feature, const Descriptor& d) {
  KESTRY_RETURN_IF_ERROR(validate(d));
  switch (feature) {
    case kFeatureTCPListen:
      return IsLoopback(d) ? Error() : ErrListenerRequiresLoopback;
    case kFeatureTCPConnect:
    case kFeatureSSHForward:
      return {};
    default:
      return ErrFeatureMismatch;
  }
}

bool IsLoopback(const Descriptor& d) {
  if (validate(d)) return false;
  if (d.AddressFamily == AddressFamilyIPv4) return d.Address[0] == 127;
  return std::all_of(d.Address.begin(), d.Address.begin() + 15, [](uint8_t b) { return b == 0; }) &&
         d.Address[15] == 1;
}

}  // namespace kestry::protocol::tcpresource

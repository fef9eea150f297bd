/*
 * Derives one record's AES-256-GCM key and nonce from a root key, a label and the encoded header
 * record, and uses them to seal or open that record. A derivation returns a KeyMaterial, which
 * sealing and opening then take together with the same header record as associated data. Since the
 * nonce depends on nothing but those derivation inputs, a header record must not serve two
 * different plaintexts under one root key and label. The framing code finds the header's last item
 * by length alone, without parsing CBOR.
 */
#include "internal/protocol/featureframe/featureframe.h"

#include <algorithm>
#include <cstring>

#include "internal/base/crypto.h"
#include "internal/base/wiped_array.h"
#include "internal/protocol/cbor/cbor.h"

namespace kestry::protocol::featureframe {

namespace crypto = base::crypto;

std::string SuiteLabel(std::string_view profile_name) {
  std::string label = "KestryFeature/";
  label.append(profile_name);
  label.append("/E2EE-v1");
  return label;
}

void KeyMaterial::Zero() {
  Key.Wipe();
  Nonce.Wipe();
  LabeledInfo.Wipe();
}

base::SecretBytes HkdfExpand(base::ByteView prk, base::ByteView info, size_t length) {
  // HKDF numbers its blocks in one byte, hence the upper bound. A refused length and a failed
  // expansion look the same to the caller.
  if (length < 1 || length > MaxExpandBytes) return {};
  base::SecretBytes out(length);
  if (crypto::HkdfExpandSha512(prk, info, out.mutable_view())) return {};
  return out;
}

namespace {

// Splits 44 bytes of key schedule output into a fresh KeyMaterial.
KeyMaterial Split(base::ByteView output, base::SecretBytes&& info) {
  KeyMaterial m;
  m.Key = base::SecretBytes(output.subspan(0, RecordKeyBytes));
  m.Nonce = base::SecretBytes(output.subspan(RecordKeyBytes, NonceBytes));
  m.LabeledInfo = std::move(info);
  return m;
}

}  // namespace

base::Result<KeyMaterial> DeriveFormA(base::ByteView root_key, std::string_view label,
                                      base::ByteView aad, const base::Error& root_key_invalid,
                                      const base::Error& key_derivation_failed) {
  if (root_key.size() != FormARootKeyBytes) return root_key_invalid;
  // info = big-endian 16-bit output length, label, header record.
  base::SecretBytes info(2 + label.size() + aad.size());
  // 44 is 0x002C: the shift gives 0x00 and the mask gives 0x2C.
  info[0] = uint8_t(KeyMaterialBytes >> 8);
  info[1] = uint8_t(KeyMaterialBytes & 0xff);
  std::memcpy(info.data() + 2, label.data(), label.size());
  // An empty view may hold a null pointer, which memcpy does not allow even for zero bytes.
  if (!aad.empty()) std::memcpy(info.data() + 2 + label.size(), aad.data(), aad.size());
  // 44 bytes are the first block of the expansion: HMAC(root, info || 0x01).
  base::WipedArray<KeyMaterialBytes> block;
  if (crypto::HkdfExpandSha512(root_key, info.view(), block.view())) {
    return key_derivation_failed;
  }
  return Split(block.bytes, std::move(info));
}

base::Result<KeyMaterial> DeriveFormB(base::ByteView root_key, std::string_view label,
                                      base::ByteView aad, const base::Error& root_key_invalid) {
  if (root_key.size() != FormBRootKeyBytes) return root_key_invalid;
  // The one HMAC block of HKDF-Expand for 44 bytes: label || aad || 0x01.
  base::SecretBytes input(label.size() + aad.size() + 1);
  std::memcpy(input.data(), label.data(), label.size());
  if (!aad.empty()) std::memcpy(input.data() + label.size(), aad.data(), aad.size());
  input[input.size() - 1] = 0x01;
  base::WipedArray<KeyMaterialBytes> block;
  // The expansion appends the counter byte 0x01 itself, so it gets the input without its last
  // byte. A failure has no code of its own here and shares root_key_invalid.
  if (crypto::HkdfExpandSha512(root_key, input.view().first(input.size() - 1), block.view())) {
    return root_key_invalid;
  }
  return Split(block.bytes, std::move(input));
}

base::Bytes FrameFromAAD(base::ByteView aad, base::ByteView ciphertext) {
  // A CBOR head is as long for an unsigned integer as for a byte string of the same value, so this
  // is also the size of the integer to drop: 1 byte for 20, 3 bytes for 300.
  const size_t last = cbor::HeadLength(uint32_t(ciphertext.size()));
  // The comparison keeps the unsigned subtraction from wrapping when aad is shorter than the head.
  const size_t prefix = aad.size() >= last ? aad.size() - last : 0;
  base::Bytes frame;
  frame.reserve(prefix + cbor::HeadLength(uint32_t(ciphertext.size())) + ciphertext.size());
  frame.insert(frame.end(), aad.begin(), aad.begin() + prefix);
  cbor::AppendHead(frame, cbor::MajorBytes, uint32_t(ciphertext.size()));
  frame.insert(frame.end(), ciphertext.begin(), ciphertext.end());
  return frame;
}

base::Result<base::Bytes> SealFrame(const KeyMaterial& material, base::ByteView aad,
                                    base::ByteView plaintext) {
  const uint32_t sealed_length = uint32_t(plaintext.size() + AEADTagBytes);
  const size_t last = cbor::HeadLength(sealed_length);
  const size_t prefix = aad.size() >= last ? aad.size() - last : 0;
  base::Bytes frame;
  frame.reserve(prefix + last + sealed_length);
  frame.insert(frame.end(), aad.begin(), aad.begin() + prefix);
  cbor::AppendHead(frame, cbor::MajorBytes, sealed_length);
  const size_t body = frame.size();
  frame.resize(body + sealed_length);
  // No ciphertext has been written if this returns early; a failed Seal may have left some, hence
  // the wipe below.
  KESTRY_ASSIGN_OR_RETURN(crypto::AesGcm gcm, crypto::AesGcm::New(material.Key.view()));
  base::Error err = gcm.Seal(material.Nonce.view(), aad, plaintext,
                             base::MutableByteView(frame).subspan(body, sealed_length));
  if (err) {
    base::Wipe(frame);
    return err;
  }
  return frame;
}

bool FrameMatchesAAD(base::ByteView frame, base::ByteView aad, size_t ciphertext_length) {
  // Without this test the cast would drop high bits: 0x100000014 would pass as 20.
  if (ciphertext_length > UINT32_MAX) return false;
  const size_t last = cbor::HeadLength(uint32_t(ciphertext_length));
  if (aad.size() < last) return false;
  const size_t prefix = aad.size() - last;
  // The sizes must agree before the comparisons, because std::equal gets no end for frame. With a
  // 6-byte aad and a length of 20, the frame must have 5 + 1 + 20 = 26 bytes.
  if (frame.size() != prefix + last + ciphertext_length) return false;
  if (!std::equal(aad.begin(), aad.begin() + prefix, frame.begin())) return false;
  uint8_t head[5];
  const size_t n = cbor::PutHead(head, cbor::MajorBytes, uint32_t(ciphertext_length));
  return std::equal(head, head + n, frame.begin() + prefix);
}

base::Result<base::SecretBytes> OpenSealed(const KeyMaterial& material, base::ByteView aad,
                                           base::ByteView sealed,
                                           const base::Error& authentication_failed) {
  // Exactly 16 bytes pass, being the tag of an empty plaintext; fewer would make the subtraction
  // below wrap.
  if (sealed.size() < AEADTagBytes) return authentication_failed;
  base::Result<crypto::AesGcm> gcm = crypto::AesGcm::New(material.Key.view());
  if (!gcm.ok()) return authentication_failed;
  base::SecretBytes plaintext(sealed.size() - AEADTagBytes);
  if (gcm->Open(material.Nonce.view(), aad, sealed, plaintext.mutable_view())) {
    return authentication_failed;  // plaintext wipes itself
  }
  return plaintext;
}

base::Error CheckBinding(uint32_t generation, base::ByteView grant_id, base::ByteView lane_id,
                         uint32_t direction, const Context& expected, const BindingCodes& codes) {
  if (generation != expected.Generation) return codes.GenerationMismatch;
  // The four-iterator form compares lengths too, so an ID of another length is a mismatch and is
  // not read past its end.
  if (!std::equal(grant_id.begin(), grant_id.end(), expected.GrantID.begin(),
                  expected.GrantID.end())) {
    return codes.GrantBindingMismatch;
  }
  if (!std::equal(lane_id.begin(), lane_id.end(), expected.LaneID.begin(), expected.LaneID.end())) {
    return codes.LaneBindingMismatch;
  }
  if (direction != expected.Direction) return codes.DirectionMismatch;
  return {};
}

}  // namespace kestry::protocol::featureframe

/*
 * Exercises admission signing and the header, room id and JSON checks around it. A fixture plays
 * both issuer and client: it makes fresh keys, fills in a payload for its room and signs it into a
 * credential, which the tests hand to SignedAdmission. The results are then taken apart and
 * verified, once with the project's own crypto and once with the openssl command. Tables of
 * altered inputs pin down which error each refusal gives and where the length limits lie.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/protocol/nativeadmission/nativeadmission.h"
#include "internal/rendezvous/rendezvous.h"
#include "internal/signaling/signaling.h"

namespace kestry::rendezvous {
namespace {

namespace na = protocol::nativeadmission;
using base::Bytes;

// Each instance has its own random key pair. The seed has to stay declared before pub, because
// members are initialised in that order and pub is derived from it.
struct Issuer {
  base::SecretBytes seed = *base::crypto::Ed25519GenerateSeed();
  Bytes pub = *base::crypto::Ed25519PublicKey(seed.view());
};

// Room and clock are fixed so that the expected results are repeatable, while the issuer and
// client keys differ in every fixture. The client key is the 32-byte seed followed by its 32-byte
// public key, the layout SignedAdmission splits.
struct Fixture {
  Issuer issuer;
  std::string room = *signaling::DeriveRoomID(Bytes(32, 1));
  Bytes client_key;
  uint32_t now = 1700000000;

  Fixture() {
    auto seed = *base::crypto::Ed25519GenerateSeed();
    client_key.assign(seed.view().begin(), seed.view().end());
    Bytes pub = *base::crypto::Ed25519PublicKey(seed.view());
    client_key.insert(client_key.end(), pub.begin(), pub.end());
  }
  na::CredentialPayload Payload(uint32_t role = na::RoleJoiner) const {
    // Only the public half is hashed, as SignedAdmission does; a hash over all 64 bytes would
    // never match.
    auto d = base::crypto::Sha256(base::ByteView(client_key).last(32));
    return {*base64URLDecodeCanonical(room),
            role,
            Bytes(d.begin(), d.end()),
            Bytes(16, 5),
            now,
            now + 60,
            1};
  }
  // Signs the same input that SignedAdmission rebuilds for its check. The default key id 3 has to
  // agree with the id in Keys(), or the issuer lookup fails.
  Bytes Credential(const na::CredentialPayload& p, uint32_t key_id = 3) const {
    Bytes payload = *na::MarshalCredentialPayload(p);
    Bytes sig = *base::crypto::Ed25519Sign(issuer.seed.view(),
                                           *na::BuildIssuerSignatureInput(key_id, payload));
    return *na::MarshalCredentialEnvelope({key_id, payload, sig});
  }
  TrustedKeys Keys() const { return {{3, issuer.pub}}; }
  // Takes signed 64-bit seconds so that the failure table can pass -1 and 4294967296, which lie
  // outside uint32_t.
  std::chrono::system_clock::time_point At(int64_t sec) const {
    return std::chrono::system_clock::time_point(std::chrono::seconds(sec));
  }
};

TEST(SignedAdmissionTest, HeadersVerifyAndBindTheRequest) {
  Fixture f;
  Bytes credential = f.Credential(f.Payload());
  auto h = SignedAdmission(f.room, na::RoleJoiner, credential, f.client_key, f.Keys(), f.At(f.now));
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_EQ(h->Role, "joiner");
  EXPECT_EQ(h->Credential, base::Base64UrlEncode(credential));
  EXPECT_EQ(h->ProofNonce.size(), 22u);
  Bytes proof = *base::Base64UrlDecode(h->Proof);
  // Record 116: array(4), 116, 1, preimage, signature.
  ASSERT_GT(proof.size(), 70u);
  // The slices count from both ends: six bytes precede the preimage, and two more separate it from
  // the 64-byte signature, so the preimage is 72 bytes shorter than the proof.
  Bytes sig(proof.end() - 64, proof.end());
  Bytes preimage_bytes(proof.begin() + 6, proof.end() - 66);
  auto preimage = na::UnmarshalProofPreimage(preimage_bytes);
  ASSERT_TRUE(preimage.ok()) << preimage.error().text();
  EXPECT_TRUE(
      base::crypto::Ed25519Verify(base::ByteView(f.client_key).last(32), preimage_bytes, sig));
  EXPECT_EQ(base::Base64UrlEncode(preimage->RequestNonce), h->ProofNonce);
  // The path is spelled out here instead of using RendezvousPathPrefix, so a change to that
  // constant makes this check fail.
  auto path = base::crypto::Sha256(base::AsBytes("/api/rendezvous/" + f.room));
  EXPECT_EQ(preimage->PathDigest, Bytes(path.begin(), path.end()));
  EXPECT_EQ(preimage->IssuedAtSec, f.now);

  auto again =
      SignedAdmission(f.room, na::RoleJoiner, credential, f.client_key, f.Keys(), f.At(f.now));
  ASSERT_TRUE(again.ok());
  // The credential is merely encoded and stays the same, but a fresh nonce enters the signed
  // preimage, so the proof changes with every call.
  EXPECT_EQ(again->Credential, h->Credential);
  EXPECT_NE(again->Proof, h->Proof);
  EXPECT_NE(again->ProofNonce, h->ProofNonce);

  // Twenty seconds behind the issuer: the proof is dated at the credential.
  auto behind =
      SignedAdmission(f.room, na::RoleJoiner, credential, f.client_key, f.Keys(), f.At(f.now - 20));
  ASSERT_TRUE(behind.ok()) << behind.error().text();
}

// Apart from the renamed key id, which also needs a second trusted id, each row changes one
// argument of a call that would otherwise succeed. The expected error therefore shows which check
// stopped it.
TEST(SignedAdmissionTest, FailureTable) {
  Fixture f;
  Bytes good = f.Credential(f.Payload());
  Bytes altered = good;
  // The flipped bit leaves an envelope that still parses, so the refusal comes from the signature
  // check.
  altered[40] ^= 1;
  Bytes bad_key = f.client_key;
  // Byte 63 is the end of the public half. The seed stays intact, so the key derived from it no
  // longer equals that half.
  bad_key[63] ^= 1;
  TrustedKeys short_key{{3, Bytes(31, 0)}};
  // Both ids lead to the same key, so the lookup of id 4 succeeds and only the id inside the
  // signed input can make the signature fail.
  TrustedKeys two{{3, f.issuer.pub}, {4, f.issuer.pub}};
  na::CredentialEnvelope renamed = *na::UnmarshalCredentialEnvelope(good);
  renamed.KeyID = 4;
  struct Case {
    std::string name;
    std::string room;
    uint32_t role;
    Bytes credential;
    Bytes key;
    TrustedKeys keys;
    int64_t now;
    base::Error want;
  };
  // The rows follow the order of the checks in SignedAdmission: clock, room and key size, then
  // issuer, signature, key halves and finally the credential's context.
  std::vector<Case> cases = {
      {"before 1970", f.room, 2, good, f.client_key, f.Keys(), -1,
       ErrAdmissionConfigurationInvalid},
      {"after 2106", f.room, 2, good, f.client_key, f.Keys(), 4294967296,
       ErrAdmissionConfigurationInvalid},
      {"room 42", f.room.substr(1), 2, good, f.client_key, f.Keys(), f.now,
       ErrAdmissionConfigurationInvalid},
      {"32-byte key", f.room, 2, good, Bytes(32, 1), f.Keys(), f.now,
       ErrAdmissionConfigurationInvalid},
      {"unknown key id",
       f.room,
       2,
       good,
       f.client_key,
       {{9, f.issuer.pub}},
       f.now,
       ErrAdmissionIssuerUnknown},
      {"31-byte trusted key", f.room, 2, good, f.client_key, short_key, f.now,
       ErrAdmissionIssuerUnknown},
      {"altered payload", f.room, 2, altered, f.client_key, f.Keys(), f.now,
       na::ErrIssuerSignatureInvalid},
      {"renamed key id", f.room, 2, *na::MarshalCredentialEnvelope(renamed), f.client_key, two,
       f.now, na::ErrIssuerSignatureInvalid},
      {"key halves differ", f.room, 2, good, bad_key, f.Keys(), f.now,
       ErrAdmissionClientKeyInvalid},
      {"other room", *signaling::DeriveRoomID(Bytes(32, 2)), 2, good, f.client_key, f.Keys(), f.now,
       na::ErrRoomMismatch},
      {"other role", f.room, 1, good, f.client_key, f.Keys(), f.now, na::ErrRoleMismatch},
      {"role 3", f.room, 3, good, f.client_key, f.Keys(), f.now, na::ErrRoleInvalid},
      {"31 s behind", f.room, 2, good, f.client_key, f.Keys(), f.now - 31, na::ErrNotYetValid},
  };
  for (const auto& c : cases) {
    auto h = SignedAdmission(c.room, c.role, c.credential, c.key, c.keys, f.At(c.now));
    EXPECT_EQ(h.error().text(), c.want.text()) << c.name;
  }
  // Another client's key.
  Fixture other;
  // The other fixture's key halves do match each other, so this call gets past that check and
  // fails on the key hash held in the credential.
  auto h = SignedAdmission(f.room, 2, good, other.client_key, f.Keys(), f.At(f.now));
  EXPECT_TRUE(base::Is(h.error(), na::ErrClientKeyMismatch));
}

// Has a second implementation confirm both signatures, so that a mistake shared by the project's
// signing and verifying code would show. It needs an openssl command that supports -rawin.
TEST(SignedAdmissionTest, SignaturesVerifyWithOpenSSLCommand) {
  Fixture f;
  Bytes credential = f.Credential(f.Payload());
  auto h = SignedAdmission(f.room, 2, credential, f.client_key, f.Keys(), f.At(f.now));
  ASSERT_TRUE(h.ok());
  char dir_template[] = "/tmp/kestry-admission-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  // Copied only after mkdtemp, which writes the real directory name over the X characters in the
  // array.
  const std::string dir = dir_template;
  auto write = [&](const std::string& name, base::ByteView data) {
    // The temporary stream closes at the end of the statement, so the data is on file before
    // openssl opens it.
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  };
  // SubjectPublicKeyInfo of an Ed25519 key: fixed 12-byte prefix, then the key.
  auto spki = [](base::ByteView key) {
    Bytes der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    der.insert(der.end(), key.begin(), key.end());
    return der;
  };
  auto envelope = *na::UnmarshalCredentialEnvelope(credential);
  write("issuer.der", spki(f.issuer.pub));
  write("input", *na::BuildIssuerSignatureInput(envelope.KeyID, envelope.PayloadBytes));
  write("input.sig", envelope.Signature);
  Bytes proof = *base::Base64UrlDecode(h->Proof);
  write("client.der", spki(base::ByteView(f.client_key).last(32)));
  write("preimage", Bytes(proof.begin() + 6, proof.end() - 66));
  write("preimage.sig", Bytes(proof.end() - 64, proof.end()));
  auto verify = [&](const std::string& key, const std::string& in) {
    // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin. The
    // signature is looked up under the input's name plus ".sig".
    const std::string cmd = "openssl pkeyutl -verify -pubin -keyform DER -inkey " + dir + "/" +
                            key + " -rawin -in " + dir + "/" + in + " -sigfile " + dir + "/" + in +
                            ".sig >/dev/null 2>&1";
    return std::system(cmd.c_str());
  };
  EXPECT_EQ(verify("issuer.der", "input"), 0);
  EXPECT_EQ(verify("client.der", "preimage"), 0);
  // Failed EXPECT checks do not end the test, so the directory is removed even when a signature is
  // refused.
  std::system(("rm -rf " + dir).c_str());
}

TEST(AdmissionHeadersTest, Validation) {
  // Runs of 'A' decode to zero bytes and leave no unused bits set, so they are canonical at these
  // lengths: 240 characters give 180 bytes, 272 give 204 and 22 give 16.
  const std::string cred(240, 'A'), proof(272, 'A'), nonce(22, 'A');
  struct Case {
    std::string name;
    AdmissionHeaders h;
    bool ok;
  };
  // The 23-character nonce is valid base64url for 17 bytes, so only the exact length check refuses
  // it.
  std::vector<Case> cases = {
      {"empty", {}, true},
      {"full", {"creator", cred, proof, nonce}, true},
      {"joiner", {"joiner", "AA", "AA", nonce}, true},
      {"capital", {"Creator", "AA", "AA", nonce}, false},
      {"241 credential", {"joiner", cred + "A", "AA", nonce}, false},
      {"273 proof", {"joiner", "AA", proof + "A", nonce}, false},
      {"21 nonce", {"joiner", "AA", "AA", nonce.substr(1)}, false},
      {"23 nonce", {"joiner", "AA", "AA", nonce + "A"}, false},
      {"padding", {"joiner", "AA==", "AA", nonce}, false},
      {"slash", {"joiner", "A/", "AA", nonce}, false},
      {"unused bits", {"joiner", "AB", "AA", nonce}, false},
      {"partly empty", {"joiner", "", "AA", nonce}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateAdmissionHeaders(c.h).ok(), c.ok) << c.name;
  }
}

TEST(AdmissionHelpersTest, RoomIDAndStrictJSON) {
  const std::string room = *signaling::DeriveRoomID(Bytes(32, 1));
  EXPECT_TRUE(isCanonicalRoomID(room));
  EXPECT_FALSE(isCanonicalRoomID(room.substr(1)));
  EXPECT_FALSE(isCanonicalRoomID(room + "A"));
  // Same bytes, non-zero unused bits in the last character.
  std::string noisy = base::Base64UrlEncode(Bytes(32, 0));
  // 32 zero bytes encode to 43 'A's, the last carrying four data bits and two unused ones. 'B'
  // sets the lowest unused bit, so the length still fits and only the canonical decoding refuses
  // it.
  noisy.back() = 'B';
  EXPECT_FALSE(isCanonicalRoomID(noisy));
  // Whitespace after the value is allowed; a second value or a stray brace is not.
  EXPECT_TRUE(decodeStrictJSON("{\"a\":1} \n").ok());
  EXPECT_TRUE(base::Is(decodeStrictJSON("{\"a\":1}{}").error(), ErrTrailingJSON));
  EXPECT_TRUE(base::Is(decodeStrictJSON("{\"a\":1}}").error(), ErrTrailingJSON));
  // Ten nested arrays exceed the depth limit of 8.
  EXPECT_FALSE(decodeStrictJSON("[[[[[[[[[[1]]]]]]]]]]").ok());
  EXPECT_TRUE(base64URLDecodeCanonical("")->empty());
  EXPECT_TRUE(base::Is(base64URLDecodeCanonical("AA\n").error(), ErrInvalidBase64URL));
}

}  // namespace
}  // namespace kestry::rendezvous

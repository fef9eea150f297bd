// Deterministic identities and signed records for this unit's tests.
#ifndef KESTRY_INTERNAL_CHAT_TEST_UTIL_H_
#define KESTRY_INTERNAL_CHAT_TEST_UTIL_H_

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/chat/profiles.h"
#include "internal/chat/records.h"

namespace kestry::chat::testing {

// An identity whose keys all derive from `n`, so tests are repeatable.
inline Identity TestIdentity(uint8_t n, std::string name = "device") {
  base::Bytes seed(32, n);
  base::Bytes pub = *base::crypto::Ed25519PublicKey(seed);
  Identity id;
  // The private key is the 32-byte seed followed by its 32-byte public key, 64 bytes in all, the
  // usual expanded layout for Ed25519.
  base::Bytes priv = seed;
  priv.insert(priv.end(), pub.begin(), pub.end());
  id.Private = base::SecretBytes(std::move(priv));
  // The offsets give the three secrets of one identity different fill bytes: n = 2 yields 2, 102
  // and 202. The casts wrap modulo 256, so n = 60 fills Storage with 4.
  id.Exchange = base::SecretBytes(base::Bytes(32, static_cast<uint8_t>(n + 100)));
  id.Storage = base::SecretBytes(base::Bytes(32, static_cast<uint8_t>(n + 200)));
  id.Name = std::move(name);
  return id;
}

// Zeros with `n` as the last two lowercase hex digits, so each `n` has its own ID of 32
// characters: 40 ends in "28".
inline std::string ConvID(uint8_t n) {
  std::string id(32, '0');
  id[30] = "0123456789abcdef"[n >> 4];
  id[31] = "0123456789abcdef"[n & 15];
  return id;
}

// Drops any earlier signature before signing, so a copied or edited record is signed from the same
// unsigned state as a new one. Call it again after changing a field.
inline void Sign(Manifest& m, const Identity& by) {
  m.Signature.reset();
  m.Signature = *sign(m, by.Private.view());
}
inline void Sign(Message& m, const Identity& by) {
  m.Signature.reset();
  m.Signature = *sign(m, by.Private.view());
}
inline void Sign(Receipt& r, const Identity& by) {
  r.Signature.reset();
  r.Signature = *sign(r, by.Private.view());
}
inline void Sign(Profile& p, const Identity& by) {
  p.Signature.reset();
  p.Signature = *sign(p, by.Private.view());
}

// A signed manifest owned by `owner` listing `members` (owner first unless
// the caller lists otherwise).
inline Manifest MakeManifest(const Identity& owner, const std::vector<const Identity*>& members,
                             std::string id, int64_t epoch = 1, std::string previous = "",
                             std::string kind = "group") {
  Manifest m;
  m.ID = std::move(id);
  m.Kind = std::move(kind);
  m.Name = "Room";
  m.Owner = owner.Member().ID;
  m.Epoch = epoch;
  m.Previous = std::move(previous);
  m.Members.emplace();
  for (const Identity* i : members) m.Members->push_back(i->Member());
  Sign(m, owner);
  return m;
}

// The next epoch of `prev` with these members, signed by `owner`.
inline Manifest NextEpoch(const Manifest& prev, const Identity& owner,
                          const std::vector<const Identity*>& members) {
  // The copy keeps the ID, kind, name and owner; its old signature is replaced by `Sign` below.
  Manifest m = prev;
  m.Previous = prev.Hash();
  m.Epoch = prev.Epoch + 1;
  // Starts an empty list in place of the copied one; without this the new members would be
  // appended to those of `prev`.
  m.Members.emplace();
  for (const Identity* i : members) m.Members->push_back(i->Member());
  Sign(m, owner);
  return m;
}

// A signed message by `author` under `man`, addressed to every other member.
inline Message MakeMessage(const Identity& author, const Manifest& man, std::string body,
                           int64_t sequence, std::string id = "") {
  Message m;
  // Passing an ID lets a test build two different messages that share it.
  m.ID = id.empty() ? randomID() : std::move(id);
  m.Conversation = man.ID;
  m.Author = author.Member().ID;
  m.Sequence = sequence;
  m.Epoch = man.Epoch;
  m.Created = "2026-03-01T09:30:05.12Z";
  m.Body = std::move(body);
  m.Targets.emplace();
  for (const Member& mem : *man.Members) {
    if (mem.ID != m.Author) m.Targets->push_back(mem.ID);
  }
  // Sorted by ID, so the list does not depend on the order of members in the manifest.
  std::sort(m.Targets->begin(), m.Targets->end());
  Sign(m, author);
  return m;
}

// The revision is the caller's choice, so a test can send profiles out of order, such as 1, 3, 2.
inline Profile MakeProfile(const Identity& owner, std::string name, int64_t revision) {
  Profile p;
  p.Kind = "nickname.v1";
  Member self = owner.Member();
  p.Member = self.ID;
  p.Public = self.Public;
  p.Name = std::move(name);
  p.Revision = revision;
  Sign(p, owner);
  return p;
}

}  // namespace kestry::chat::testing

#endif  // KESTRY_INTERNAL_CHAT_TEST_UTIL_H_

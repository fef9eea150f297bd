/*
 * Runs owners through sealing and opening, from known-answer vectors to tampering, size limits,
 * the end of the counter space and threads. A fixed root key and attempt id give a sender, whose
 * Seal output goes to a receiver's Open as it is, altered, repeated or out of turn. Both ends must
 * be made with the same generation and direction, because an owner opens only records of its own
 * context, in counter order. A failure closes an owner for good, so cases that each expect an
 * error of their own start from a new receiver.
 */
#include "internal/controlcrypto/controlcrypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/protocol/cbor/cbor.h"
#include "internal/protocol/cbor/cbor_testing.h"
#include "internal/protocol/controlrecord/controlrecord.h"

namespace kestry::controlcrypto {
namespace {

using base::Bytes;
using protocol::cbor::testing::Filled;
using protocol::cbor::testing::Hex;
namespace controlrecord = protocol::controlrecord;

// Root key 00 01 .. 1f, attempt id a0 a1 .. af.
Bytes Root() {
  Bytes b(32);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i);
  return b;
}
Bytes Attempt() { return Hex("a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af"); }

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns one.
std::unique_ptr<Owner> MakeOwner(uint32_t direction, uint32_t generation = 1) {
  auto owner = New(Root(), Attempt(), generation, direction);
  EXPECT_TRUE(owner.ok());
  return std::move(owner).value();
}

// Made with (one command line; SALT and LABEL are the hex of the ASCII salt
// and label, `printf QuendaFoxPlumeR8GravelBay-minty-k4 | xxd -p`):
//   openssl kdf -keylen 44 -kdfopt digest:SHA256
//     -kdfopt hexkey:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
//     -kdfopt hexsalt:$SALT
//     -kdfopt hexinfo:${LABEL}00000001a0a1a2a3a4a5a6a7a8a9aaabacadaeaf01 HKDF
// (and with info ...00000001...02 and ...00000007...02 for the other
// directions), then the counter XORed into the last four bytes by hand.
TEST(ControlCryptoTest, KeyScheduleMatchesOpenSSL) {
  struct Case {
    uint32_t generation, direction, counter;
    const char* hex;
  };
  // The first two cases share one key schedule and differ only in the counter. The tail before the
  // XOR is 22 A8 E8 8C: counter 1 makes it 22 A8 E8 8D, and 01 02 03 04 makes it 23 AA EB 88. The
  // other two change the direction and then the generation, which are HKDF input, so all 44 bytes
  // change.
  const Case cases[] = {
      {1, 1, 1,
       "75 1A D1 73 84 52 C8 0D 66 56 B7 BE C8 65 12 4B D9 FC AA D0 FF E2 06 74 AD 9A 69 37 98 "
       "E4 EE 81 C6 00 9B C9 EC C9 91 EF 22 A8 E8 8D"},
      {1, 1, 0x01020304,
       "75 1A D1 73 84 52 C8 0D 66 56 B7 BE C8 65 12 4B D9 FC AA D0 FF E2 06 74 AD 9A 69 37 98 "
       "E4 EE 81 C6 00 9B C9 EC C9 91 EF 23 AA EB 88"},
      {1, 2, 1,
       "E1 95 C1 7F A5 D1 4B E4 04 77 92 32 C1 1D A7 AC 10 35 60 18 48 2B AD E8 55 52 B0 8E 8A "
       "BE F0 B2 77 EF AD 03 C1 D6 C7 B3 F9 6D 1B E2"},
      {7, 2, 1,
       "F2 43 00 34 BA E0 91 7D 9F 3B 0B C2 2C FB 0A 97 C7 BE F5 93 90 AC E7 7F 14 92 42 70 C9 "
       "6A 59 E7 FA B1 1E 8C 1E 13 FE CA AD BB 11 0B"},
  };
  for (const Case& c : cases) {
    // The size must be exactly 44, since DeriveRecordMaterial answers ErrContext for any other.
    Bytes out(MaterialBytes);
    ASSERT_TRUE(
        DeriveRecordMaterial(Root(), Attempt(), c.generation, c.direction, c.counter, out).ok());
    EXPECT_EQ(out, Hex(c.hex)) << c.generation << "/" << c.direction << "/" << c.counter;
  }
}

// Records computed independently with Python's `cryptography` package:
//   m = HKDF(SHA256(), 44, salt, info).derive(root); m[40:44] ^= counter
//   aad = 87 18 60 01 01 50 <attempt> 01 <counter> <len+16>
//   ct = AESGCM(m[:32]).encrypt(m[32:], plaintext, aad)
//   record = aad without its last item, then the byte-string head and ct
TEST(ControlCryptoTest, SealedRecordsKnownAnswer) {
  auto sender = MakeOwner(1);
  auto first = sender->Seal(base::AsBytes("hello control"));
  ASSERT_TRUE(first.ok()) << first.error().text();
  // 13 bytes of text and the 16-byte tag make 29, above the 23 that fits in a CBOR head's first
  // byte, so the head takes two bytes, 58 1d.
  EXPECT_EQ(*first, Hex("871860010150a0a1a2a3a4a5a6a7a8a9aaabacadaeaf0101581dacadb44c016b27b46eba4b"
                        "cb1b7c919b1968963ee4aa7485347c9b6664"));
  auto second = sender->Seal(base::AsBytes("second"));
  ASSERT_TRUE(second.ok());
  // The counter is now 02. The ciphertext is 6 + 16 = 22 bytes, so its length fits in the one-byte
  // head 56 (0x40 + 22).
  EXPECT_EQ(*second, Hex("871860010150a0a1a2a3a4a5a6a7a8a9aaabacadaeaf0102567398e9c775548c82c27eb4"
                         "beeb97b46e813d0ec34506"));
}

TEST(ControlCryptoTest, SealThenOpenInOrder) {
  auto sender = MakeOwner(1);
  // The receiver takes the sender's direction, not the opposite one: direction names the flow of
  // records and is part of both the key schedule and the header.
  auto receiver = MakeOwner(1);
  for (int i = 1; i <= 5; ++i) {
    std::string text = "record " + std::to_string(i);
    auto rec = sender->Seal(base::AsBytes(text));
    ASSERT_TRUE(rec.ok());
    auto frame = controlrecord::Unmarshal(*rec);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->Header.Counter, uint32_t(i));
    auto plain = receiver->Open(*rec);
    ASSERT_TRUE(plain.ok()) << plain.error().text();
    EXPECT_EQ(base::AsText(plain->view()), text);
  }
  // Both counters name the next record, so five records from 1 leave them at 6.
  EXPECT_EQ(sender->counter(), 6u);
  EXPECT_EQ(receiver->counter(), 6u);
}

TEST(ControlCryptoTest, ReplayClosesTheReceiver) {
  auto sender = MakeOwner(1);
  auto receiver = MakeOwner(1);
  auto rec = sender->Seal(base::AsBytes("once"));
  ASSERT_TRUE(receiver->Open(*rec).ok());
  // The first Open moved the receiver on to counter 2. The replay still says 1, so it misses the
  // fast path, decodes without error and then fails the header comparison before any decryption.
  auto again = receiver->Open(*rec);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().SameAs(ErrContext));
  EXPECT_EQ(again.error().text(), "PEER_SESSION_V2_CONTROL_CONTEXT_MISMATCH");
  EXPECT_TRUE(receiver->closed());
  // This record has counter 2, the very one the receiver was waiting for, so its refusal can only
  // come from the closed state.
  auto next = sender->Seal(base::AsBytes("next"));
  ASSERT_TRUE(next.ok());
  auto later = receiver->Open(*next);
  EXPECT_TRUE(later.error().SameAs(ErrClosed));
  EXPECT_EQ(later.error().text(), "PEER_SESSION_V2_CONTROL_CLOSED");
}

TEST(ControlCryptoTest, ContextMismatches) {
  struct Case {
    const char* name;
    uint32_t generation, direction;
    Bytes attempt;
    int skip;  // records sealed and dropped before the one delivered
  };
  Bytes other_attempt = Attempt();
  // Changes the last byte from af to ae, so the whole id has to be compared for the difference to
  // show.
  other_attempt[15] ^= 1;
  const Case cases[] = {
      {"reflected (other direction)", 1, 2, Attempt(), 0},
      {"other generation", 2, 1, Attempt(), 0},
      {"other attempt", 1, 1, other_attempt, 0},
      {"skipped record", 1, 1, Attempt(), 1},
  };
  for (const Case& c : cases) {
    auto sender = New(Root(), c.attempt, c.generation, c.direction);
    ASSERT_TRUE(sender.ok());
    // One dropped record means the delivered one has counter 2 while the new receiver expects 1.
    for (int i = 0; i < c.skip; ++i) ASSERT_TRUE((*sender)->Seal(base::AsBytes("x")).ok());
    auto rec = (*sender)->Seal(base::AsBytes("payload"));
    ASSERT_TRUE(rec.ok());
    auto receiver = MakeOwner(1);
    auto got = receiver->Open(*rec);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(got.error().SameAs(ErrContext)) << c.name << ": " << got.error().text();
    EXPECT_TRUE(receiver->closed()) << c.name;
  }
}

TEST(ControlCryptoTest, TamperingFailsAndCloses) {
  auto sender = MakeOwner(1);
  auto rec = sender->Seal(base::AsBytes("tamper with me"));
  ASSERT_TRUE(rec.ok());
  // Adds up to 24: array head, two-byte tag, version, generation, the attempt id with its head,
  // direction and counter. The ciphertext head therefore starts at offset 24.
  const size_t leader = 1 + 2 + 1 + 1 + 17 + 1 + 1;  // up to the counter
  struct Case {
    const char* name;
    size_t offset;
    uint8_t mask;
    const base::Error* want;  // null: the cipher's authentication error
  };
  // The 14-byte text gives a 30-byte ciphertext with a two-byte head, so leader + 2 is its first
  // byte. The first two changes leave the framing as expected and reach the cipher. The others
  // break the expected prefix and go to the decoder: generation 0 still decodes and fails as a
  // context mismatch, while the direction, version and tag changes are refused by the decoder
  // itself.
  const Case cases[] = {
      {"ciphertext bit", leader + 2, 0x01, nullptr},
      {"tag bit", rec->size() - 1, 0x80, nullptr},
      {"generation 1 -> 0", 4, 0x01, &ErrContext},
      {"attempt id byte", 6, 0x01, &ErrContext},
      {"direction 1 -> 3", 22, 0x02, &controlrecord::ErrDirectionInvalid},
      {"version 1 -> 0", 3, 0x01, &controlrecord::ErrRecordVersionMismatch},
      {"tag 96 -> 97", 2, 0x01, &controlrecord::ErrRecordInvalid},
  };
  for (const Case& c : cases) {
    Bytes bad = *rec;
    bad[c.offset] ^= c.mask;
    auto receiver = MakeOwner(1);
    auto got = receiver->Open(bad);
    ASSERT_FALSE(got.ok()) << c.name;
    if (c.want == nullptr) {
      EXPECT_TRUE(base::Is(got.error(), base::crypto::ErrAuthentication))
          << c.name << ": " << got.error().text();
    } else {
      EXPECT_TRUE(got.error().SameAs(*c.want)) << c.name << ": " << got.error().text();
    }
    EXPECT_TRUE(receiver->closed()) << c.name;
    // The untouched record no longer opens either: the owner is closed.
    EXPECT_TRUE(receiver->Open(*rec).error().SameAs(ErrClosed)) << c.name;
  }
}

// Plaintext sizes on both sides of each ciphertext length head (1, 2 and 3
// bytes) and the largest, counters past the one-byte head: every record
// opens, and the decoder's own reading of it agrees.
TEST(ControlCryptoTest, EveryLengthHeadOpens) {
  // Starting at 22, the six records use counters 22 to 27, and CBOR needs a second byte for the
  // counter from 24 on, which lengthens the prefix midway.
  auto sender = NewAtCounterForTesting(Root(), Attempt(), 7, 2, 22);
  auto receiver = NewAtCounterForTesting(Root(), Attempt(), 7, 2, 22);
  ASSERT_TRUE(sender.ok() && receiver.ok());
  // With the tag these give ciphertexts of 17, 23, 24, 255, 256 and 4061 bytes: two for each head
  // length, with the steps between 23 and 24 and between 255 and 256.
  for (size_t size : {size_t{1}, size_t{7}, size_t{8}, size_t{239}, size_t{240},
                      controlrecord::MaxPlaintextBytes}) {
    SCOPED_TRACE(size);
    const Bytes plain = Filled(size, uint8_t(size));
    auto rec = (*sender)->Seal(plain);
    ASSERT_TRUE(rec.ok());
    auto frame = controlrecord::Unmarshal(*rec);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->Ciphertext.size(), size + 16);
    auto opened = (*receiver)->Open(*rec);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), plain);
  }
}

// A record that is not the canonical one expected gets the decoder's code,
// even when only its ciphertext length head is written long.
TEST(ControlCryptoTest, LongLengthHeadGetsTheDecodersCode) {
  auto sender = MakeOwner(1);
  auto rec = sender->Seal(Filled(8, 1));  // 24-byte ciphertext: head 58 18
  ASSERT_TRUE(rec.ok());
  // Steps back over the 24 ciphertext bytes and the two-byte head to where the head begins.
  const size_t at = rec->size() - 24 - 2;
  ASSERT_EQ((*rec)[at], 0x58);
  Bytes longer(rec->begin(), rec->begin() + ptrdiff_t(at));
  // 59 00 18 states the same length, 24, in three bytes. The receiver now sees 27 bytes after the
  // prefix, for which only length 25 with head 58 19 would fit. That does not match 59 00, so the
  // decoder decides.
  for (uint8_t b : {0x59, 0x00, 0x18}) longer.push_back(b);
  longer.insert(longer.end(), rec->end() - 24, rec->end());
  auto decoded = controlrecord::Unmarshal(longer);
  ASSERT_FALSE(decoded.ok());
  auto receiver = MakeOwner(1);
  EXPECT_EQ(receiver->Open(longer).error().text(), decoded.error().text());
  EXPECT_TRUE(receiver->closed());
}

TEST(ControlCryptoTest, TrailingByteClosesTheReceiver) {
  auto sender = MakeOwner(2);
  auto rec = sender->Seal(base::AsBytes("x"));
  Bytes longer = *rec;
  // With 19 bytes after the prefix the receiver works out length 18 and head 52, but the record
  // has 51 for its 17 bytes. The fast path gives up and the decoder reports the extra byte.
  longer.push_back(0);
  auto receiver = MakeOwner(2);
  EXPECT_TRUE(receiver->Open(longer).error().SameAs(protocol::cbor::ErrTrailingData));
  EXPECT_TRUE(receiver->closed());
  EXPECT_TRUE(receiver->Open(*rec).error().SameAs(ErrClosed));
}

TEST(ControlCryptoTest, PlaintextBounds) {
  {
    auto owner = MakeOwner(1);
    auto rec = owner->Seal(Filled(4045));
    ASSERT_TRUE(rec.ok()) << rec.error().text();
    // 24 bytes up to the counter, a three-byte head and 4045 + 16 bytes of ciphertext.
    EXPECT_EQ(rec->size(), 4088u);
    auto receiver = MakeOwner(1);
    auto plain = receiver->Open(*rec);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->size(), 4045u);
  }
  {
    auto owner = MakeOwner(1);
    auto rec = owner->Seal(Filled(4046));
    ASSERT_FALSE(rec.ok());
    EXPECT_TRUE(rec.error().SameAs(ErrPlaintextInvalid));
    EXPECT_TRUE(owner->closed());
  }
  {
    auto owner = MakeOwner(1);
    auto rec = owner->Seal({});
    ASSERT_FALSE(rec.ok());
    EXPECT_EQ(rec.error().text(), "PEER_SESSION_V2_CONTROL_PLAINTEXT_INVALID");
    EXPECT_TRUE(owner->Seal(base::AsBytes("x")).error().SameAs(ErrClosed));
  }
}

// A record whose ciphertext is only the tag opens to an empty plaintext,
// which is refused: no sealer ever makes one.
TEST(ControlCryptoTest, EmptyOpenedPlaintextRefused) {
  Bytes material(MaterialBytes);
  // Derived with counter 1, so the nonce already has the counter XORed in and can be used as it
  // is, matching what the receiver computes for its first record.
  ASSERT_TRUE(DeriveRecordMaterial(Root(), Attempt(), 1, 1, 1, material).ok());
  controlrecord::Header h{1, Attempt(), 1, 1, 16};
  auto aad = controlrecord::MarshalAAD(h);
  // Calls the cipher directly because Seal refuses an empty plaintext. The tag is genuine, so the
  // receiver gets past authentication and fails only at its check for an empty result.
  auto ct = base::crypto::AesGcmSeal(base::ByteView(material).first(32),
                                     base::ByteView(material).subspan(32), *aad, {});
  ASSERT_TRUE(ct.ok());
  auto rec = controlrecord::Marshal(controlrecord::Frame{h, *ct, {}});
  ASSERT_TRUE(rec.ok());
  auto receiver = MakeOwner(1);
  auto got = receiver->Open(*rec);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().SameAs(ErrPlaintextInvalid));
  EXPECT_TRUE(receiver->closed());
}

TEST(ControlCryptoTest, LastCounterSealsThenCloses) {
  auto sender = NewAtCounterForTesting(Root(), Attempt(), 1, 1, 4294967295u);
  auto receiver = NewAtCounterForTesting(Root(), Attempt(), 1, 1, 4294967295u);
  ASSERT_TRUE(sender.ok() && receiver.ok());
  auto rec = (*sender)->Seal(base::AsBytes("last"));
  ASSERT_TRUE(rec.ok()) << rec.error().text();
  // The counter does not wrap: advancing from the maximum closes the owner, so no nonce is used
  // twice under this key.
  EXPECT_TRUE((*sender)->closed());
  EXPECT_TRUE((*sender)->Seal(base::AsBytes("more")).error().SameAs(ErrClosed));
  // Opening the last record closes the receiver too, yet the plaintext comes back, since it lies
  // in a buffer apart from the state that closing wipes.
  auto plain = (*receiver)->Open(*rec);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(base::AsText(plain->view()), "last");
  EXPECT_TRUE((*receiver)->closed());
}

TEST(ControlCryptoTest, CloseIsFinalAndIdempotent) {
  auto owner = MakeOwner(1);
  auto peer = MakeOwner(1);
  auto rec = peer->Seal(base::AsBytes("x"));
  owner->Close();
  owner->Close();
  EXPECT_TRUE(owner->closed());
  EXPECT_TRUE(owner->Seal(base::AsBytes("x")).error().SameAs(ErrClosed));
  EXPECT_TRUE(owner->Open(*rec).error().SameAs(ErrClosed));
  EXPECT_EQ(owner->counter(), 1u);  // the counter keeps its value
}

TEST(ControlCryptoTest, NewChecksSizes) {
  Bytes short_root(31);
  EXPECT_TRUE(New(short_root, Attempt(), 1, 1).error().SameAs(ErrContext));
  Bytes long_root(33);
  EXPECT_TRUE(New(long_root, Attempt(), 1, 1).error().SameAs(ErrContext));
  EXPECT_TRUE(New(Root(), Filled(15), 1, 1).error().SameAs(ErrContext));
  // Only sizes and the starting counter are checked here, so generation 0 is accepted.
  EXPECT_TRUE(New(Root(), Attempt(), 0, 2).ok());
}

TEST(ControlCryptoTest, OwnerKeepsItsOwnCopies) {
  Bytes root = Root();
  Bytes attempt = Attempt();
  auto sender = New(root, attempt, 1, 1);
  // Wiping before the first Seal shows that nothing is read from the caller's buffers later: the
  // key and nonce were derived, and the attempt id copied, when the owner was made.
  base::Wipe(base::MutableByteView(root));
  base::Wipe(base::MutableByteView(attempt));
  auto rec = (*sender)->Seal(base::AsBytes("hello control"));
  ASSERT_TRUE(rec.ok());
  auto receiver = MakeOwner(1);
  EXPECT_TRUE(receiver->Open(*rec).ok());
}

TEST(ControlCryptoTest, GarbageClosesWithTheCodecCode) {
  auto receiver = MakeOwner(1);
  // Empty input is shorter than the shortest possible record, so it goes straight to the decoder,
  // whose error is returned unchanged.
  EXPECT_TRUE(receiver->Open({}).error().SameAs(protocol::cbor::ErrTruncatedOrOversized));
  EXPECT_TRUE(receiver->closed());
}

// Seals from several threads get distinct, gap-free counters; opened in
// counter order, every record is accepted.
TEST(ControlCryptoTest, ConcurrentSealsAreSerialised) {
  auto sender = MakeOwner(1);
  constexpr int kThreads = 4, kEach = 25;
  // Sized before the threads start, so each thread appends only to its own inner list and the test
  // needs no lock. The sender is the one object they share.
  std::vector<std::vector<Bytes>> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto rec = sender->Seal(base::AsBytes("concurrent"));
        // A failed Seal is merely left out here; the count of 100 checked after the join would
        // then fall short.
        if (rec.ok()) sealed[size_t(t)].push_back(*rec);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<std::pair<uint32_t, Bytes>> all;
  for (const auto& list : sealed) {
    for (const Bytes& rec : list)
      all.emplace_back(controlrecord::Unmarshal(rec)->Header.Counter, rec);
  }
  ASSERT_EQ(all.size(), size_t(kThreads * kEach));
  // Sorts by counter first, because threads interleave freely and the receiver accepts records
  // only in sequence.
  std::sort(all.begin(), all.end());
  auto receiver = MakeOwner(1);
  for (size_t i = 0; i < all.size(); ++i) {
    // Counters must run from 1 to 100 without a gap or a repeat, which holds because Seal keeps
    // the lock from reading the counter until it has advanced it.
    EXPECT_EQ(all[i].first, uint32_t(i + 1));
    ASSERT_TRUE(receiver->Open(all[i].second).ok()) << i;
  }
}

}  // namespace
}  // namespace kestry::controlcrypto

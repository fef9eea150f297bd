/*
 * Plays the server's half of an SSH connection with blocking reads and writes on one descriptor.
 * ExchangeVersions must run first, because KeyExchange hashes the client version it stores;
 * AcceptSession then answers login and the first channel in lockstep with the client. Packets pass
 * through Send and Receive, which keep a cipher, MAC key and sequence number for each direction; a
 * null cipher means plaintext. The free functions build payloads to hand to Send.
 */
#include "internal/sshterminal/scripted_server.h"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace kestry::sshterminal::testing {
namespace {

constexpr const char kServerVersion[] = "SSH-2.0-Scripted";
constexpr size_t kMacSize = 32;        // hmac-sha2-256
constexpr size_t kBlock = 16;          // aes128-ctr
constexpr size_t kLongest = 1u << 18;  // longest client packet taken

const base::Error ErrScript = base::Error::New("SCRIPTED_SERVER_FAILED");

// Reads an SSH string at `at` of `p`; false when it does not fit.
bool GetString(const base::Bytes& p, size_t& at, base::ByteView& out) {
  if (p.size() < at + 4) return false;
  uint32_t n = base::GetUint32(p.data() + at);
  // Subtracting cannot underflow after the check above, and unlike `at + 4 + n` it cannot wrap for
  // a huge `n`. On failure `at` stays where it was.
  if (p.size() - at - 4 < n) return false;
  // A view into `p`, not a copy: `p` must outlive every use of `out`.
  out = base::ByteView(p.data() + at + 4, n);
  at += 4 + n;
  return true;
}

// The K of the exchange as an SSH mpint, length included.
base::Bytes Mpint(base::ByteView k) {
  size_t skip = 0;
  while (skip < k.size() && k[skip] == 0) ++skip;
  base::Bytes v;
  // An mpint is signed, so a leading byte of 0x80 or more needs a zero before it: 32 bytes
  // starting with 0x80 become 33. A value of all zeros ends up as an empty string.
  if (skip < k.size() && (k[skip] & 0x80) != 0) v.push_back(0);
  v.insert(v.end(), k.begin() + skip, k.end());
  base::Bytes out;
  PutString(out, base::ByteView(v));
  return out;
}

}  // namespace

void PutString(base::Bytes& b, base::ByteView s) {
  base::AppendUint32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

void PutString(base::Bytes& b, std::string_view s) { PutString(b, base::AsBytes(s)); }

base::Bytes ChannelMessage(uint8_t type, uint32_t channel) {
  base::Bytes b{type};
  base::AppendUint32(b, channel);
  return b;
}

base::Bytes ChannelRequest(uint32_t channel, std::string_view name, bool want_reply,
                           base::ByteView data) {
  base::Bytes b = ChannelMessage(kMsgChannelRequest, channel);
  PutString(b, name);
  b.push_back(want_reply ? 1 : 0);
  // `data` goes in without a length of its own; the caller encodes whatever fields the request
  // type has, as ExitStatus does with its four bytes.
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

base::Bytes ExitStatus(uint32_t channel, uint32_t status) {
  base::Bytes v;
  base::AppendUint32(v, status);
  return ChannelRequest(channel, "exit-status", false, v);
}

base::Bytes ChannelData(uint32_t channel, base::ByteView data) {
  base::Bytes b = ChannelMessage(kMsgChannelData, channel);
  PutString(b, data);
  return b;
}

ScriptedServer::ScriptedServer(Fd fd, Signer host, base::ByteView ephemeral_seed)
    : fd_(std::move(fd)), host_(std::move(host)), ephemeral_(ephemeral_seed) {}

ScriptedServer::~ScriptedServer() {
  // The contexts are raw pointers made by KeyExchange and owned here, so a copied server would
  // free them twice.
  for (Direction* d : {&in_, &out_}) {
    if (d->cipher != nullptr) EVP_CIPHER_CTX_free(d->cipher);
  }
}

base::Error ScriptedServer::ReadExactly(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(fd_.get(), out + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    // End of stream and read errors other than EINTR look the same to the caller.
    if (got <= 0) return ErrEndOfStream;
    done += static_cast<size_t>(got);
  }
  return base::Error();
}

// Neither encrypts nor advances `out_.seq`, so later packets are numbered as if these bytes had
// not been sent.
base::Error ScriptedServer::SendRaw(base::ByteView bytes) { return fd_.Write(bytes); }

// Only the sending half closes; Receive and Drain can still read afterwards.
void ScriptedServer::CloseWrite() { ::shutdown(fd_.get(), SHUT_WR); }

void ScriptedServer::Drain() {
  uint8_t buf[4096];
  for (;;) {
    ssize_t got = ::read(fd_.get(), buf, sizeof(buf));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
  }
}

base::Error ScriptedServer::ExchangeVersions() {
  KESTRY_RETURN_IF_ERROR(SendRaw(base::AsBytes(std::string(kServerVersion) + "\r\n")));
  // Byte by byte, so that nothing after the line is taken.
  std::string line;
  for (;;) {
    uint8_t c;
    KESTRY_RETURN_IF_ERROR(ReadExactly(&c, 1));
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
    // The '\r' counts too: 255 bytes before the '\n' pass, the 256th fails.
    if (line.size() > 255) return ErrScript;
  }
  // The exchange hash takes the version without its line end; a bare '\n' is accepted as well.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  client_version_ = line;
  return base::Error();
}

base::Error ScriptedServer::Send(base::ByteView payload) {
  const size_t block = out_.cipher != nullptr ? kBlock : 8;
  // The 4-byte length, the padding count, payload and padding together must fill whole blocks,
  // with at least 4 bytes of padding. A 1-byte payload with block 8 gives 8 - 6 = 2, raised to 10:
  // 16 bytes in all, with a length field of 12.
  size_t padding = block - (5 + payload.size()) % block;
  if (padding < 4) padding += block;
  base::Bytes packet;
  base::AppendUint32(packet, static_cast<uint32_t>(1 + payload.size() + padding));
  packet.push_back(static_cast<uint8_t>(padding));
  packet.insert(packet.end(), payload.begin(), payload.end());
  packet.resize(packet.size() + padding, 0);
  if (out_.cipher != nullptr) {
    // The MAC covers the sequence number and the plaintext, so it has to be computed before the
    // packet is encrypted in place. It is appended unencrypted.
    base::Bytes mac_input;
    base::AppendUint32(mac_input, out_.seq);
    mac_input.insert(mac_input.end(), packet.begin(), packet.end());
    base::crypto::Digest32 mac = base::crypto::HmacSha256(out_.mac_key, mac_input);
    int n = 0;
    if (EVP_EncryptUpdate(out_.cipher, packet.data(), &n, packet.data(),
                          static_cast<int>(packet.size())) != 1) {
      return ErrScript;
    }
    packet.insert(packet.end(), mac.begin(), mac.end());
  }
  // Plaintext packets count too, and new keys do not reset the number: after KEXINIT, the ECDH
  // reply and NEWKEYS (0 to 2), the first encrypted packet is 3.
  ++out_.seq;
  return fd_.Write(packet);
}

base::Result<base::Bytes> ScriptedServer::Receive() {
  const size_t block = in_.cipher != nullptr ? kBlock : 8;
  // The length may be encrypted, so one block is read and decrypted first to learn how much
  // follows.
  base::Bytes packet(block);
  KESTRY_RETURN_IF_ERROR(ReadExactly(packet.data(), block));
  auto decrypt = [&](uint8_t* p, size_t n) {
    int out = 0;
    // In counter mode decryption is the same XOR as encryption. The context carries the counter
    // on, so bytes must pass through once and in order.
    return in_.cipher == nullptr ||
           EVP_EncryptUpdate(in_.cipher, p, &out, p, static_cast<int>(n)) == 1;
  };
  if (!decrypt(packet.data(), block)) return ErrScript;
  const uint32_t length = base::GetUint32(packet.data());
  // The lower bound keeps `packet.size() - block` below from underflowing: with block 16 the least
  // length is 12, which leaves nothing more to read.
  if (length < block - 4 || length > kLongest || (length + 4) % block != 0) return ErrScript;
  packet.resize(4 + length);
  KESTRY_RETURN_IF_ERROR(ReadExactly(packet.data() + block, packet.size() - block));
  if (!decrypt(packet.data() + block, packet.size() - block)) return ErrScript;
  if (in_.cipher != nullptr) {
    uint8_t mac[kMacSize];
    // Read even though it is not compared, or the next packet would start inside it.
    KESTRY_RETURN_IF_ERROR(ReadExactly(mac, sizeof(mac)));
  }
  ++in_.seq;
  const uint8_t padding = packet[4];
  // Keeps the payload's end from falling before its start: with length 12, padding 11 gives an
  // empty payload and 12 is refused.
  if (size_t{padding} + 1 > length) return ErrScript;
  return base::Bytes(packet.begin() + 5, packet.end() - padding);
}

base::Result<base::Bytes> ScriptedServer::ReceiveType(uint8_t type) {
  // Ends only on a match or on an error from Receive.
  for (;;) {
    KESTRY_ASSIGN_OR_RETURN(base::Bytes p, Receive());
    if (!p.empty() && p[0] == type) return p;
  }
}

base::Error ScriptedServer::KeyExchange() {
  base::Bytes init{kMsgKexInit};
  init.resize(1 + 16, 0x5a);  // the cookie
  // In the protocol's order: key exchange, host key, then ciphers, MACs, compression and
  // languages, each client-to-server before server-to-client.
  for (std::string_view list :
       {"curve25519-sha256,curve25519-sha256@libssh.org", "ssh-ed25519", "aes128-ctr", "aes128-ctr",
        "hmac-sha2-256", "hmac-sha2-256", "none", "none", "", ""}) {
    PutString(init, list);
  }
  init.push_back(0);            // no guessed packet follows
  base::AppendUint32(init, 0);  // reserved
  server_init_ = init;
  KESTRY_RETURN_IF_ERROR(Send(init));
  // Kept only for the hash; the client's lists are not parsed, so nothing is negotiated here.
  KESTRY_ASSIGN_OR_RETURN(base::Bytes client_init, ReceiveType(kMsgKexInit));
  KESTRY_ASSIGN_OR_RETURN(base::Bytes ecdh, ReceiveType(kMsgKexEcdhInit));
  size_t at = 1;
  base::ByteView q_c;
  if (!GetString(ecdh, at, q_c) || q_c.size() != 32) return ErrScript;
  KESTRY_ASSIGN_OR_RETURN(base::Bytes q_s, base::crypto::X25519PublicKey(ephemeral_.view()));
  KESTRY_ASSIGN_OR_RETURN(base::SecretBytes shared, base::crypto::X25519(ephemeral_.view(), q_c));
  const base::Bytes k = Mpint(shared.view());
  const base::Bytes& host_blob = host_.Public().Wire();

  // Both ends must hash the same bytes in this order, or the client rejects the signature. The
  // KEXINIT payloads include their type byte, and `k` already carries its length.
  base::Bytes exchange;
  PutString(exchange, client_version_);
  PutString(exchange, std::string_view(kServerVersion));
  PutString(exchange, base::ByteView(client_init));
  PutString(exchange, base::ByteView(server_init_));
  PutString(exchange, base::ByteView(host_blob));
  PutString(exchange, q_c);
  PutString(exchange, base::ByteView(q_s));
  exchange.insert(exchange.end(), k.begin(), k.end());
  const base::crypto::Digest32 h = base::crypto::Sha256(exchange);

  KESTRY_ASSIGN_OR_RETURN(base::Bytes signature, host_.Sign(base::ByteView(h.data(), h.size())));
  base::Bytes sig_blob;
  PutString(sig_blob, std::string_view("ssh-ed25519"));
  PutString(sig_blob, base::ByteView(signature));
  base::Bytes reply{kMsgKexEcdhReply};
  PutString(reply, base::ByteView(host_blob));
  PutString(reply, base::ByteView(q_s));
  PutString(reply, base::ByteView(sig_blob));
  KESTRY_RETURN_IF_ERROR(Send(reply));

  // RFC 4253 7.2: HASH(K || H || letter || session_id); one SHA-256 is
  // long enough for every key here.
  auto derive = [&](char letter) {
    base::Bytes in = k;
    in.insert(in.end(), h.begin(), h.end());
    in.push_back(static_cast<uint8_t>(letter));
    // The session id is the hash of the first exchange, hence `h` a second time.
    in.insert(in.end(), h.begin(), h.end());
    base::crypto::Digest32 d = base::crypto::Sha256(in);
    return base::Bytes(d.begin(), d.end());
  };
  auto keyed = [&](Direction& d, char iv, char key, char mac) -> base::Error {
    base::Bytes iv_bytes = derive(iv), key_bytes = derive(key);
    d.cipher = EVP_CIPHER_CTX_new();
    // AES-128-CTR takes just the first 16 bytes of each 32-byte digest; the MAC key uses all 32.
    if (d.cipher == nullptr || EVP_EncryptInit_ex(d.cipher, EVP_aes_128_ctr(), nullptr,
                                                  key_bytes.data(), iv_bytes.data()) != 1) {
      return ErrScript;
    }
    d.mac_key = derive(mac);
    return base::Error();
  };
  // NEWKEYS itself still travels in plaintext, so each direction gets its keys only after its own
  // NEWKEYS has passed.
  KESTRY_RETURN_IF_ERROR(Send(base::Bytes{kMsgNewKeys}));
  KESTRY_RETURN_IF_ERROR(keyed(out_, 'B', 'D', 'F'));
  KESTRY_ASSIGN_OR_RETURN(base::Bytes newkeys, ReceiveType(kMsgNewKeys));
  (void)newkeys;
  return keyed(in_, 'A', 'C', 'E');
}

base::Error ScriptedServer::AcceptSession() {
  KESTRY_ASSIGN_OR_RETURN(base::Bytes service, ReceiveType(kMsgServiceRequest));
  (void)service;
  base::Bytes accept{kMsgServiceAccept};
  PutString(accept, std::string_view("ssh-userauth"));
  KESTRY_RETURN_IF_ERROR(Send(accept));
  // The first request succeeds whatever its user, method or credentials.
  KESTRY_ASSIGN_OR_RETURN(base::Bytes auth, ReceiveType(kMsgUserauthRequest));
  (void)auth;
  KESTRY_RETURN_IF_ERROR(Send(base::Bytes{kMsgUserauthSuccess}));
  KESTRY_ASSIGN_OR_RETURN(base::Bytes open, ReceiveType(kMsgChannelOpen));
  size_t at = 1;
  base::ByteView type;
  if (!GetString(open, at, type) || open.size() < at + 4) return ErrScript;
  client_channel_ = base::GetUint32(open.data() + at);
  base::Bytes confirm = ChannelMessage(kMsgChannelOpenConfirmation, client_channel_);
  // Channel numbers are chosen by the receiving end: the client addresses its messages to 7, while
  // ours carry `client_channel_`.
  base::AppendUint32(confirm, 7);         // the server's channel number
  base::AppendUint32(confirm, 2u << 20);  // window
  base::AppendUint32(confirm, 32768);     // largest packet
  KESTRY_RETURN_IF_ERROR(Send(confirm));
  KESTRY_ASSIGN_OR_RETURN(base::Bytes request, ReceiveType(kMsgChannelRequest));
  // Past the type byte and the 4-byte channel number.
  at = 5;
  base::ByteView name;
  if (!GetString(request, at, name) || request.size() < at + 1) return ErrScript;
  // The byte after the name is want-reply; a client that did not ask must get no answer.
  if (request[at] != 0) {
    KESTRY_RETURN_IF_ERROR(Send(ChannelMessage(kMsgChannelSuccess, client_channel_)));
  }
  return base::Error();
}

}  // namespace kestry::sshterminal::testing

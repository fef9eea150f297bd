// Test-only: the server end of an SSH transport run by hand, so that a test
// (or a fuzz target) can send our client any packet it likes after a real
// key exchange. It speaks one set of algorithms, which our client offers:
// curve25519-sha256, ssh-ed25519, aes128-ctr and hmac-sha2-256. MACs of the
// client's packets are not checked: the client is the code under test.
#ifndef KESTRY_INTERNAL_SSHTERMINAL_SCRIPTED_SERVER_H_
#define KESTRY_INTERNAL_SSHTERMINAL_SCRIPTED_SERVER_H_

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/sshterminal/io.h"
#include "internal/sshterminal/sshterminal.h"

namespace kestry::sshterminal::testing {

// SSH message numbers the scripts use (RFC 4253, 4252, 4254).
enum : uint8_t {
  kMsgIgnore = 2,
  kMsgServiceRequest = 5,
  kMsgServiceAccept = 6,
  kMsgKexInit = 20,
  kMsgNewKeys = 21,
  kMsgKexEcdhInit = 30,
  kMsgKexEcdhReply = 31,
  kMsgUserauthRequest = 50,
  kMsgUserauthSuccess = 52,
  kMsgChannelOpen = 90,
  kMsgChannelOpenConfirmation = 91,
  kMsgChannelData = 94,
  kMsgChannelEof = 96,
  kMsgChannelClose = 97,
  kMsgChannelRequest = 98,
  kMsgChannelSuccess = 99,
};

// Builders of SSH wire values.
void PutString(base::Bytes& b, std::string_view s);
void PutString(base::Bytes& b, base::ByteView s);
base::Bytes ChannelRequest(uint32_t channel, std::string_view name, bool want_reply,
                           base::ByteView data);
base::Bytes ExitStatus(uint32_t channel, uint32_t status);
base::Bytes ChannelData(uint32_t channel, base::ByteView data);
base::Bytes ChannelMessage(uint8_t type, uint32_t channel);

class ScriptedServer {
 public:
  // Runs over `fd`, the server's end of the connection, with `host` as
  // host key. The ephemeral key is fixed by `ephemeral_seed` (32 bytes).
  ScriptedServer(Fd fd, Signer host, base::ByteView ephemeral_seed);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Sends the server's version line and reads the client's.
  base::Error ExchangeVersions();
  // The key exchange after the version lines, up to both NEWKEYS; from then
  // on packets both ways are encrypted.
  base::Error KeyExchange();
  // Accepts the user-authentication service, the first authentication
  // request, the session channel (its number is ClientChannel()) and the
  // channel's first request: where the client's session is running.
  base::Error AcceptSession();
  uint32_t ClientChannel() const { return client_channel_; }

  // One packet with `payload`.
  base::Error Send(base::ByteView payload);
  // Bytes as they are, outside any packet.
  base::Error SendRaw(base::ByteView bytes);
  // The payload of the client's next packet.
  base::Result<base::Bytes> Receive();
  // Reads and drops what the client sends until it closes the connection.
  void Drain();
  // Shuts the server's sending side.
  void CloseWrite();

 private:
  struct Direction {
    EVP_CIPHER_CTX* cipher = nullptr;  // null before NEWKEYS
    base::Bytes mac_key;
    uint32_t seq = 0;
  };
  base::Error ReadExactly(uint8_t* out, size_t n);
  // The client's next packet of `type`; others are dropped.
  base::Result<base::Bytes> ReceiveType(uint8_t type);

  Fd fd_;
  Signer host_;
  base::SecretBytes ephemeral_;
  std::string client_version_;  // without its line end
  base::Bytes server_init_;     // the KEXINIT payloads, for the exchange hash
  Direction in_, out_;
  uint32_t client_channel_ = 0;
};

}  // namespace kestry::sshterminal::testing

#endif  // KESTRY_INTERNAL_SSHTERMINAL_SCRIPTED_SERVER_H_

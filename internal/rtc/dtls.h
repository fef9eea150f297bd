// DTLS 1.2 over the ICE transport, with OpenSSL. A `Certificate` is the fresh
// self-signed ECDSA P-256 identity of one connection; a `Session` is one DTLS
// association in either role. Incoming datagrams are read in place by a BIO
// of ours, without a copy into a buffer of their own; every outgoing record leaves through a BIO of
// ours that hands each write to the `send` function as one datagram.
//
// Threads: a `Certificate` is immutable once generated and shared freely. A
// `Session` is used from one thread (the connection's network thread); its
// `send` and `on_data` functions run on that thread, inside the call that
// produced them, and the session keeps `send` no longer than itself.
#ifndef KESTRY_INTERNAL_RTC_DTLS_H_
#define KESTRY_INTERNAL_RTC_DTLS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/rtc/sdp.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace kestry::rtc::dtls {

class Certificate {
 public:
  static base::Result<std::shared_ptr<Certificate>> Generate();
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  const sdp::Fingerprint& fingerprint() const { return fingerprint_; }
  X509* x509() const { return x509_; }
  EVP_PKEY* key() const { return key_; }

 private:
  Certificate() = default;
  X509* x509_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  sdp::Fingerprint fingerprint_{};
};

// Which records of a datagram the session lets DTLS see. DTLS discards
// invalid records, but a few that cannot be genuine (an encrypted body
// shorter than the cipher's own overhead) make OpenSSL end the association
// instead, so they never reach it.
struct RecordRules {
  // The read epochs a genuine record may carry.
  uint16_t first_epoch = 0;
  uint16_t last_epoch = 0;
  // The least body a record of an epoch above 0 has (explicit nonce and
  // tag); SIZE_MAX while no cipher is negotiated, when none is genuine.
  size_t min_encrypted_body = SIZE_MAX;
};

inline constexpr size_t kRecordHeader = 13;

// Whether `datagram` is whole DTLS records back to back: 13-byte headers
// whose lengths tile it exactly.
bool WholeRecords(base::ByteView datagram);

// Whether one whole record (header and body, as `WholeRecords` splits a
// datagram) may be genuine under `rules`: a content type DTLS 1.2 knows
// (20..23), an epoch in range, a body no longer than a record may be and,
// at an encrypted epoch, no shorter than the cipher's overhead.
bool MayBeGenuine(base::ByteView record, const RecordRules& rules);

class Session {
 public:
  using SendFn = std::function<void(const uint8_t* data, size_t len)>;
  enum class Status { kPending, kHandshakeDone, kClosed };

  // `remote` is the fingerprint the remote description announced; the peer's
  // certificate must match it once the handshake is done.
  static base::Result<std::unique_ptr<Session>> New(std::shared_ptr<Certificate> cert, bool client,
                                                    const sdp::Fingerprint& remote, SendFn send,
                                                    uint16_t mtu);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Client: sends the first flight. Server: nothing.
  base::Error Start();
  // Feeds one datagram. Application records are handed to `on_data` in order.
  // A datagram that is not whole records goes unseen, and so does each record
  // of one that fails `MayBeGenuine` under the rules of the moment.
  // Returns kHandshakeDone once, on the datagram that completed the
  // handshake (fingerprint verified), kClosed when the peer sent
  // close_notify; an error for a failed handshake or a wrong fingerprint.
  base::Result<Status> Receive(base::ByteView datagram,
                               const std::function<void(base::ByteView)>& on_data);
  // One application record (at most 16384 bytes).
  base::Error Write(base::ByteView data);
  bool handshake_done() const { return done_; }
  // Time until the handshake retransmission timer fires; absent when none.
  std::optional<std::chrono::milliseconds> Timeout();
  // Retransmits the last flight; an error once the retransmissions have run
  // out (the handshake has failed).
  base::Error HandleTimeout();
  // Sends close_notify.
  void Shutdown();
  // After the handshake: "DTLSv1.2 ECDHE-ECDSA-AES128-GCM-SHA256" etc.
  std::string Describe() const;

 private:
  Session() = default;
  friend int SessionBioWrite(BIO* b, const char* data, int len);
  friend int SessionBioRead(BIO* b, char* out, int len);
  friend long InCtrl(BIO* b, int cmd, long, void*);
  base::Result<Status> Continue();
  // Hands `records` (whole records of one datagram) to DTLS.
  base::Result<Status> Feed(base::ByteView records,
                            const std::function<void(base::ByteView)>& on_data);
  // The rules for records arriving now.
  RecordRules Rules() const;

  std::shared_ptr<Certificate> cert_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;  // owned by ssl_
  // The datagram being fed, until the in BIO has handed it to DTLS.
  base::ByteView in_left_;
  bool client_ = false;
  bool done_ = false;
  bool failed_ = false;
  // The least body of an encrypted record under the negotiated cipher, set
  // when the handshake is done.
  size_t min_encrypted_body_ = SIZE_MAX;
  sdp::Fingerprint remote_{};
  SendFn send_;
  uint16_t mtu_ = 1200;
};

}  // namespace kestry::rtc::dtls

#endif  // KESTRY_INTERNAL_RTC_DTLS_H_

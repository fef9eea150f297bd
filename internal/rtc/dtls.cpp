#include "internal/rtc/dtls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "internal/base/encoding.h"
#include "internal/rtc/rtc.h"

namespace kestry::rtc::dtls {

namespace {

std::string OpenSslErrors() {
  std::string out;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown OpenSSL error" : out;
}

base::Error SslError(std::string_view what) {
  return base::WithDetail(ErrEngine, std::string(what) + ": " + OpenSslErrors());
}

// The most a record's body may be: 2^14 bytes of plaintext and 2048 of
// expansion (RFC 6347 4.1, after RFC 5246 6.2.3).
constexpr size_t kMaxRecordBody = 16384 + 2048;

// The length field of the record header at `p`.
size_t BodyLength(const uint8_t* p) { return base::GetUint16(p + 11); }

// The record at `off` of a datagram that `WholeRecords` accepted.
base::ByteView RecordAt(base::ByteView datagram, size_t off) {
  return datagram.subspan(off, kRecordHeader + BodyLength(datagram.data() + off));
}

// What the cipher adds to every record: GCM an 8-byte explicit nonce and a
// 16-byte tag, ChaCha20-Poly1305 (an implicit nonce) its 16-byte tag.
// These are the suites `Session::New` offers; one added there needs its
// overhead here, or no encrypted record passes.
size_t EncryptedBodyMin(const SSL_CIPHER* cipher) {
  if (cipher == nullptr) return SIZE_MAX;
  switch (SSL_CIPHER_get_cipher_nid(cipher)) {
    case NID_aes_128_gcm:
    case NID_aes_256_gcm:
      return 8 + 16;
    case NID_chacha20_poly1305:
      return 16;
    default:
      return SIZE_MAX;
  }
}

// The peer's certificate is self-signed; it is checked against the
// fingerprint of the remote description once the handshake is done.
int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

long OutCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

int OutCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

}  // namespace

int SessionBioWrite(BIO* b, const char* data, int len) {
  auto* s = static_cast<Session*>(BIO_get_data(b));
  if (s == nullptr || len < 0) return -1;
  if (s->send_) s->send_(reinterpret_cast<const uint8_t*>(data), size_t(len));
  return len;
}

// The datagram `Receive` is feeding, read in place: DTLS takes a whole
// datagram per read, so the first read after `Receive` set it hands over all
// of it and every later one asks to be retried (no data yet).
int SessionBioRead(BIO* b, char* out, int len) {
  auto* s = static_cast<Session*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (s == nullptr || s->in_left_.empty()) {
    BIO_set_retry_read(b);
    return -1;
  }
  // A datagram larger than DTLS's read buffer cannot be one of ours: the
  // part that does not fit goes, as a datagram socket would drop it.
  const size_t n = std::min(s->in_left_.size(), size_t(std::max(len, 0)));
  std::memcpy(out, s->in_left_.data(), n);
  s->in_left_ = {};
  return int(n);
}

long InCtrl(BIO* b, int cmd, long, void*) {
  auto* s = static_cast<Session*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return s == nullptr ? 0 : long(s->in_left_.size());
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

namespace {

BIO_METHOD* InMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestry-dtls-in");
    BIO_meth_set_read(m, SessionBioRead);
    BIO_meth_set_ctrl(m, InCtrl);
    BIO_meth_set_create(m, OutCreate);
    return m;
  }();
  return method;
}

BIO_METHOD* OutMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kestry-dtls-out");
    BIO_meth_set_write(m, SessionBioWrite);
    BIO_meth_set_ctrl(m, OutCtrl);
    BIO_meth_set_create(m, OutCreate);
    return m;
  }();
  return method;
}
}  // namespace

base::Result<std::shared_ptr<Certificate>> Certificate::Generate() {
  std::shared_ptr<Certificate> c(new Certificate());
  c->key_ = EVP_EC_gen("P-256");
  if (c->key_ == nullptr) return SslError("key generation");
  c->x509_ = X509_new();
  if (c->x509_ == nullptr) return SslError("certificate");
  uint8_t serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return SslError("serial");
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* sn = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  X509_NAME* name = X509_NAME_new();
  bool ok = sn != nullptr && name != nullptr && X509_set_version(c->x509_, 2) == 1 &&
            X509_set_serialNumber(c->x509_, sn) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(c->x509_), -24 * 3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(c->x509_), 30L * 24 * 3600) != nullptr &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("kestry"), -1, -1,
                                       0) == 1 &&
            X509_set_subject_name(c->x509_, name) == 1 &&
            X509_set_issuer_name(c->x509_, name) == 1 && X509_set_pubkey(c->x509_, c->key_) == 1 &&
            X509_sign(c->x509_, c->key_, EVP_sha256()) > 0;
  ASN1_INTEGER_free(sn);
  X509_NAME_free(name);
  if (!ok) return SslError("certificate");
  unsigned int len = 0;
  if (X509_digest(c->x509_, EVP_sha256(), c->fingerprint_.data(), &len) != 1 || len != 32) {
    return SslError("fingerprint");
  }
  return c;
}

Certificate::~Certificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

base::Result<std::unique_ptr<Session>> Session::New(std::shared_ptr<Certificate> cert, bool client,
                                                    const sdp::Fingerprint& remote, SendFn send,
                                                    uint16_t mtu) {
  std::unique_ptr<Session> s(new Session());
  s->cert_ = std::move(cert);
  s->client_ = client;
  s->remote_ = remote;
  s->send_ = std::move(send);
  s->mtu_ = mtu;
  s->ctx_ = SSL_CTX_new(DTLS_method());
  if (s->ctx_ == nullptr) return SslError("context");
  SSL_CTX_set_min_proto_version(s->ctx_, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(s->ctx_, s->cert_->x509()) != 1 ||
      SSL_CTX_use_PrivateKey(s->ctx_, s->cert_->key()) != 1 ||
      SSL_CTX_set_cipher_list(s->ctx_,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305") != 1) {
    return SslError("context setup");
  }
  SSL_CTX_set_verify(s->ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     AcceptAnyCertificate);
  s->ssl_ = SSL_new(s->ctx_);
  if (s->ssl_ == nullptr) return SslError("session");
  s->in_ = BIO_new(InMethod());
  BIO* out = BIO_new(OutMethod());
  if (s->in_ == nullptr || out == nullptr) {
    BIO_free(s->in_);
    BIO_free(out);
    s->in_ = nullptr;
    return SslError("bio");
  }
  BIO_set_data(s->in_, s.get());
  BIO_set_data(out, s.get());
  SSL_set_bio(s->ssl_, s->in_, out);
  // The peer's certificate is checked against the remote fingerprint once,
  // when the first handshake completes; a second handshake could bring
  // another certificate past that check, so neither side may start one.
  SSL_set_options(s->ssl_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION);
  SSL_set_mtu(s->ssl_, mtu);
  if (client) {
    SSL_set_connect_state(s->ssl_);
  } else {
    SSL_set_accept_state(s->ssl_);
  }
  return s;
}

Session::~Session() {
  if (ssl_ != nullptr) {
    // The BIOs point at us; make sure nothing goes through them now.
    BIO_set_data(SSL_get_wbio(ssl_), nullptr);
    BIO_set_data(SSL_get_rbio(ssl_), nullptr);
    SSL_free(ssl_);
  }
  SSL_CTX_free(ctx_);
}

base::Error Session::Start() {
  if (!client_) return base::Error();
  auto r = Continue();
  return r.ok() ? base::Error() : r.error();
}

base::Result<Session::Status> Session::Continue() {
  if (failed_) return base::WithDetail(ErrEngine, "DTLS failed");
  if (done_) return Status::kPending;
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    X509* peer = SSL_get1_peer_certificate(ssl_);
    sdp::Fingerprint fp{};
    unsigned int len = 0;
    bool match = peer != nullptr && X509_digest(peer, EVP_sha256(), fp.data(), &len) == 1 &&
                 len == 32 && fp == remote_;
    X509_free(peer);
    if (!match) {
      failed_ = true;
      return ErrFingerprintMismatch;
    }
    done_ = true;
    min_encrypted_body_ = EncryptedBodyMin(SSL_get_current_cipher(ssl_));
    // Application records are bounded by SCTP's packet size, not by the
    // handshake MTU.
    SSL_set_mtu(ssl_, 16384 + 512);
    return Status::kHandshakeDone;
  }
  int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return Status::kPending;
  failed_ = true;
  return SslError("DTLS handshake");
}

bool WholeRecords(base::ByteView datagram) {
  size_t off = 0;
  while (off < datagram.size()) {
    if (datagram.size() - off < kRecordHeader) return false;
    const size_t len = BodyLength(datagram.data() + off);
    if (len > datagram.size() - off - kRecordHeader) return false;
    off += kRecordHeader + len;
  }
  return true;
}

bool MayBeGenuine(base::ByteView record, const RecordRules& rules) {
  const uint8_t type = record[0];
  if (type < 20 || type > 23) return false;
  const uint16_t epoch = base::GetUint16(record.data() + 3);
  if (epoch < rules.first_epoch || epoch > rules.last_epoch) return false;
  const size_t body = record.size() - kRecordHeader;
  if (body > kMaxRecordBody) return false;
  return epoch == 0 || body >= rules.min_encrypted_body;
}

RecordRules Session::Rules() const {
  // One handshake per association (a second one is refused), so its
  // records come at epochs 0 and 1, and after it only epoch 1 is read: a
  // retransmission of the peer's last flight, at epoch 0, has nothing left
  // to do.
  if (done_) return RecordRules{1, 1, min_encrypted_body_};
  // The peer encrypts only once the hellos have chosen the cipher, so an
  // encrypted record that comes before it cannot be genuine.
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  if (cipher == nullptr) cipher = SSL_get_pending_cipher(ssl_);
  return RecordRules{0, 1, EncryptedBodyMin(cipher)};
}

base::Result<Session::Status> Session::Receive(base::ByteView datagram,
                                               const std::function<void(base::ByteView)>& on_data) {
  if (failed_) return base::WithDetail(ErrEngine, "DTLS failed");
  // Records that cannot be genuine are discarded here, before DTLS sees
  // them, as DTLS would discard them itself: a datagram that is not whole
  // records, and within one, each record that fails `MayBeGenuine`.
  if (datagram.empty() || !WholeRecords(datagram)) return Status::kPending;
  RecordRules rules = Rules();
  bool all = true;
  for (size_t off = 0; all && off < datagram.size();) {
    const base::ByteView record = RecordAt(datagram, off);
    all = MayBeGenuine(record, rules);
    off += record.size();
  }
  if (all) return Feed(datagram, on_data);
  // The others go one by one, each a datagram of its own to DTLS.
  Status status = Status::kPending;
  for (size_t off = 0; off < datagram.size();) {
    const base::ByteView record = RecordAt(datagram, off);
    off += record.size();
    if (!MayBeGenuine(record, rules)) continue;
    auto r = Feed(record, on_data);
    if (!r.ok() || *r == Status::kClosed) return r;
    if (*r == Status::kHandshakeDone) {
      status = *r;
      rules = Rules();
    }
  }
  return status;
}

base::Result<Session::Status> Session::Feed(base::ByteView records,
                                            const std::function<void(base::ByteView)>& on_data) {
  // Read in place by the in BIO; whatever DTLS leaves unread of it is
  // dropped with it when this returns.
  in_left_ = records;
  struct Clear {
    Session* s;
    ~Clear() { s->in_left_ = {}; }
  } clear{this};
  Status status = Status::kPending;
  if (!done_) {
    auto r = Continue();
    if (!r.ok()) return r;
    status = *r;
    if (!done_) return status;
  }
  uint8_t buf[16384 + 256];
  // SSL_get_error needs an empty error queue before the call it looks at.
  // A successful read adds nothing to it, so one clear serves the whole
  // datagram (a clear costs about as much as a small record's read). The
  // queue is nearly always empty already (every failure drains it), and a
  // look at it costs a fraction of the clear, which walks every slot.
  if (ERR_peek_error() != 0) ERR_clear_error();
  for (;;) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      on_data(base::ByteView(buf, size_t(n)));
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN) return Status::kClosed;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
    // A record that fails to decrypt is dropped by DTLS itself; anything
    // else ends the association.
    failed_ = true;
    return SslError("DTLS read");
  }
  return status;
}

base::Error Session::Write(base::ByteView data) {
  if (!done_ || failed_) return base::WithDetail(ErrEngine, "DTLS not connected");
  // No SSL_get_error here: any failure is one, and its text drains the
  // error queue. So the queue is not cleared before each record.
  int n = SSL_write(ssl_, data.data(), int(data.size()));
  if (n != int(data.size())) return SslError("DTLS write");
  return base::Error();
}

std::optional<std::chrono::milliseconds> Session::Timeout() {
  if (done_ || failed_) return std::nullopt;
  struct timeval tv {};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return std::nullopt;
  return std::chrono::milliseconds(int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
}

base::Error Session::HandleTimeout() {
  if (failed_) return base::WithDetail(ErrEngine, "DTLS failed");
  if (done_) return base::Error();
  ERR_clear_error();
  if (DTLSv1_handle_timeout(ssl_) < 0) {
    failed_ = true;
    return SslError("DTLS handshake retransmissions ran out");
  }
  return base::Error();
}

void Session::Shutdown() {
  if (done_ && !failed_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }
}

std::string Session::Describe() const {
  if (!done_) return "";
  return std::string(SSL_get_version(ssl_)) + " " + SSL_get_cipher_name(ssl_);
}

}  // namespace kestry::rtc::dtls

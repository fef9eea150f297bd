/*
 * Turns a plain Conn into a TLS 1.3 connection in which both sides prove an Ed25519 identity key
 * with a self-signed certificate made for that one connection. secure() sets up the certificate,
 * the SSL object and a TLSConn, drives the handshake under a deadline and returns the connection
 * with the peer's key and ID. VerifyPeer and SelectProtocol judge the peer and report through the
 * HandshakeState attached to the SSL object, which secure() reads once the handshake is over. The
 * contexts are shared per role, so what belongs to one connection must stay in that state or in
 * the TLSConn.
 */
#include "internal/chat/secure.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/thread_annotations.h"

namespace kestry::chat {

namespace {

// 16,640 bytes, room for one full TLS 1.3 record. It is not a framing rule: a read below may bring
// part of a record or several, and the memory BIO keeps the bytes until they can be used.
constexpr size_t kRecordBuffer = 16 * 1024 + 256;

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The OpenSSL queue's first reason as text; the queue is emptied and every
// reason code is added to `reasons` when given.
std::string TakeSSLErrors(std::vector<int>* reasons = nullptr) {
  std::string text;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    if (reasons) reasons->push_back(ERR_GET_REASON(e));
    if (text.empty()) {
      const char* reason = ERR_reason_error_string(e);
      text = reason ? reason : "error " + std::to_string(ERR_GET_REASON(e));
    }
  }
  return text;
}

base::Result<PKeyPtr> PrivateKey(const Identity& identity) {
  // The key is the 32-byte seed followed by the public half; OpenSSL takes the seed and derives
  // the rest.
  if (identity.Private.size() != 64) return ErrInvalid;
  PKeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, identity.Private.data(), 32));
  if (!key) return base::Error::New("tls: Ed25519 key: " + TakeSSLErrors());
  return key;
}

// Issues a certificate for the key and signs it with the same key. ok chains the steps, so that
// after the first failure the later ones are skipped while the temporary objects are still freed.
base::Result<X509Ptr> Certificate(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert) return base::Error::New("tls: certificate: out of memory");
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1;
  // A serial below 2^120: 15 random bytes.
  base::Result<base::Bytes> serial = base::crypto::RandomBytes(15);
  if (!serial.ok()) return serial.error();
  BIGNUM* bn = BN_bin2bn(serial->data(), static_cast<int>(serial->size()), nullptr);
  // The serial, like the name and the extension below, is copied into the certificate, so the
  // temporary is freed whether or not the step worked.
  ok = ok && bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  X509_NAME* empty = X509_NAME_new();
  ok = ok && empty && X509_set_subject_name(cert.get(), empty) == 1 &&
       X509_set_issuer_name(cert.get(), empty) == 1;
  X509_NAME_free(empty);
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr;
  ok = ok && X509_set_pubkey(cert.get(), key) == 1;
  if (ok) {
    X509_EXTENSION* usage =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, "critical,digitalSignature");
    ok = usage && X509_add_ext(cert.get(), usage, -1) == 1;
    X509_EXTENSION_free(usage);
  }
  // Comes last because the signature covers the fields set above. Ed25519 takes no separate
  // digest, hence the null, and success is the signature's length, not 1.
  ok = ok && X509_sign(cert.get(), key, nullptr) > 0;
  if (!ok) return base::Error::New("tls: certificate: " + TakeSSLErrors());
  return cert;
}

// What the callbacks of one handshake learn.
struct HandshakeState {
  // The peer ID to insist on; when empty, a peer with any Ed25519 key is accepted.
  std::string expected;
  bool denied = false;
  base::Bytes peer_key;
};

// The pointer is borrowed: TLSConn holds the state by shared_ptr and frees the SSL object before
// letting go of it.
HandshakeState* StateOf(SSL* ssl) { return static_cast<HandshakeState*>(SSL_get_app_data(ssl)); }

// Replaces OpenSSL's own chain check, so these tests alone decide: exactly one certificate, an
// Ed25519 key in it and, if an ID is expected, a match with keyID of that key. Returning 0 aborts
// the handshake. That the peer holds the private key is proved by the handshake itself.
int VerifyPeer(X509_STORE_CTX* store, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  HandshakeState* state = ssl ? StateOf(ssl) : nullptr;
  if (!state) return 0;
  // The untrusted stack is the chain as the peer sent it, leaf included on
  // both sides (the server's SSL_get_peer_cert_chain would omit the leaf).
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  const int count = sent ? sk_X509_num(sent) : 0;
  EVP_PKEY* key = leaf ? X509_get0_pubkey(leaf) : nullptr;
  uint8_t raw[32];
  size_t raw_len = sizeof(raw);
  bool ok = count == 1 && key && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 &&
            EVP_PKEY_get_raw_public_key(key, raw, &raw_len) == 1 && raw_len == 32;
  if (ok && !state->expected.empty() && keyID(base::ByteView(raw, 32)) != state->expected) {
    ok = false;
  }
  if (!ok) {
    state->denied = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  state->peer_key.assign(raw, raw + 32);
  return 1;
}

int SelectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                   const unsigned char* in, unsigned int inlen, void*) {
  HandshakeState* state = StateOf(ssl);
  unsigned int i = 0;
  // The client's list is a length byte before each name. For 2 h 2 3 f o o, i goes 0, 3, 7 and the
  // scan ends; an entry longer than what remains stops it early.
  while (i < inlen) {
    unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    if (n == kApplicationProtocol.size() &&
        std::memcmp(in + i + 1, kApplicationProtocol.data(), n) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  // Sends the client an alert and marks the refusal. A client that offers no list at all does not
  // get here; secure() catches that by the selected protocol.
  state->denied = true;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// TLS over a Conn through two memory BIOs, so that the SSL object is only
// touched under its lock and no lock is held while the stream below blocks.
class TLSConn final : public Conn {
 public:
  TLSConn(ConnPtr below, std::shared_ptr<HandshakeState> state, SSL* ssl)
      : below_(std::move(below)), state_(std::move(state)), ssl_(ssl) {}
  ~TLSConn() override { SSL_free(ssl_); }

  // Drives the handshake to its end; the TLS error text on failure.
  base::Error Handshake() {
    std::vector<uint8_t> buf(kRecordBuffer);
    for (;;) {
      int r;
      int e;
      {
        base::MutexLock lock(mu_);
        ERR_clear_error();
        r = SSL_do_handshake(ssl_);
        // SSL_get_error looks at the thread's error queue, so it must follow the call directly,
        // with the queue cleared before.
        e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      }
      // Comes before the result is judged: a finished handshake may still have its last message to
      // send, and a failed one an alert for the peer.
      base::Error flushed = Flush();
      if (r == 1) return flushed;
      if (e != SSL_ERROR_WANT_READ) {
        std::string text;
        {
          base::MutexLock lock(mu_);
          text = TakeSSLErrors(&reasons_);
        }
        return base::Error::New("tls: " + (text.empty() ? "handshake failed" : text));
      }
      if (flushed) return flushed;
      base::Result<size_t> n = below_->Read(base::MutableByteView(buf));
      if (!n.ok()) return n.error();
      Feed(base::ByteView(buf.data(), *n));
    }
  }

  bool LastFailureWas(int reason) const {
    for (int r : reasons_) {
      if (r == reason) return true;
    }
    return false;
  }

  std::string SelectedProtocol() {
    base::MutexLock lock(mu_);
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), p ? n : 0);
  }

  base::Result<size_t> Read(base::MutableByteView out) override {
    if (out.empty()) return size_t{0};
    // Held while the stream below blocks; mu_ is not, so a Write can go on meanwhile.
    base::MutexLock reading(read_mu_);
    std::vector<uint8_t> buf;
    for (;;) {
      size_t got = 0;
      int r;
      int e;
      bool pending;
      {
        base::MutexLock lock(mu_);
        ERR_clear_error();
        r = SSL_read_ex(ssl_, out.data(), out.size(), &got);
        e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        // Noted under mu_ but flushed after it is released, because Flush takes write_mu_ first
        // and then mu_.
        pending = BIO_ctrl_pending(SSL_get_wbio(ssl_)) > 0;
        if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ) TakeSSLErrors();
      }
      // Reading may have produced records of its own (alerts, key updates).
      if (pending) Flush().IgnoreError();
      if (r == 1) return got;
      if (e == SSL_ERROR_ZERO_RETURN) return ErrEndOfStream;
      if (e != SSL_ERROR_WANT_READ) return base::Error::New("tls: read failed");
      if (buf.empty()) buf.resize(kRecordBuffer);
      base::Result<size_t> n = below_->Read(base::MutableByteView(buf));
      if (!n.ok()) return n.error();
      Feed(base::ByteView(buf.data(), *n));
    }
  }

  base::Error Write(base::ByteView data, size_t* written) override {
    base::MutexLock writing(write_mu_);
    size_t done = 0;
    while (done < data.size()) {
      // No more than one record's worth at a time: 40,000 bytes go as 16,384, 16,384 and 7,232.
      const size_t piece = std::min<size_t>(data.size() - done, 16384);
      std::vector<uint8_t> records;
      {
        base::MutexLock lock(mu_);
        size_t n = 0;
        ERR_clear_error();
        if (SSL_write_ex(ssl_, data.data() + done, piece, &n) != 1) {
          TakeSSLErrors();
          if (written) *written = done;
          return base::Error::New("tls: write failed");
        }
        records = DrainLocked();
      }
      // write_mu_ is still held here, so records leave in the order they were encrypted, which the
      // peer needs to decrypt them; mu_ is free for a reader.
      if (base::Error err = below_->Write(base::ByteView(records))) {
        if (written) *written = done;
        return err;
      }
      done += piece;
    }
    if (written) *written = done;
    return base::Error();
  }

  void Close() override { below_->Close(); }
  void SetDeadline(Deadline t) override { below_->SetDeadline(t); }
  void SetReadDeadline(Deadline t) override { below_->SetReadDeadline(t); }
  void SetWriteDeadline(Deadline t) override { below_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return below_->LocalAddr(); }
  std::string RemoteAddr() const override { return below_->RemoteAddr(); }

 private:
  void Feed(base::ByteView bytes) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    BIO_write(SSL_get_rbio(ssl_), bytes.data(), static_cast<int>(bytes.size()));
  }

  // The caller must hold write_mu_ too, until the bytes are sent; otherwise another thread could
  // send later records first.
  std::vector<uint8_t> DrainLocked() REQUIRES(mu_) {
    BIO* w = SSL_get_wbio(ssl_);
    std::vector<uint8_t> out(BIO_ctrl_pending(w));
    if (!out.empty()) BIO_read(w, out.data(), static_cast<int>(out.size()));
    return out;
  }

  // Sends whatever the SSL object has queued, in order with writers.
  base::Error Flush() EXCLUDES(write_mu_, mu_) {
    base::MutexLock writing(write_mu_);
    std::vector<uint8_t> records;
    {
      base::MutexLock lock(mu_);
      records = DrainLocked();
    }
    if (records.empty()) return base::Error();
    return below_->Write(base::ByteView(records));
  }

  const ConnPtr below_;
  const std::shared_ptr<HandshakeState> state_;  // the SSL object's app data
  base::Mutex read_mu_;                          // one Read at a time
  base::Mutex write_mu_;  // whole writes and flushes, so records keep their order
  // Taken after read_mu_ or write_mu_ when either is needed, and released before calls on below_.
  base::Mutex mu_;
  SSL* const ssl_ PT_GUARDED_BY(mu_);  // with its BIOs
  // Of the failed handshake; the handshake's thread alone, which fills them
  // under mu_ and reads them once the handshake is over.
  std::vector<int> reasons_;
};

// The settings both roles share; the certificate is set per connection, so
// one context per role serves every handshake.
SSL_CTX* MakeContext(bool server) {
  SSL_CTX* c = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!c) return nullptr;
  bool ok = SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_num_tickets(c, 0) == 1;
  // No tickets and no session cache, so a connection does not resume an earlier one and VerifyPeer
  // gets to judge the peer's certificate again.
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_cert_verify_callback(c, VerifyPeer, nullptr);
  int mode = SSL_VERIFY_PEER;
  if (server) {
    mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_alpn_select_cb(c, SelectProtocol, nullptr);
  } else {
    std::string protos(1, static_cast<char>(kApplicationProtocol.size()));
    protos += kApplicationProtocol;
    // Unlike its neighbours, this call returns 0 on success. The list has the wire form, a length
    // byte before the name.
    ok = ok && SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(protos.data()),
                                       static_cast<unsigned int>(protos.size())) == 0;
  }
  SSL_CTX_set_verify(c, mode, nullptr);
  if (!ok) {
    SSL_CTX_free(c);
    return nullptr;
  }
  return c;
}

SSL_CTX* SharedContext(bool server) {
  static SSL_CTX* const server_ctx = MakeContext(true);
  static SSL_CTX* const client_ctx = MakeContext(false);
  return server ? server_ctx : client_ctx;
}

}  // namespace

base::Result<base::Bytes> makeCertificate(const Identity& identity) {
  KESTRY_ASSIGN_OR_RETURN(PKeyPtr key, PrivateKey(identity));
  KESTRY_ASSIGN_OR_RETURN(X509Ptr cert, Certificate(key.get()));
  int n = i2d_X509(cert.get(), nullptr);
  if (n <= 0) return base::Error::New("tls: certificate: encode");
  base::Bytes der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(cert.get(), &p);
  return der;
}

base::Result<Secured> secure(const base::ContextPtr& ctx, ConnPtr c, const Identity& identity,
                             bool creator, std::string_view expected,
                             const SecureOptions& options) {
  KESTRY_ASSIGN_OR_RETURN(PKeyPtr key, PrivateKey(identity));
  KESTRY_ASSIGN_OR_RETURN(X509Ptr cert, Certificate(key.get()));
  auto state = std::make_shared<HandshakeState>();
  state->expected = std::string(expected);
  SSL_CTX* shared = SharedContext(creator);
  SSL* ssl = shared ? SSL_new(shared) : nullptr;
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (!ssl || !rbio || !wbio || SSL_use_certificate(ssl, cert.get()) != 1 ||
      SSL_use_PrivateKey(ssl, key.get()) != 1) {
    std::string text = TakeSSLErrors();
    SSL_free(ssl);
    BIO_free(rbio);
    BIO_free(wbio);
    c->Close();
    return base::Error::New("tls: setup: " + text);
  }
  SSL_set_app_data(ssl, state.get());
  // Makes an empty input BIO mean try again instead of end of file; without it Handshake and Read
  // would not see SSL_ERROR_WANT_READ.
  BIO_set_mem_eof_return(rbio, -1);
  SSL_set_bio(ssl, rbio, wbio);
  if (creator) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
  auto tls = std::make_shared<TLSConn>(c, state, ssl);

  c->SetDeadline(base::Clock::now() + options.handshake_timeout);
  // Ending the context ends the handshake the way a deadline does.
  std::weak_ptr<Conn> weak = c;
  // A deadline in the past makes a blocked read below time out. The weak pointer keeps the
  // callback from prolonging the connection's life.
  uint64_t reg = ctx->OnCancel([weak] {
    if (auto conn = weak.lock()) conn->SetDeadline(base::Clock::now() - std::chrono::seconds(1));
  });
  // In TLS 1.3 the client is done before the server has judged its certificate, so a client can
  // succeed here and learn of a refusal on a later Read.
  base::Error err = tls->Handshake();
  // Has to precede the clearing of the deadline, or a late cancel could leave an expired one on
  // the connection handed out.
  ctx->RemoveOnCancel(reg);
  // A handshake can complete with no protocol agreed if one side ignores the extension, so the
  // result is checked here for both roles.
  if (!err && tls->SelectedProtocol() != kApplicationProtocol) state->denied = true;
  if (!err && !state->denied && state->peer_key.size() != 32) state->denied = true;
  // A client without a certificate, and a peer that found no protocol in
  // common, are refusals of the same kind as ours.
  if (err && ((creator && tls->LastFailureWas(SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE)) ||
              tls->LastFailureWas(SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL))) {
    state->denied = true;
  }
  if (err || state->denied) {
    c->Close();
    // A refusal wins over the rest, and the context's error over the timeout it caused.
    if (state->denied) return ErrDenied;
    if (ctx->Err()) return ctx->Err();
    return err;
  }
  c->SetDeadline(std::nullopt);
  Member peer;
  peer.Public = state->peer_key;
  peer.ID = keyID(state->peer_key);
  return Secured{tls, std::move(peer)};
}

}  // namespace kestry::chat

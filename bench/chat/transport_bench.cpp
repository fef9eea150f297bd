// Chat transport figures, each interleaved with the primitive that bounds it
// in the same run, reported as ratios:
//
// - TLS handshakes with a fresh certificate per side (secure) over a socket
//   pair beside a bare OpenSSL TLS 1.3 handshake with one fixed Ed25519
//   certificate; ratio ours/bare in handshakes per second, target >= 0.8.
// - 16 KiB packets through TLS on a frame connection (in-memory payload
//   pair) beside the same bytes as 8192-byte messages through a payload
//   channel alone; ratio >= 0.7. TLS over loopback TCP is reported beside.
// - wire.read of a 16 KiB message packet beside a bare nlohmann parse of the
//   same text; ratio ours/parse in time, target <= 1.3.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "internal/chat/conn.h"
#include "internal/chat/frame_conn.h"
#include "internal/chat/records.h"
#include "internal/chat/secure.h"
#include "internal/chat/wire.h"
#include "internal/payload/payload.h"
#include "internal/testsupport/memory_transport.h"

namespace chat = kestry::chat;
namespace base = kestry::base;
using Clock = std::chrono::steady_clock;

namespace {

// Derives a repeatable identity from one byte. The private key is 64 bytes, the 32-byte seed
// followed by the public key computed from it, while the exchange and storage keys are plain
// fills: Ident(1) has a seed of 1s, an exchange key of 2s and a storage key of 3s. Different
// values of n give different signing keys, so both ends of a pair can be told apart.
chat::Identity Ident(uint8_t n) {
  base::Bytes seed(32, n);
  base::Bytes pub = *base::crypto::Ed25519PublicKey(seed);
  base::Bytes priv = seed;
  priv.insert(priv.end(), pub.begin(), pub.end());
  chat::Identity id;
  id.Private = base::SecretBytes(std::move(priv));
  id.Exchange = base::SecretBytes(base::Bytes(32, static_cast<uint8_t>(n + 1)));
  id.Storage = base::SecretBytes(base::Bytes(32, static_cast<uint8_t>(n + 2)));
  id.Name = "bench";
  return id;
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// ---- bare OpenSSL handshake ----

struct BareTLS {
  // Both contexts last for the whole benchmark, so making the key and certificate stays outside
  // the timed handshakes; only the SSL objects, the sockets and a thread are created per
  // handshake.
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;
  BareTLS() {
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert, 2);
    // Valid from an hour before now until a day after it, both offsets in seconds.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    // Ed25519 hashes internally, so the digest argument has to be null; naming a digest would make
    // the signing fail.
    X509_sign(cert, key, nullptr);
    // Both roles share one certificate and key. The address of the slot being filled decides which
    // TLS method the context gets.
    for (SSL_CTX** c : {&server, &client}) {
      *c = SSL_CTX_new(c == &server ? TLS_server_method() : TLS_client_method());
      SSL_CTX_set_min_proto_version(*c, TLS1_3_VERSION);
      // With zero tickets the server sends no session state after the handshake, so none of that
      // work is timed. The setting matters only for the server context.
      SSL_CTX_set_num_tickets(*c, 0);
      SSL_CTX_use_certificate(*c, cert);
      SSL_CTX_use_PrivateKey(*c, key);
      // The client goes on although the certificate is self-signed, and the server does not ask
      // for a client certificate.
      SSL_CTX_set_verify(*c, SSL_VERIFY_NONE, nullptr);
    }
    // The contexts hold their own references to the certificate and key, so the local ones can be
    // released here.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~BareTLS() {
    SSL_CTX_free(server);
    SSL_CTX_free(client);
  }
  // Runs one full handshake over a new socket pair. The sockets block and each side waits for the
  // other's messages, so accept and connect need a thread each; on a single thread the first call
  // would never return.
  void Handshake() {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    SSL* s = SSL_new(server);
    SSL* c = SSL_new(client);
    SSL_set_fd(s, sv[0]);
    SSL_set_fd(c, sv[1]);
    std::thread t([&] { SSL_accept(s); });
    if (SSL_connect(c) != 1) std::abort();
    t.join();
    SSL_free(s);
    SSL_free(c);
    // SSL_set_fd leaves ownership of the descriptor with the caller, so freeing the SSL objects
    // does not close the sockets.
    close(sv[0]);
    close(sv[1]);
  }
};

// Runs both roles of chat::secure at once, the accepting one on its own thread. Like
// BareTLS::Handshake, it creates its socket pair and thread and closes the connections inside the
// timed span, so setup and teardown weigh on both figures.
void OurHandshake(const chat::Identity& a, const chat::Identity& b) {
  auto pair = *chat::SocketPair();
  auto ctx = base::Background();
  // The placeholder error is replaced by the thread, and the result is read only after the join.
  base::Result<chat::Secured> server = base::Error::New("unset");
  std::thread t([&] { server = chat::secure(ctx, pair.first, a, true, ""); });
  auto client = chat::secure(ctx, pair.second, b, false, a.Member().ID);
  t.join();
  if (!client.ok() || !server.ok()) std::abort();
  client->conn->Close();
  server->conn->Close();
}

// Alternates the two handshakes within each iteration, so a change in machine load falls on both
// sums and largely cancels in the ratio. The middle time point ends one span and starts the other.
void BM_HandshakeBesideBareTLS(benchmark::State& state) {
  chat::Identity a = Ident(1), b = Ident(2);
  BareTLS bare;
  double ours_s = 0, bare_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    OurHandshake(a, b);
    auto t1 = Clock::now();
    bare.Handshake();
    auto t2 = Clock::now();
    ours_s += Seconds(t0, t1);
    bare_s += Seconds(t1, t2);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_per_s"] = n / ours_s;
  state.counters["bare_per_s"] = n / bare_s;
  // The iteration count cancels out of the two rates. If 200 handshakes take 0.5 s for ours and
  // 0.4 s for bare, the rates are 400 and 500 per second and the ratio is 0.4 / 0.5 = 0.8.
  state.counters["ratio_ours_to_bare"] = bare_s / ours_s;
}
BENCHMARK(BM_HandshakeBesideBareTLS)->Iterations(200)->Unit(benchmark::kMillisecond);

// ---- packets ----

constexpr int kBatch = 64;

// The filler stops 33 bytes short of kMaxPacketBytes because the rest of the encoded packet has to
// fit under the same limit.
chat::Packet BigPacket() {
  chat::Packet p = chat::Typed("ping");
  p.Conversation = std::string(chat::kMaxPacketBytes - 33, 'p');
  return p;
}

struct ChannelPair {
  std::shared_ptr<kestry::payload::Channel> a, b;
  ChannelPair() {
    auto [ta, tb] = kestry::testsupport::NewMemoryTransportPair();
    const base::Bytes secret(32, 5);
    auto ctx = base::Background();
    base::Result<std::unique_ptr<kestry::payload::Channel>> jb = base::Error::New("unset");
    // Both ends open concurrently with the same secret. The init-capture copies tb because a
    // structured binding cannot portably be captured by reference.
    std::thread t([&, tb = tb] { jb = kestry::payload::Open(*ctx, tb, secret, "joiner"); });
    auto ja = kestry::payload::Open(*ctx, ta, secret, "initiator");
    t.join();
    // The channels move into shared pointers only after the join, when both results are settled.
    a = std::move(ja).value();
    b = std::move(jb).value();
  }
  ~ChannelPair() {
    a->Close().IgnoreError();
    b->Close().IgnoreError();
  }
};

// Secures two already connected ends: x takes the server role on a separate thread, y the client
// role on this one. Only the secured connections are kept, and the callers close them or the
// connections below.
struct TLSPair {
  chat::ConnPtr server, client;
  TLSPair(chat::ConnPtr x, chat::ConnPtr y) {
    chat::Identity a = Ident(1), b = Ident(2);
    auto ctx = base::Background();
    base::Result<chat::Secured> s = base::Error::New("unset");
    std::thread t([&] { s = chat::secure(ctx, x, a, true, ""); });
    auto c = chat::secure(ctx, y, b, false, "");
    t.join();
    server = s->conn;
    client = c->conn;
  }
};

// Times kBatch packets from the first send until the last one has been read. Reading on a second
// thread keeps the sender from stalling on a full transport, and joining it before the clock stops
// counts delivery as well as sending.
double SendBatch(chat::Wire& from, chat::Wire& to, const chat::Packet& p) {
  auto t0 = Clock::now();
  std::thread reader([&] {
    for (int i = 0; i < kBatch; ++i) {
      if (!to.read().ok()) std::abort();
    }
  });
  for (int i = 0; i < kBatch; ++i) {
    if (from.send(p)) std::abort();
  }
  reader.join();
  return Seconds(t0, Clock::now());
}

double PayloadBatch(ChannelPair& pair, size_t bytes) {
  base::Bytes piece(chat::kFramePiece, 'p');
  auto ctx = base::Background();
  // Rounds up, and has to match the number of sends below, since the reader counts messages and
  // not bytes. For 16388 bytes in pieces of 8192 this gives 3: two full pieces and one of 4 bytes.
  // A higher count would leave the reader waiting for a message nobody sends.
  const size_t pieces = (bytes + piece.size() - 1) / piece.size();
  auto t0 = Clock::now();
  std::thread reader([&] {
    for (size_t i = 0; i < pieces * kBatch; ++i) {
      if (!pair.b->Incoming().Pop(*ctx).ok()) std::abort();
    }
  });
  for (int i = 0; i < kBatch; ++i) {
    size_t left = bytes;
    while (left > 0) {
      const size_t n = std::min(left, piece.size());
      if (pair.a->Send(*ctx, base::ByteView(piece).first(n))) std::abort();
      left -= n;
    }
  }
  reader.join();
  return Seconds(t0, Clock::now());
}

void BM_PacketsOverFrameTLSBesidePayload(benchmark::State& state) {
  // Two separate channel pairs, so the bare traffic never mixes with the TLS records. They are
  // declared first and thus destroyed after the connections built on them.
  ChannelPair frames, bare;
  auto ctx = base::Background();
  auto fa = chat::FrameConn::New(ctx, frames.a, [] {});
  auto fb = chat::FrameConn::New(ctx, frames.b, [] {});
  TLSPair tls(fa, fb);
  chat::Wire ws(tls.server), wc(tls.client);
  const chat::Packet p = BigPacket();
  // The 4 bytes are the length prefix that goes before each packet on the wire. What TLS adds on
  // top is not given to the bare side, so it counts against ours.
  const size_t frame_bytes = chat::kMaxPacketBytes + 4;
  double ours_s = 0, bare_s = 0;
  for (auto _ : state) {
    ours_s += SendBatch(ws, wc, p);
    bare_s += PayloadBatch(bare, frame_bytes);
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ours_packets_per_s"] = n / ours_s;
  state.counters["payload_packets_per_s"] = n / bare_s;
  state.counters["ratio_ours_to_payload"] = bare_s / ours_s;
  fa->Close();
  fb->Close();
}
BENCHMARK(BM_PacketsOverFrameTLSBesidePayload)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_PacketsOverLoopbackTLS(benchmark::State& state) {
  // Port 0 lets the system choose a free port, which Address() then reports to the dialing side.
  auto listener = *chat::ListenTCP("127.0.0.1:0");
  chat::ConnPtr accepted;
  // Accept waits for the dial below, so it runs on its own thread; `accepted` is read only after
  // the join.
  std::thread t([&] { accepted = *listener->Accept(); });
  auto dialed = *chat::DialTCP(base::Background(), listener->Address());
  t.join();
  TLSPair tls(accepted, dialed);
  chat::Wire ws(tls.server), wc(tls.client);
  ChannelPair bare;
  const chat::Packet p = BigPacket();
  double ours_s = 0, bare_s = 0;
  for (auto _ : state) {
    ours_s += SendBatch(ws, wc, p);
    bare_s += PayloadBatch(bare, chat::kMaxPacketBytes + 4);
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["tcp_packets_per_s"] = n / ours_s;
  state.counters["payload_packets_per_s"] = n / bare_s;
  state.counters["ratio_tcp_to_payload"] = bare_s / ours_s;
  tls.server->Close();
  tls.client->Close();
}
BENCHMARK(BM_PacketsOverLoopbackTLS)->Iterations(20)->Unit(benchmark::kMillisecond);

// ---- wire.read ----

// The stream of one frame, read again and again.
class Replay final : public chat::Conn {
 public:
  explicit Replay(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<size_t> Read(base::MutableByteView buf) override {
    // Rewinds only at the exact end, so a single Read never spans two copies. For a frame of 104
    // bytes, reads of 4 and 100 finish it and the next read starts again at the length prefix.
    if (at_ == bytes_.size()) at_ = 0;
    const size_t n = std::min(buf.size(), bytes_.size() - at_);
    std::memcpy(buf.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  base::Error Write(base::ByteView, size_t*) override { return chat::ErrConnClosed; }
  void Close() override {}
  void SetDeadline(chat::Deadline) override {}
  void SetReadDeadline(chat::Deadline) override {}
  void SetWriteDeadline(chat::Deadline) override {}
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

void BM_WireReadBesideParse(benchmark::State& state) {
  chat::Identity a = Ident(1), b = Ident(2);
  chat::Message m;
  m.ID = std::string(32, 'a');
  m.Conversation = std::string(32, 'c');
  m.Author = a.Member().ID;
  m.Sequence = 7;
  m.Epoch = 1;
  m.Created = "2026-01-02T03:04:05.123456789Z";
  m.Body = std::string(1800, 'x') + std::string(2200, '<');  // escaping swells it
  m.Targets = std::vector<std::string>{b.Member().ID};
  m.Signature = base::Bytes(64, 9);
  chat::Packet p = chat::Typed("message");
  p.Message = m;
  p.Conversation = m.Conversation;
  std::string text = chat::EncodePacket(p);
  // A packet over the limit would not be a fair input for wire.read, so the run stops before
  // anything is measured.
  if (text.size() > chat::kMaxPacketBytes) std::abort();
  const uint32_t len = static_cast<uint32_t>(text.size());
  // Length prefix in big-endian order; each cast keeps the low 8 bits. A text of 16000 bytes
  // (0x3E80) gives 00 00 3E 80.
  std::string frame = {static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                       static_cast<char>(len >> 8), static_cast<char>(len)};
  frame += text;
  chat::Wire wire(std::make_shared<Replay>(frame));
  double ours_s = 0, parse_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto got = wire.read();
    auto t1 = Clock::now();
    auto parsed = nlohmann::json::parse(text);
    auto t2 = Clock::now();
    // Both results are consumed after the last time point, so neither this nor the check below is
    // timed.
    benchmark::DoNotOptimize(got);
    benchmark::DoNotOptimize(parsed);
    if (!got.ok()) std::abort();
    ours_s += Seconds(t0, t1);
    parse_s += Seconds(t1, t2);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["packet_bytes"] = static_cast<double>(text.size());
  state.counters["ours_us"] = ours_s / n * 1e6;
  state.counters["parse_us"] = parse_s / n * 1e6;
  // A ratio of times, unlike the rate ratios above: lower is better, and 1.3 means that wire.read
  // takes 30% longer than the parse.
  state.counters["ratio_ours_to_parse"] = ours_s / parse_s;
}
BENCHMARK(BM_WireReadBesideParse)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

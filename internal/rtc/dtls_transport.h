// The DTLS layer of a connection, between the ICE transport below and the
// SCTP association above: the session in the role the descriptions fixed,
// datagrams that came before the path was ready, the handshake's
// retransmission timer and its deadline, and the layer's state.
//
// Threads: every method, every `Upper` call and the timers run on the
// connection's network thread. Stop the timers (`Stop`) before the loop
// that runs them goes.
//
// Ownership: the layer above owns the transport (shared) and outlives it,
// so the transport holds it by reference; the timers it hands the loop hold
// the transport weakly, and `Stop` and the destructor remove them.
#ifndef KESTRY_INTERNAL_RTC_DTLS_TRANSPORT_H_
#define KESTRY_INTERNAL_RTC_DTLS_TRANSPORT_H_

#include <glib.h>

#include <chrono>
#include <memory>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/rtc/dtls.h"
#include "internal/rtc/net_loop.h"

namespace kestry::rtc::dtls {

class Transport final : public std::enable_shared_from_this<Transport> {
 public:
  class Upper {
   public:
    virtual ~Upper() = default;
    // The handshake is done and the peer's certificate matches.
    virtual void OnDtlsConnected() = 0;
    // One application record (an SCTP packet).
    virtual void OnDtlsData(base::ByteView data) = 0;
    // The peer sent close_notify.
    virtual void OnDtlsClosed() = 0;
    // The handshake failed, timed out or met a wrong fingerprint.
    virtual void OnDtlsFailed(const base::Error& err) = 0;
  };
  enum class State { kNew, kConnecting, kConnected, kFailed };

  Transport(engine::NetLoop& loop, Upper& upper, std::shared_ptr<Certificate> cert,
            std::chrono::milliseconds handshake_timeout, Session::SendFn send);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  State state() const { return state_; }
  bool created() const { return session_ != nullptr; }
  bool connected() const { return state_ == State::kConnected; }

  // Creates the session once the role is known; a failure fails the layer.
  void Create(bool client, const sdp::Fingerprint& remote);
  // A datagram that came before the path could carry our replies: kept
  // (a few) for `PathReady`.
  void KeepEarly(base::ByteView datagram);
  // The path works: what came early is fed, the handshake deadline starts
  // and a client sends its first flight.
  void PathReady();
  void Receive(base::ByteView datagram);
  // One record, once connected; dropped otherwise.
  void Write(base::ByteView data);
  // Fails the layer from outside (the layer above could not start).
  void Fail(const base::Error& err);
  // Removes the timers and sends close_notify.
  void Stop();

 private:
  void ArmTimer();
  // A one-shot timer running `fn` on the transport, if it is still there.
  guint AddTimer(uint32_t ms, void (*fn)(Transport&));

  engine::NetLoop& loop_;
  Upper& upper_;
  const std::shared_ptr<Certificate> cert_;
  const std::chrono::milliseconds handshake_timeout_;
  const Session::SendFn send_;
  std::unique_ptr<Session> session_;
  bool client_ = false;
  bool started_ = false;
  bool stopped_ = false;
  State state_ = State::kNew;
  std::vector<base::Bytes> early_;
  guint timer_ = 0;
  guint deadline_ = 0;
};

}  // namespace kestry::rtc::dtls

#endif  // KESTRY_INTERNAL_RTC_DTLS_TRANSPORT_H_

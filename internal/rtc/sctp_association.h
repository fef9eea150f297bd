// One SCTP association over usrsctp's AF_CONN transport: the socket and its
// options, the receive loop that reassembles messages and notifications,
// and the send, stream-reset and shutdown primitives. What travels over it
// (data channels, their open handshake, ids) is the layer above's, reached
// through `Upper`; packets leave through the `sctp::Endpoint` registered
// under the association's address, and enter through `Input`.
//
// Threads: every method, and every `Upper` call, runs on the connection's
// network thread.
#ifndef KESTRY_INTERNAL_RTC_SCTP_ASSOCIATION_H_
#define KESTRY_INTERNAL_RTC_SCTP_ASSOCIATION_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

struct socket;  // usrsctp's

namespace kestry::rtc::sctp {

inline constexpr uint16_t kPort = 5000;
inline constexpr uint16_t kStreams = 1024;

// The congestion control an association runs. Either way the wire format,
// the retransmission rules and the receive window are the protocol's; only
// how fast the sender sends differs.
enum class Congestion {
  // A window and a pacing rate from a model of the path (its delivery rate
  // and minimum RTT), which random loss does not shrink.
  kModel,
  // The stack's standard window, halved on every loss.
  kLoss,
};
// KESTRY_SCTP_CONGESTION: "loss" for `kLoss`; unset, empty, "model" or
// anything else is `kModel`. Read once.
Congestion CongestionFromEnvironment();
// The parsing behind it; nullptr stands for an unset variable.
Congestion ParseCongestion(const char* value);

class Association {
 public:
  class Upper {
   public:
    virtual ~Upper() = default;
    // The association is established.
    virtual void OnSctpUp() = 0;
    // It is gone (lost, shut down, or it never came up).
    virtual void OnSctpDown() = 0;
    // One whole message. False: the layer above holds it and reading stops
    // until `Read` is called again.
    virtual bool OnSctpMessage(uint16_t sid, uint32_t ppid, base::Bytes data) = 0;
    // A message above `max_message` was dropped.
    virtual void OnSctpMessageTooLarge(uint16_t sid) = 0;
    // A stream-reset notification for `sid`.
    virtual void OnSctpStreamReset(uint16_t sid, bool incoming, bool outgoing, bool failed) = 0;
    // An empty buffer to assemble the next message in (one with room saves
    // an allocation per message).
    virtual base::Bytes TakeBuffer() { return {}; }
  };

  struct SendOptions {
    bool unordered = false;
    std::optional<uint16_t> max_retransmits;
    std::optional<uint16_t> max_packet_lifetime_ms;
    // More messages follow at once: what does not fill a packet may wait
    // for them, so that a run of messages shares packets. The last of a
    // run goes without, and sends everything queued (as does a send that
    // would block).
    bool more = false;
  };
  enum class SendResult { kSent, kWouldBlock, kRefused };

  // `addr` is the address registered with usrsctp for this connection.
  Association(uintptr_t addr, Upper& upper, uint32_t mtu, std::chrono::milliseconds heartbeat,
              size_t max_message, Congestion congestion = Congestion::kModel);
  ~Association();
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  // Creates the socket and connects to the remote's port; an error leaves
  // no socket.
  base::Error Start(uint16_t remote_port);
  bool started() const { return sock_ != nullptr; }
  // Inside `Read` (an `Upper` call made by it).
  bool reading() const { return reading_; }

  // One SCTP packet from the transport below.
  void Input(base::ByteView packet);
  // Reads until nothing is readable or the layer above holds a message.
  void Read();
  SendResult Send(uint16_t sid, uint32_t ppid, base::ByteView payload, const SendOptions& opts);
  // Resets our outgoing stream `sid`; false if usrsctp refused it.
  bool ResetStream(uint16_t sid);
  // Shuts the association down once our data is acknowledged; false if
  // usrsctp refused it.
  bool Shutdown();
  // Closes the socket: an association still up ends with an ABORT.
  void Close();
  // Bytes per second the congestion control wants data paced at; 0 for
  // none (the loss-based one, or no estimate yet).
  uint64_t PacingRate() const;
  // Where the association stands, one line for people: its sender's
  // queues, flight, window and timers, its receiver's, and the path model's
  // estimate (diagnostics).
  std::string Describe() const;

 private:
  base::Error Open(uint16_t remote_port);
  void HandleNotification(const uint8_t* data, size_t len);
  // Sets SCTP_NODELAY; keeps errno.
  void SetNoDelay(bool on);

  const uintptr_t addr_;
  Upper& upper_;
  const uint32_t mtu_;
  const std::chrono::milliseconds heartbeat_;
  const size_t max_message_;
  const Congestion congestion_;
  struct ::socket* sock_ = nullptr;
  base::Bytes reassembly_;
  bool reassembly_overflow_ = false;
  base::Bytes notification_;
  std::vector<uint8_t> rbuf_ = std::vector<uint8_t>(1 << 16);
  bool reading_ = false;
  bool nodelay_ = true;  // SCTP_NODELAY as last set
};

}  // namespace kestry::rtc::sctp

#endif  // KESTRY_INTERNAL_RTC_SCTP_ASSOCIATION_H_

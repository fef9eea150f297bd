/*
 * Runs one SCTP association on a usrsctp socket that carries its packets over AF_CONN instead of
 * IP. Open sets the options before connecting, because the handshake and the later reads depend on
 * them. From then on Input feeds packets to the stack, and Read drains the socket, joining pieces
 * into whole messages or notifications and passing them to the layer above. The socket pointer is
 * the shared state: while it is null, input is dropped and sends are refused, and clearing it also
 * ends a running read loop.
 */
#include "internal/rtc/sctp_association.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/rtc/rtc.h"
#include "internal/rtc/sctp_runtime.h"

namespace kestry::rtc::sctp {

Association::Association(uintptr_t addr, Upper& upper, uint32_t mtu,
                         std::chrono::milliseconds heartbeat, size_t max_message,
                         Congestion congestion)
    : addr_(addr),
      upper_(upper),
      mtu_(mtu),
      heartbeat_(heartbeat),
      max_message_(max_message),
      congestion_(congestion) {}

// An association still up is aborted here, not shut down gracefully; call Shutdown earlier and
// wait for the down event if queued data matters.
Association::~Association() { Close(); }

// A second call while a socket exists succeeds without doing anything, even with another port.
// Open returns early on errors and leaves its socket behind, so the Close here is what keeps
// started() false after a failure.
base::Error Association::Start(uint16_t remote_port) {
  if (sock_ != nullptr) return base::Error();
  base::Error err = Open(remote_port);
  if (err) Close();
  return err;
}

base::Error Association::Open(uint16_t remote_port) {
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (sock_ == nullptr) return base::WithDetail(ErrEngine, "SCTP socket");
  // Everything runs on the network thread, so no call may wait: connect then reports EINPROGRESS,
  // a full send buffer reports EWOULDBLOCK, and Read can loop until nothing is left.
  usrsctp_set_non_blocking(sock_, 1);
  usrsctp_set_upcall(sock_, Upcall, reinterpret_cast<void*>(addr_));
  struct linger lg {
    1, 0
  };
  usrsctp_setsockopt(sock_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  int buf = kAssociationBuffer;
  usrsctp_setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  usrsctp_setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  // Lets the peer's stream-reset requests be accepted and ours be sent; ResetStream depends on it.
  struct sctp_assoc_value av {};
  av.assoc_id = SCTP_ALL_ASSOC;
  av.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &av, sizeof av);
  int on = 1, off = 0;
  // Makes usrsctp_recvv fill in the sctp_rcvinfo; without it Read would take every message for
  // stream 0 with ppid 0.
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  nodelay_ = true;
  // Level 0 keeps pieces of different messages from mixing during partial delivery. Read relies on
  // this, since it has a single reassembly buffer for all streams.
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_FRAGMENT_INTERLEAVE, &off, sizeof off);
  struct sctp_initmsg im {};
  im.sinit_num_ostreams = kStreams;
  im.sinit_max_instreams = kStreams;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_INITMSG, &im, sizeof im);
  if (congestion_ == Congestion::kModel) {
    struct sctp_assoc_value cc {};
    cc.assoc_id = SCTP_FUTURE_ASSOC;
    cc.assoc_value = SCTP_CC_MODEL;
    if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PLUGGABLE_CC, &cc, sizeof cc) != 0) {
      return base::WithDetail(ErrEngine, "SCTP congestion control");
    }
  }
  const uint16_t kEvents[] = {SCTP_ASSOC_CHANGE,        SCTP_PEER_ADDR_CHANGE,
                              SCTP_REMOTE_ERROR,        SCTP_SHUTDOWN_EVENT,
                              SCTP_STREAM_RESET_EVENT,  SCTP_SENDER_DRY_EVENT,
                              SCTP_STREAM_CHANGE_EVENT, SCTP_PARTIAL_DELIVERY_EVENT};
  // HandleNotification acts on association changes and stream resets only; the other types are
  // read and dropped.
  for (uint16_t type : kEvents) {
    struct sctp_event ev {};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_on = 1;
    ev.se_type = type;
    usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
  }
  // usrsctp has no path MTU discovery: fix the packet size, and let
  // heartbeats carry the keep-alive traffic the ICE time-outs watch.
  struct sctp_paddrparams pp {};
  pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
  pp.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  pp.spp_pathmtu = mtu_;
  // In milliseconds and at least 1, because an interval of 0 means "leave the current setting" to
  // this option: a heartbeat of 0 becomes 1 ms.
  pp.spp_hbinterval = uint32_t(std::max<int64_t>(heartbeat_.count(), 1));
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp);

  struct sockaddr_conn local {};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(kPort);
  local.sconn_addr = reinterpret_cast<void*>(addr_);
  if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return base::WithDetail(ErrEngine, "SCTP bind");
  }
  // Both ends use the same sconn_addr, since it names the connection and not a host; only the port
  // differs.
  struct sockaddr_conn remote = local;
  remote.sconn_port = htons(remote_port);
  // EINPROGRESS is the normal result here. Whether the association came up is learned later, from
  // the SCTP_ASSOC_CHANGE notification that Read picks up.
  if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    return base::WithDetail(ErrEngine, "SCTP connect");
  }
  return base::Error();
}

void Association::Input(base::ByteView packet) {
  if (sock_ == nullptr) return;
  usrsctp_conninput(reinterpret_cast<void*>(addr_), packet.data(), packet.size(), 0);
}

void Association::Read() {
  // Read can be entered again from an Upper call. Only the outermost call clears the flag, so
  // reading() stays true until that one returns.
  bool outer = !reading_;
  reading_ = true;
  // Tested on each pass because an Upper call may have closed the association.
  while (sock_ != nullptr) {
    struct sctp_rcvinfo info {};
    socklen_t infolen = sizeof info;
    unsigned int infotype = 0;
    int flags = 0;
    struct sockaddr_conn from {};
    socklen_t fromlen = sizeof from;
    ssize_t n = usrsctp_recvv(sock_, rbuf_.data(), rbuf_.size(), reinterpret_cast<sockaddr*>(&from),
                              &fromlen, &info, &infolen, &infotype, &flags);
    if (n <= 0) break;  // EWOULDBLOCK, or the association is gone
    if (flags & MSG_NOTIFICATION) {
      notification_.insert(notification_.end(), rbuf_.begin(), rbuf_.begin() + n);
      if (flags & MSG_EOR) {
        // Moved out before handling, so that a nested Read starts with an empty notification
        // buffer.
        base::Bytes note = std::move(notification_);
        notification_.clear();
        HandleNotification(note.data(), note.size());
      }
      continue;
    }
    if (!reassembly_overflow_) {
      // A message of exactly max_message_ passes. With a limit of 1000, 600 bytes held and 500
      // arriving make 1100: the 600 are dropped, and later pieces are read but discarded until
      // MSG_EOR, which keeps the stream of messages aligned.
      if (reassembly_.size() + size_t(n) > max_message_) {
        reassembly_overflow_ = true;
        reassembly_.clear();
      } else {
        reassembly_.insert(reassembly_.end(), rbuf_.begin(), rbuf_.begin() + n);
      }
    }
    if (flags & MSG_EOR) {
      uint16_t sid = info.rcv_sid;
      // The stack carries the ppid untouched in network order, while the stream id is already in
      // host order; Send does the matching htonl.
      uint32_t ppid = ntohl(info.rcv_ppid);
      if (reassembly_overflow_) {
        reassembly_overflow_ = false;
        upper_.OnSctpMessageTooLarge(sid);
        continue;
      }
      base::Bytes msg = std::move(reassembly_);
      // The replacement goes in before the upcall, so a nested Read has its own buffer. It must be
      // empty, because pieces are appended to whatever it holds.
      reassembly_ = upper_.TakeBuffer();
      // This message has already been handed over; those after it stay in the socket until the
      // next Read.
      if (!upper_.OnSctpMessage(sid, ppid, std::move(msg))) break;  // held above
    }
  }
  if (outer) reading_ = false;
}

void Association::HandleNotification(const uint8_t* data, size_t len) {
  // Eight bytes cover the common header (type, flags, length), needed before the type can be read.
  if (len < 8) return;
  auto* n = reinterpret_cast<const union sctp_notification*>(data);
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      if (len < sizeof(struct sctp_assoc_change)) return;
      switch (n->sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
          upper_.OnSctpUp();
          break;
        // A lost association, a finished shutdown and a failed setup all reach the layer above as
        // the same event.
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP:
        case SCTP_CANT_STR_ASSOC:
          upper_.OnSctpDown();
          break;
        default:
          break;
      }
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto& e = n->sn_strreset_event;
      if (len < sizeof e || e.strreset_length > len) return;
      // The stream ids follow the fixed part, two bytes each: a length 4 bytes past the fixed part
      // means two streams and two calls.
      size_t count = (e.strreset_length - sizeof e) / sizeof(uint16_t);
      bool incoming = e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN;
      bool outgoing = e.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN;
      bool failed = e.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED);
      for (size_t i = 0; i < count; ++i) {
        upper_.OnSctpStreamReset(e.strreset_stream_list[i], incoming, outgoing, failed);
      }
      break;
    }
    default:
      break;
  }
}

// Queues one message without waiting. kWouldBlock means the send buffer is full and the same
// message can be tried again; other failures give kRefused.
Association::SendResult Association::Send(uint16_t sid, uint32_t ppid, base::ByteView payload,
                                          const SendOptions& opts) {
  if (sock_ == nullptr) return SendResult::kRefused;
  struct sctp_sendv_spa spa {};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = sid;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR;
  if (opts.unordered) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
  // If both limits are set, the retransmission count wins. A count of 0 is still a limit (send
  // once), whereas leaving both unset makes delivery fully reliable.
  if (opts.max_retransmits) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *opts.max_retransmits;
  } else if (opts.max_packet_lifetime_ms) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = *opts.max_packet_lifetime_ms;
  }
  // Within a run the stack holds back a packet that is not full while
  // data is in flight (the next message fills it); the last message turns
  // that off again and its send puts out all that waits.
  if (opts.more == nodelay_) SetNoDelay(!opts.more);
  ssize_t n = usrsctp_sendv(sock_, payload.data(), payload.size(), nullptr, 0, &spa, sizeof spa,
                            SCTP_SENDV_SPA, 0);
  if (n < 0 && !nodelay_) SetNoDelay(true);  // the run ends here
  // Still sees the errno of usrsctp_sendv, because SetNoDelay restores it.
  if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) return SendResult::kWouldBlock;
  return n < 0 ? SendResult::kRefused : SendResult::kSent;
}

// Send calls this only when the setting must change: in a run of three messages the first turns it
// off, the second leaves it and the third turns it on.
void Association::SetNoDelay(bool on) {
  const int errno_before = errno;
  int v = on ? 1 : 0;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_NODELAY, &v, sizeof v);
  nodelay_ = on;
  errno = errno_before;
}

// True only means the request was accepted; the outcome comes later through OnSctpStreamReset.
bool Association::ResetStream(uint16_t sid) {
  if (sock_ == nullptr) return false;
  // The struct ends in a variable-length list, so room for the one stream id is added by hand.
  std::vector<uint8_t> buf(sizeof(struct sctp_reset_streams) + sizeof(uint16_t));
  auto* rs = reinterpret_cast<struct sctp_reset_streams*>(buf.data());
  rs->srs_assoc_id = SCTP_ALL_ASSOC;
  rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs->srs_number_streams = 1;
  rs->srs_stream_list[0] = sid;
  return usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, rs, socklen_t(buf.size())) ==
         0;
}

uint64_t Association::PacingRate() const {
  if (sock_ == nullptr || congestion_ != Congestion::kModel) return 0;
  struct sctp_cc_option opt {};
  opt.option = SCTP_CC_OPT_PACING_RATE;
  opt.aid_value.assoc_id = SCTP_FUTURE_ASSOC;
  socklen_t len = sizeof opt;
  if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_CC_OPTION, &opt, &len) != 0) return 0;
  return opt.aid_value.assoc_value;
}

std::string Association::Describe() const {
  if (sock_ == nullptr) return "no association";
  struct usrsctp_assoc_state st {};
  if (usrsctp_get_assoc_state(sock_, &st) != 0) {
    return std::string("no association state: ") + std::strerror(errno);
  }
  // A longer line would be cut at 767 characters, not overflow.
  char buf[768];
  std::snprintf(
      buf, sizeof buf,
      "state 0x%x cc %u; send: queued %u B, stream msgs %u, unsent chunks %u, "
      "unacked chunks %u (%u to resend), flight %u B/%u chunks, peer rwnd %u, "
      "next tsn %u, cum-acked %u; path: cwnd %u, flight %u, rto %u ms, srtt %u ms, "
      "errors %u, t3 due in %d ms; receive: cum tsn %u, highest %u, rwnd %u, "
      "reassembly %u B, on the streams %u B, unread %u B, sack due in %d ms; model: mode %u, "
      "rate %llu B/s, min rtt %llu us, pacing %llu B/s",
      st.state, st.cc_module, st.output_queued, st.stream_queued, st.send_queued, st.sent_unacked,
      st.marked_resend, st.total_flight, st.total_flight_count, st.peers_rwnd, st.next_tsn,
      st.cum_acked_tsn, st.cwnd, st.flight_size, st.rto_ms, st.srtt_ms, st.error_count,
      st.t3_due_in_ms, st.cum_tsn, st.highest_tsn, st.my_rwnd, st.reassembly_queued, st.stream_held,
      st.socket_unread, st.sack_due_in_ms, st.model_mode,
      static_cast<unsigned long long>(st.model_rate),
      static_cast<unsigned long long>(st.model_min_rtt_us),
      static_cast<unsigned long long>(st.model_pacing_rate));
  return buf;
}

// Closes only the sending side. The socket stays open, so Read must go on to see the shutdown
// complete, and Close is still needed.
bool Association::Shutdown() { return sock_ != nullptr && usrsctp_shutdown(sock_, SHUT_WR) == 0; }

// Can be called repeatedly. The upcall is removed first, so that closing the socket does not call
// back into this connection.
void Association::Close() {
  if (sock_ == nullptr) return;
  // Linger 0: an association still there (the graceful close ran out of
  // time, or had no transport) ends with an ABORT, through DTLS, now.
  usrsctp_set_upcall(sock_, nullptr, nullptr);
  usrsctp_close(sock_);
  sock_ = nullptr;
}

}  // namespace kestry::rtc::sctp

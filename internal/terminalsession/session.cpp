// Run: hello, consent, lease, then the relay with the SSH client (joining
// end) or the loopback SSH server (providing end).
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "internal/base/defer.h"
#include "internal/terminalsession/terminalsession.h"

namespace kestry::terminalsession {
namespace {

using sshterminal::ErrEndOfStream;
using sshterminal::Fd;

// Each call builds a new error from the text, so the tests recognise these by comparing text()
// instead of using base::Is.
base::Error Fresh(std::string_view text) { return base::Error::New(std::string(text)); }

// Tells a deadline that has run out from a cancellation, which is what decides between the timeout
// and cancel notices. A context without a deadline gives false even after it was canceled.
bool Passed(const base::Context& ctx) {
  auto d = ctx.Deadline();
  return d && *d <= base::Clock::now();
}

// The next message, the context's error, or ErrEndOfStream once the channel
// has ended.
base::Result<base::SecretBytes> Receive(const base::Context& ctx, Channel* channel) {
  auto msg = channel->Incoming().Pop(ctx);
  // Only the closed queue is translated; an error from the context passes through unchanged.
  if (!msg.ok() && base::Is(msg.error(), base::ErrQueueClosed)) return ErrEndOfStream;
  return msg;
}

// The whole message has to match, so a control word with extra bytes does not count.
bool IsText(const base::SecretBytes& msg, std::string_view text) {
  return base::AsText(msg.view()) == text;
}

// A courtesy send under its own short limit, on a context that the
// session's end does not cancel.
base::Error SendBounded(Channel* channel, base::ByteView msg, base::Clock::duration limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  base::Error err = channel->Send(*ctx, msg);
  cancel();
  return err;
}

// The view borrows the byte, so it must be used while that byte lives; callers hand it straight to
// Send.
base::ByteView One(const uint8_t& byte) { return base::ByteView(&byte, 1); }

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The two-sided consent.
base::Error ExchangeConsent(const base::ContextPtr& window, Channel* channel,
                            const Consent& consent, const Config& config) {
  // Canceling child stops the two threads but leaves window as it was, so that afterwards window
  // still shows whether the handshake itself ended.
  auto [child, cancel] = base::WithCancel(window);
  struct Report {
    bool local;
    base::Error err;
  };
  // Room for one report from each thread, so a push succeeds even after the loop below has stopped
  // popping.
  base::Queue<Report> reports(2);
  const Timings& t = config.timings;
  // Approve runs on its own thread so that a peer's refusal can interrupt it. It has to return
  // once child is canceled, or the join below never finishes.
  std::thread approver([&, child = child] {
    Consent copy = consent;
    base::Error err = config.Approve(child, copy);
    reports.TryPush(Report{true, err}).IgnoreError();
  });
  // Takes exactly one message and turns it into a result. It is the channel's only receiver until
  // it is joined.
  std::thread reader([&, child = child] {
    auto msg = Receive(*child, channel);
    base::Error err;
    if (!msg.ok()) {
      err = msg.error();
    } else if (IsText(*msg, kApproved)) {
      err = base::Error();
    } else if (IsText(*msg, kDenied) || IsText(*msg, kTimeout) || IsText(*msg, kCanceled)) {
      // The refusing peer waits for a reply before it returns, so the answer goes out before this
      // end reports and unwinds.
      SendBounded(channel, base::AsBytes(kDeniedAck), t.Courtesy).IgnoreError();
      if (IsText(*msg, kDenied))
        err = sshterminal::ErrConsent;
      else if (IsText(*msg, kTimeout))
        err = Fresh(kApprovalTimeout);
      else
        err = ErrPeerCanceled;
    } else {
      err = ErrProtocol;
    }
    reports.TryPush(Report{false, err}).IgnoreError();
  });

  bool local_ok = false, peer_ok = false, refused = false;
  base::Error result;
  // Approvals may come in either order. If the peer's arrives first, peer_ok is set and the loop
  // waits for the local one; the first error from either side ends it.
  while (!(local_ok && peer_ok)) {
    // This needs no deadline of its own: when the window ends, child ends with it and both threads
    // report.
    auto report = reports.Pop(*base::Background());
    if (!report.ok()) break;
    if (report->local) {
      if (report->err) {
        // Only ErrConsent is a refusal. Other local errors, such as the context's, leave refused
        // false, and the window then decides whether a notice is due.
        refused = base::Is(report->err, sshterminal::ErrConsent);
        result = report->err;
        break;
      }
      if (base::Error err = channel->Send(*child, base::AsBytes(kApproved))) {
        result = err;
        break;
      }
      local_ok = true;
    } else {
      if (report->err) {
        result = report->err;
        break;
      }
      peer_ok = true;
    }
  }
  // Wakes whichever thread is still waiting. Both must be joined before the code below receives,
  // or the reader could take the peer's reply.
  cancel();
  approver.join();
  reader.join();

  // The peer is told only about an ending that began here: a local refusal, or a window that timed
  // out or was canceled. The notice needs a fresh context because window may already be over.
  if (refused || window->IsDone()) {
    std::string_view notice = refused ? kDenied : Passed(*window) ? kTimeout : kCanceled;
    auto [ctx, stop] = base::WithTimeout(base::Background(), t.ConsentNotice);
    if (!channel->Send(*ctx, base::AsBytes(notice))) {
      auto ack = Receive(*ctx, channel);  // its content is not checked
      (void)ack;
    }
    stop();
  }
  return result;
}

// The relay between the channel and a byte connection.
base::Error Relay(const base::ContextPtr& parent, Channel* channel, const Fd& conn,
                  const Timings& t) {
  auto [child, cancel] = base::WithCancel(parent);
  // Read and Write on conn take no context, so shutting the connection down is what wakes a thread
  // blocked in them.
  uint64_t reg = child->OnCancel([&conn] { conn.Shutdown(); });
  // Holds clock ticks because the inbound thread writes it while the keepalive thread reads it.
  // Starting at the present gives a silent peer the full PeerDeadAfter.
  std::atomic<int64_t> last_receive{base::Clock::now().time_since_epoch().count()};
  std::atomic<bool> peer_closed{false};
  struct Outcome {
    base::Error err;
  };
  // Each of the three threads reports once, so three places are enough for all of them to finish
  // after the first report was taken.
  base::Queue<Outcome> results(3);
  auto report = [&results](base::Error err) {
    results.TryPush(Outcome{std::move(err)}).IgnoreError();
  };

  std::thread keepalive([&, child = child] {
    for (;;) {
      if (base::SleepFor(*child, t.KeepaliveInterval)) return report(child->Err());
      auto since =
          base::Clock::now() - base::Clock::time_point(base::Clock::duration(last_receive.load()));
      // With an interval of 40 ms and a limit of 150 ms, the checks at about 40, 80 and 120 ms
      // pass and the one at about 160 ms reports the timeout.
      if (since > t.PeerDeadAfter) return report(Fresh(kPeerTimeout));
      auto [ctx, stop] = base::WithTimeout(child, t.KeepaliveSendTimeout);
      base::Error err = channel->Send(*ctx, One(kRecordKeepalive));
      stop();
      if (err) return report(err);
    }
  });
  std::thread outbound([&, child = child] {
    // One kind byte and up to 8192 bytes of data. Reading from offset 1 lets the record go out in
    // one piece without copying.
    base::Bytes buf(8193);
    buf[0] = kRecordData;
    for (;;) {
      auto n = conn.Read(base::MutableByteView(buf).subspan(1, 8192));
      if (!n.ok()) {
        report(n.error());
        // Leaves the loop instead of returning, so that the terminal data in buf is wiped.
        break;
      }
      if (base::Error err = channel->Send(*child, base::ByteView(buf.data(), 1 + *n))) {
        report(err);
        break;
      }
    }
    base::Wipe(buf);
  });
  std::thread inbound([&, child = child] {
    for (;;) {
      auto msg = Receive(*child, channel);
      if (!msg.ok()) return report(msg.error());
      const size_t size = msg->size();
      const uint8_t kind = (*msg)[0];
      if (size == 1 && (kind == kRecordClose || kind == kRecordExpired)) {
        // Set on the peer's goodbye, so that no close record is sent back below. The
        // acknowledgement has its own short limit because child may be canceled at the same
        // moment.
        peer_closed = true;
        SendBounded(channel, One(kRecordAck), t.Courtesy).IgnoreError();
        return report(kind == kRecordClose ? ErrEndOfStream : ErrExpired);
      }
      if (size == 1 && kind == kRecordKeepalive) {
        last_receive = base::Clock::now().time_since_epoch().count();
        continue;
      }
      // The limit counts the kind byte, so the data is 1 to 65535 bytes long. That is more than
      // this end ever sends, which is at most 8192.
      if (kind == kRecordData && size >= 2 && size <= 65536) {
        last_receive = base::Clock::now().time_since_epoch().count();
        if (base::Error err = conn.Write(msg->view().subspan(1))) return report(err);
        continue;
      }
      // Reached by an unknown kind, a wrong length, or an acknowledgement while the relay is still
      // running.
      return report(ErrProtocol);
    }
  });

  // The first report decides the result; the later ones are mostly consequences of the cancel and
  // shutdown that follow it.
  auto first = results.Pop(*base::Background());
  base::Error result = first.ok() ? first->err : first.error();
  cancel();
  keepalive.join();
  outbound.join();
  inbound.join();
  // The callback refers to conn, so it is removed before this function returns.
  child->RemoveOnCancel(reg);

  // This end finished first and says so, with a record that tells expiry from an ordinary close.
  // It runs after the joins, so the inbound thread no longer competes for the acknowledgement.
  if (!peer_closed) {
    uint8_t kind = Passed(*parent) ? kRecordExpired : kRecordClose;
    auto [ctx, stop] = base::WithTimeout(base::Background(), t.Courtesy);
    if (!channel->Send(*ctx, One(kind))) {
      auto ack = Receive(*ctx, channel);  // normally the acknowledgement
      (void)ack;
    }
    stop();
  }
  return result;
}

}  // namespace

// Blocks until the session is over and its threads are joined. Steps 3 to 7 run under window; from
// step 8 on, the run context takes over.
base::Error Run(const base::ContextPtr& parent, Channel* channel, const Config& config) {
  // 1. Arguments.
  if (parent == nullptr || channel == nullptr || !config.Approve || !config.Ready) {
    return ErrProtocol;
  }
  if (config.Provider ? config.Backend == nullptr
                      : (config.Input == nullptr || config.Output == nullptr)) {
    return ErrProtocol;
  }
  const Timings& t = config.timings;

  // 2. The handshake window covers hello, consent and lease.
  auto [window, close_window] = base::WithTimeout(parent, t.HandshakeWindow);
  base::Defer release_window([&, &c = close_window] { c(); });

  // 3. The session key and the lifetime.
  auto key = sshterminal::GenerateKey();
  if (!key.ok()) return key.error();
  if (config.Minutes != 0 && !ValidMinutes(config.Minutes)) return ErrProtocol;
  // Zero asks for the default of 60 minutes. The check above skips it because ValidMinutes refuses
  // 0.
  const int own_minutes = config.Minutes == 0 ? 60 : config.Minutes;

  // 4. What the back end tells about itself.
  sshterminal::Details details;
  std::string description;
  if (config.Provider) {
    details = sshterminal::BackendDetails(config.Backend);
    description = config.Backend->Description();
  }

  // 5. Hellos: each end sends before it receives.
  Hello own;
  own.Provider = config.Provider;
  own.Key = key->Public().Wire();
  own.Minutes = own_minutes;
  own.Shell = config.Provider ? details.Shell : "";
  own.Note = config.Provider ? config.Note : "";
  // Both ends are at this point together, so a channel whose Send waited for the peer to receive
  // would hold them until the window closed.
  KESTRY_RETURN_IF_ERROR(channel->Send(*window, base::AsBytes(WriteHello(own))));
  auto peer_msg = Receive(*window, channel);
  if (!peer_msg.ok()) return peer_msg.error();
  auto peer = ReadHello(peer_msg->view(), config.Provider);
  if (!peer.ok()) return peer.error();
  auto peer_key = sshterminal::PublicKey::Parse(peer->Key);
  if (!peer_key.ok()) return ErrProtocol;

  // 6. Consent.
  Consent consent;
  // Both ends take the provider's figure; the joining end's own minutes never reach the terms.
  // Account and directory are shown only on the providing end, since the hello does not carry
  // them. The fingerprint is that of the other end's key, so the two people see different ones.
  consent.Minutes = config.Provider ? own_minutes : peer->Minutes;
  consent.Shell = config.Provider ? details.Shell : peer->Shell;
  consent.Account = config.Provider ? details.Account : "";
  consent.Directory = config.Provider ? details.Directory : "";
  consent.Note = config.Provider ? config.Note : peer->Note;
  consent.Provider = config.Provider;
  consent.Description = description;
  consent.Fingerprint = peer_key->Fingerprint();
  if (base::Error err = ExchangeConsent(window, channel, consent, config)) {
    // Once the deadline has passed, any consent error becomes the approval timeout, so the
    // context's own error does not surface.
    if (Passed(*window)) return Fresh(kApprovalTimeout);
    return err;
  }

  // 7. The lease.
  const int minutes = consent.Minutes;
  int64_t available = minutes == -1 ? -1 : int64_t{minutes} * 60;
  if (auto d = parent->Deadline()) {
    // The cast drops fractions: 5.6 s left gives 5, and 0.9 s gives 0, which ends in ErrExpired
    // below.
    int64_t left =
        std::chrono::duration_cast<std::chrono::seconds>(*d - base::Clock::now()).count();
    if (left < 0) left = 0;
    // -1 means no limit and needs its own branch, because std::min would prefer it to any real
    // number of seconds.
    available = available == -1 ? left : std::min(available, left);
  }
  Lease lease;
  if (config.Provider) {
    int64_t seconds = minutes == -1 ? -1 : int64_t{minutes} * 60;
    if (available != -1) seconds = seconds == -1 ? available : std::min(seconds, available);
    // Returns before anything is sent, so the joining end sees no lease at all.
    if (seconds != -1 && seconds <= 0) return ErrExpired;
    lease.Seconds = seconds;
    // The wall-clock expiry is only shown by the other end. Its run context counts lease.Seconds
    // from receipt, so differing clocks do not change the session's length.
    lease.Expires =
        seconds == -1 ? 0 : UnixMillis(std::chrono::system_clock::now()) + seconds * 1000;
    KESTRY_RETURN_IF_ERROR(channel->Send(*window, base::AsBytes(WriteLease(lease))));
    auto ack = Receive(*window, channel);
    if (!ack.ok()) return ack.error();
    if (!IsText(*ack, kLeaseAck)) return ErrProtocol;
  } else {
    auto msg = Receive(*window, channel);
    if (!msg.ok()) return msg.error();
    // Passing the agreed minutes makes the reader refuse a lease longer than the one approved.
    auto got = ReadLease(msg->view(), minutes);
    if (!got.ok()) return got.error();
    lease = *got;
    KESTRY_RETURN_IF_ERROR(channel->Send(*window, base::AsBytes(kLeaseAck)));
  }

  // 8. The run context, born at the lease.
  const bool unlimited = lease.Seconds == -1;
  // Derived from parent and not from window, so the handshake limit does not cut the session
  // short.
  auto [run, cancel_run] = unlimited
                               ? base::WithCancel(parent)
                               : base::WithTimeout(parent, std::chrono::seconds(lease.Seconds));
  base::Defer release_run([&, &c = cancel_run] { c(); });
  // Expiry takes precedence: when the deadline tears down the relay or the shell, the errors that
  // causes are replaced by ErrExpired.
  auto finish = [&, run = run](base::Error result) -> base::Error {
    if (Passed(*run)) return ErrExpired;
    return result;
  };

  // 9. The agreed terms.
  if (unlimited) {
    consent.RemainingSeconds = -1;
  } else {
    consent.ExpiresAt =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(lease.Expires));
    // Fractions are dropped here too, so a fresh lease of 3600 seconds normally shows 3599.
    consent.RemainingSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(*run->Deadline() - base::Clock::now())
            .count();
  }
  if (config.Updated) config.Updated(consent);

  if (!config.Provider) {
    // 10. Joining end: the SSH client over a socket pair whose other end the
    // relay feeds. (A kernel socket pair is buffered where an unbuffered
    // pipe was meant; its bounded buffer still holds a writer back.)
    auto pair = sshterminal::NewSocketPair();
    if (!pair.ok()) return pair.error();
    Fd relay_end = std::move(pair->first);
    Fd client_end = std::move(pair->second);
    base::Error relay_result;
    // When the relay ends first, canceling run makes Connect return as well.
    std::thread relay([&, run = run, &c = cancel_run] {
      relay_result = Relay(run, channel, relay_end, t);
      c();
    });
    config.Ready();
    sshterminal::ClientConfig client;
    // Hands over the one prepared descriptor, so it serves a single dial. The address below is not
    // looked up.
    client.Dial = [&client_end](const base::ContextPtr&) -> base::Result<Fd> {
      return std::move(client_end);
    };
    client.Address = "kestry-terminal";
    client.Identity = *key;
    // Accepts only the key from the peer's hello, the one whose fingerprint was shown for
    // approval.
    client.HostKey = *peer_key;
    client.Input = config.Input;
    client.Output = config.Output;
    client.ErrorOutput = config.Output;
    base::Error result = sshterminal::Connect(run, client);
    // The order matters: canceling wakes the relay, Reset closes the descriptor if Dial never took
    // it, and only after the join may relay_result be read.
    cancel_run();
    client_end.Reset();
    relay.join();
    // The peer may report expiry slightly before the local deadline passes, when finish alone
    // would not notice it.
    if (base::Is(relay_result, ErrExpired)) result = ErrExpired;
    return finish(result);
  }

  // 11. Providing end: the loopback SSH server and a relay to it.
  sshterminal::ServerConfig server_config;
  server_config.UnlimitedBytes = true;
  server_config.Unbounded = unlimited;
  server_config.Port = config.Port;
  server_config.HostKey = *key;
  server_config.AuthorizedKey = *peer_key;
  server_config.Backend = config.Backend;
  server_config.OutputObserver = config.OutputObserver;
  auto server = sshterminal::StartServer(run, server_config);
  if (!server.ok()) return server.error();
  // The address exists only once the server runs, hence a second update with otherwise the same
  // terms.
  consent.LocalAddress = (*server)->Addr();
  if (config.Updated) config.Updated(consent);
  // A server that stops by itself cancels run, which in turn ends the relay.
  std::thread watcher([&, run = run, &c = cancel_run] {
    base::WaitAny({&(*server)->Done(), &run->Done()});
    c();
  });
  base::Error result;
  {
    auto conn = sshterminal::DialTCP(*run, (*server)->Addr(), t.DialTimeout);
    if (!conn.ok()) {
      result = conn.error();
    } else {
      // Called only once the server is connected; a failed dial never signals ready.
      config.Ready();
      result = Relay(run, channel, *conn, t);
    }
  }
  // Close comes before the join. After a failed dial run may still be live, and the watcher would
  // otherwise have nothing to wake it.
  base::Error server_err = (*server)->Close();
  watcher.join();
  return finish(base::Join(result, server_err));
}

}  // namespace kestry::terminalsession

// A remote terminal between the two ends of an established secure message
// channel. Both ends run Run: the providing end owns the shell (through a
// loopback SSH server and a shell back end), the joining end shows it
// (through the SSH client). Over the channel they exchange a hello with each
// end's fresh Ed25519 key, a two-sided consent, an access lease, and then
// relay records that carry the bytes of one SSH connection, end to end
// between the two ends, each pinning the other's hello key.
//
//   terminalsession::Config cfg;
//   cfg.Input = &view; cfg.Output = &view;
//   cfg.Approve = [&](const base::ContextPtr& ctx, const Consent& c) { return Ask(ctx, c); };
//   cfg.Ready = [&] { MarkActive(); };
//   base::Error err = terminalsession::Run(ctx, &channel, cfg);
#ifndef KESTRY_INTERNAL_TERMINALSESSION_TERMINALSESSION_H_
#define KESTRY_INTERNAL_TERMINALSESSION_TERMINALSESSION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/payload/message_channel.h"
#include "internal/sshterminal/io.h"
#include "internal/sshterminal/server.h"
#include "internal/sshterminal/sshterminal.h"

namespace kestry::terminalsession {

inline const base::Error ErrProtocol = base::Error::New("TERMINAL_SESSION_PROTOCOL_INVALID");
inline const base::Error ErrExpired = base::Error::New("TERMINAL_ACCESS_EXPIRED");
inline const base::Error ErrPeerCanceled = base::Error::New("TERMINAL_PEER_CANCELED");

// The texts of the fresh errors this package makes (each failure gets its
// own error value with this text).
inline constexpr std::string_view kApprovalTimeout = "TERMINAL_APPROVAL_TIMEOUT";
inline constexpr std::string_view kPeerTimeout = "TERMINAL_PEER_TIMEOUT";
inline constexpr std::string_view kOptionsInvalid = "TERMINAL_OPTIONS_INVALID";

inline constexpr std::string_view kApproved = "kestry.terminal.approved.v1";
inline constexpr std::string_view kDenied = "kestry.terminal.denied.v1";
inline constexpr std::string_view kTimeout = "kestry.terminal.timeout.v1";
inline constexpr std::string_view kCanceled = "kestry.terminal.canceled.v1";
inline constexpr std::string_view kDeniedAck = "kestry.terminal.denied-ack.v1";
inline constexpr std::string_view kLeaseAck = "kestry.terminal.lease-ack.v2";

// Relay record kinds (byte 0 of every message after the lease).
inline constexpr uint8_t kRecordData = 1;
inline constexpr uint8_t kRecordClose = 2;
inline constexpr uint8_t kRecordKeepalive = 3;
inline constexpr uint8_t kRecordAck = 4;
inline constexpr uint8_t kRecordExpired = 5;

// The message pipe Run speaks over (the payload channel); Run never closes it.
using Channel = payload::MessageChannel;

// The record shown to the local user and reported to the caller.
struct Consent {
  int64_t RemainingSeconds = 0;
  int Minutes = 0;
  std::string Shell;
  std::string Account;
  std::string Directory;
  std::string Note;
  std::string LocalAddress;
  bool Provider = false;
  std::string Description;
  std::string Fingerprint;
  // After a bounded lease: its expiry instant; otherwise absent (the zero
  // date-time in JSON).
  std::optional<std::chrono::system_clock::time_point> ExpiresAt;
};

// The JSON form of a Consent (its member names are fixed: the workspace reads
// them), with "expiresAt" in local time.
std::string ConsentJSON(const Consent& consent);

// The timings of a session. Tests shorten them; everything else keeps the
// defaults, which are part of the exchange between the two ends.
struct Timings {
  base::Clock::duration HandshakeWindow = std::chrono::seconds(120);
  base::Clock::duration KeepaliveInterval = std::chrono::seconds(5);
  base::Clock::duration PeerDeadAfter = std::chrono::seconds(15);
  base::Clock::duration KeepaliveSendTimeout = std::chrono::seconds(3);
  base::Clock::duration Courtesy = std::chrono::milliseconds(500);
  base::Clock::duration ConsentNotice = std::chrono::seconds(1);
  base::Clock::duration DialTimeout = std::chrono::seconds(5);
};

// The parameters of Run, in the order the session uses them.
struct Config {
  int Port = 0;      // providing end: the SSH server's loopback port, 0 for any
  int Minutes = 0;   // 5, 15, 30, 60, 1440, 4320, -1 (no limit); 0 means 60
  std::string Note;  // providing end: shown to the joining user
  std::function<void(const Consent&)> Updated;  // optional
  bool Provider = false;
  sshterminal::Backend* Backend = nullptr;        // providing end: required
  sshterminal::Reader* Input = nullptr;           // joining end: required (may be a TerminalView)
  sshterminal::Writer* Output = nullptr;          // joining end: required
  sshterminal::Writer* OutputObserver = nullptr;  // providing end: optional
  // Required: asks the local user; nothing to approve, sshterminal::ErrConsent
  // (or an error wrapping it) to refuse, another error to give up. Must
  // return when its context ends. Called on a thread of its own.
  std::function<base::Error(const base::ContextPtr&, const Consent&)> Approve;
  std::function<void()> Ready;  // required: the terminal starts to flow
  Timings timings;
};

// Runs the whole session on the caller's thread. Joining end: nothing when
// the remote shell ended with status 0.
base::Error Run(const base::ContextPtr& parent, Channel* channel, const Config& config);

// The providing end's terminal options (the text after "terminal.v1:").
struct Options {
  std::string AccountID;
  int Port = 0;
  std::string Credential;
  std::string Shell = "powershell";
  std::string Directory;
  int Minutes = 60;
  std::string Note;

  // Overwrites the credential (call once it has been handed on).
  void WipeCredential();
};

// The options, or a fresh "TERMINAL_OPTIONS_INVALID".
base::Result<Options> ParseOptions(std::string_view text);

// The lifetimes Minutes and the hello accept.
bool ValidMinutes(int minutes);

// --- The messages, exposed for tests and tools. ---

struct Hello {
  int Version = 2;
  bool Provider = false;
  base::Bytes Key;  // SSH wire encoding of an ssh-ed25519 key
  int Minutes = 60;
  std::string Shell;
  std::string Note;
};

// The canonical form: no whitespace, members in order, the JSON encoder's
// default escaping.
std::string WriteHello(const Hello& hello);
// Accepts a peer's hello only in canonical form, of the other role, with an
// ssh-ed25519 key, a valid lifetime and bounded texts; else ErrProtocol.
base::Result<Hello> ReadHello(base::ByteView message, bool own_provider);

struct Lease {
  int64_t Seconds = 0;  // 1 to 259200, or -1 for no limit
  int64_t Expires = 0;  // Unix milliseconds; 0 when unlimited
};
std::string WriteLease(const Lease& lease);
// Accepts a lease of at most 256 bytes that is valid for `minutes` (the
// peer hello's); member names also match when they differ only in letter
// case. ErrProtocol otherwise.
base::Result<Lease> ReadLease(base::ByteView message, int minutes);

}  // namespace kestry::terminalsession

#endif  // KESTRY_INTERNAL_TERMINALSESSION_TERMINALSESSION_H_

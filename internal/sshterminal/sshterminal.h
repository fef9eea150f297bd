// The SSH client of a remote terminal, and the values shared with its server
// half (server.h) and the terminal session above it.
//
// Connect runs one SSH session over a byte connection that the caller
// supplies, authenticates with one Ed25519 identity, accepts exactly one
// pinned host key and ties the remote shell (or one command) to a local
// input and output:
//
//   KESTRY_ASSIGN_OR_RETURN(Signer me, GenerateKey());
//   ClientConfig cfg;
//   cfg.Dial = [&](const base::ContextPtr&) { return std::move(my_end); };
//   cfg.Address = "kestry-terminal";
//   cfg.Identity = me;
//   cfg.HostKey = peer_key;
//   cfg.Input = &view; cfg.Output = &out; cfg.ErrorOutput = &out;
//   base::Error err = Connect(ctx, cfg);  // empty on exit status 0
//
// Every SSH session is owned by one thread; the input pump and the size
// watchers post their work to it. Nothing of the SSH libraries reaches
// stderr and no user configuration or known-hosts file is read.
#ifndef KESTRY_INTERNAL_SSHTERMINAL_SSHTERMINAL_H_
#define KESTRY_INTERNAL_SSHTERMINAL_SSHTERMINAL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/sshterminal/io.h"

namespace kestry::sshterminal {

inline const base::Error ErrArguments = base::Error::New("TERMINAL_ARGUMENTS_INVALID");
inline const base::Error ErrConsent = base::Error::New("TERMINAL_CONSENT_DENIED");
// The server's byte budget is used up; on the client, the SSH library's
// memory budget (ClientConfig::MemoryBudget).
inline const base::Error ErrLimit = base::Error::New("TERMINAL_RESOURCE_LIMIT");
inline const base::Error ErrUnsupported = base::Error::New("TERMINAL_PLATFORM_UNSUPPORTED");
// Matched by every remote-exit error; the text itself is
// "TERMINAL_REMOTE_EXIT_<status>" (see NewExitError).
inline const base::Error ErrRemoteExit = base::Error::New("TERMINAL_REMOTE_EXIT");
// The session ended without an exit status (Ctrl-], a lost connection).
inline const base::Error ErrExitMissing = base::Error::New("TERMINAL_REMOTE_EXIT_MISSING");
// Handshake failures: the host offered another key, authentication was
// refused, the 10-second handshake deadline passed, or the SSH layer failed.
inline const base::Error ErrHostKey = base::Error::New("TERMINAL_HOST_KEY_MISMATCH");
inline const base::Error ErrAuthDenied = base::Error::New("TERMINAL_AUTH_DENIED");
inline const base::Error ErrHandshakeTimeout = base::Error::New("TERMINAL_HANDSHAKE_TIMEOUT");
inline const base::Error ErrSSH = base::Error::New("TERMINAL_SSH_FAILED");
// A pseudo-terminal, shell or exec request the server refused.
inline const base::Error ErrRequestRefused = base::Error::New("TERMINAL_REQUEST_REFUSED");

inline constexpr auto handshakeTimeout = std::chrono::seconds(10);
inline constexpr int maxRequests = 4096;
// The most the SSH library may hold for one client session: the 16 MiB
// receive window of remote output, several times over.
inline constexpr size_t memoryBudget = size_t{64} << 20;
inline constexpr const char* kUserName = "kestry";

// A terminal size; valid when both are 1 to 1000.
struct Size {
  uint32_t Columns = 0;
  uint32_t Rows = 0;
  bool valid() const { return Columns >= 1 && Columns <= 1000 && Rows >= 1 && Rows <= 1000; }
  bool operator==(const Size&) const = default;
};

// An input that is also a terminal view gives the client its size and size
// changes. Interactive(true) is called before the session starts (an error
// stops Connect) and Interactive(false) when it ends. A closed ResizeEvents
// queue ends the size watch. Methods may be called from the watcher thread
// while the pump reads from the same view.
class TerminalView {
 public:
  virtual ~TerminalView() = default;
  virtual base::Error Interactive(bool on) = 0;
  virtual base::Queue<::kestry::sshterminal::Size>& ResizeEvents() = 0;
  virtual ::kestry::sshterminal::Size Size() = 0;
};

// "TERMINAL_REMOTE_EXIT_<status>", matching ErrRemoteExit.
base::Error NewExitError(uint32_t status);
// The status of a remote-exit error (also inside wrapped or joined ones).
std::optional<uint32_t> ExitStatusOf(const base::Error& err);

// An SSH public key in its wire encoding (RFC 4253 section 6.6).
class PublicKey {
 public:
  PublicKey() = default;
  // Parses a wire encoding; ErrArguments unless it is a well-formed key. Only
  // the framing of the type name is checked for types other than
  // "ssh-ed25519".
  static base::Result<PublicKey> Parse(base::ByteView wire);
  bool empty() const { return wire_.empty(); }
  const base::Bytes& Wire() const { return wire_; }
  const std::string& Type() const { return type_; }
  bool IsEd25519() const { return type_ == "ssh-ed25519"; }
  // "SHA256:" and the unpadded base64 of the SHA-256 of the wire encoding.
  std::string Fingerprint() const;
  // "ssh-ed25519 AAAA..." as in an authorized_keys or known_hosts line.
  std::string AuthorizedLine() const;
  bool operator==(const PublicKey& o) const { return wire_ == o.wire_; }

 private:
  base::Bytes wire_;
  std::string type_;
};

// An Ed25519 private key usable as an SSH identity or host key. Copies share
// the key; its seed is wiped with the last copy.
class Signer {
 public:
  Signer() = default;
  // The key of a 32-byte Ed25519 seed; ErrArguments for another size.
  static base::Result<Signer> FromSeed(base::ByteView seed);
  bool empty() const { return seed_ == nullptr; }
  const PublicKey& Public() const { return public_; }
  // The 64-byte Ed25519 signature of `message`.
  base::Result<base::Bytes> Sign(base::ByteView message) const;
  // The key in the OpenSSH private-key file format, for tools (and the SSH
  // server library) that read one.
  base::Result<base::SecretBytes> ExportOpenSSH() const;

 private:
  std::shared_ptr<const base::SecretBytes> seed_;
  PublicKey public_;
};

// A fresh Ed25519 key pair from the system's cryptographic random source.
base::Result<Signer> GenerateKey();

// The parameters of Connect.
struct ClientConfig {
  // Supplies the connection the session runs over; absent: Address is dialled
  // over TCP with a 10-second connect time-out.
  std::function<base::Result<Fd>(const base::ContextPtr&)> Dial;
  // The address dialled when Dial is absent. (libssh2 takes no host name:
  // the host is known by its pinned key alone.)
  std::string Address;
  Signer Identity;    // required
  PublicKey HostKey;  // required: the only host key accepted
  // Empty: an interactive shell in a pseudo-terminal; else one command.
  std::string Command;
  Reader* Input = nullptr;        // required; see the input kinds in Connect
  Writer* Output = nullptr;       // required: remote standard output
  Writer* ErrorOutput = nullptr;  // required: remote standard error
  // The handshake deadline; only tests shorten it.
  base::Clock::duration HandshakeTimeout = handshakeTimeout;
  // The bytes the SSH library may hold at once for the session (what it
  // allocates, counted by its allocation hooks); past them the session
  // ends with ErrLimit. Only tests lower it.
  size_t MemoryBudget = memoryBudget;
  // When set, receives the most the SSH library held at once, as Connect
  // returns (for tests).
  size_t* MemoryPeak = nullptr;
};

// A terminal (or other) file descriptor as input. Each read waits at most
// 100 ms before the run context is checked again, so cancellation is prompt.
// The descriptor is borrowed.
class TerminalFile final : public Reader {
 public:
  explicit TerminalFile(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  bool IsTerminal() const;
  // A read that gives up with std::nullopt after `wait`.
  base::Result<std::optional<size_t>> ReadWithin(base::MutableByteView buf,
                                                 std::chrono::milliseconds wait);
  base::Result<size_t> Read(base::MutableByteView buf) override;

 private:
  int fd_;
};

// Runs one session on the caller's thread: nothing on remote exit status 0,
// an exit error (NewExitError) for another status or a signal (128 + its
// number), the context's error when it ended, else the failure. Inputs:
// a TerminalFile (polled, raw mode for an interactive terminal), a reader
// that is also a Closer (closed to stop it), a LengthReader; any other reader
// gives ErrArguments once the session has started. In an interactive shell
// the byte 0x1D (Ctrl-]) ends the session after forwarding what precedes it.
base::Error Connect(const base::ContextPtr& ctx, const ClientConfig& config);

}  // namespace kestry::sshterminal

#endif  // KESTRY_INTERNAL_SSHTERMINAL_SSHTERMINAL_H_

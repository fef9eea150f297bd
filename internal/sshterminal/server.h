// The SSH server half of a remote terminal: a small server on the IPv4
// loopback address that admits one client key for the user "kestry" and
// gives it one terminal at a time, started by a shell back end.
//
//   ServerConfig cfg;
//   cfg.UnlimitedBytes = true;
//   cfg.HostKey = my_key; cfg.AuthorizedKey = peer_key; cfg.Backend = &backend;
//   KESTRY_ASSIGN_OR_RETURN(auto server, StartServer(ctx, cfg));
//   ... dial server->Addr() ...
//   base::Error first = server->Close();
//
// Each accepted connection is served by one thread that owns its libssh
// session; the per-session pumps (process input, process output, waiter)
// post their work to it.
#ifndef KESTRY_INTERNAL_SSHTERMINAL_SERVER_H_
#define KESTRY_INTERNAL_SSHTERMINAL_SERVER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/sshterminal/io.h"
#include "internal/sshterminal/sshterminal.h"

namespace kestry::sshterminal {

inline const base::Error ErrPortUnavailable = base::Error::New("TERMINAL_PORT_UNAVAILABLE");
inline const base::Error ErrDrainTimeout = base::Error::New("TERMINAL_OUTPUT_DRAIN_TIMEOUT");

// What a back end may tell about itself for the consent.
struct Details {
  std::string Account;
  std::string Shell;
  std::string Directory;
};

// One started shell or command. Close ends the process and releases it
// (and must unblock a pending Read, Write or Wait); Read gives its output
// (ErrEndOfStream at the end); Wait returns its exit code and error.
class Process {
 public:
  struct Exit {
    uint32_t code = 0;
    base::Error err;
  };
  virtual ~Process() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<size_t> Read(base::MutableByteView buf) = 0;
  virtual base::Error Resize(Size size) = 0;
  virtual Exit Wait() = 0;
  virtual base::Error Write(base::ByteView data) = 0;
};

// The shell back end of a providing end. Start's context ends when the
// terminal session ends. A back end may also be a DetailsSource.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string Description() = 0;
  virtual base::Result<std::shared_ptr<Process>> Start(const base::ContextPtr& ctx, Size size,
                                                       std::string_view command) = 0;
};
class DetailsSource {
 public:
  virtual ~DetailsSource() = default;
  virtual Details GetDetails() = 0;
};

// The back end's Details, or empty ones when it offers none.
Details BackendDetails(::kestry::sshterminal::Backend* backend);

struct ServerConfig {
  bool UnlimitedBytes = false;
  // The server may run under a context without a deadline.
  bool Unbounded = false;
  int Port = 0;  // 0: any free port
  Signer HostKey;
  PublicKey AuthorizedKey;
  ::kestry::sshterminal::Backend* Backend = nullptr;  // required; borrowed for the server's life
  Writer* OutputObserver = nullptr;                   // optional copy of all process output
  int64_t MaxBytes = 0;                               // 1 to 64 MiB unless UnlimitedBytes

  // Timings; only tests shorten them.
  base::Clock::duration HandshakeTimeout = handshakeTimeout;
  base::Clock::duration StartTimeout = std::chrono::seconds(10);
  base::Clock::duration DrainTimeout = std::chrono::seconds(2);
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "127.0.0.1:<port>".
  const std::string& Addr() const { return addr_; }
  // Set once the server has stopped (all connections ended).
  const base::Event& Done() const { return done_; }
  // Stops the server once, waits until it has stopped and returns the first
  // recorded error; later calls only wait and return the same.
  base::Error Close();

  struct Impl;

 private:
  friend base::Result<std::unique_ptr<Server>> StartServer(const base::ContextPtr& ctx,
                                                           const ServerConfig& config);
  Server() = default;

  std::string addr_;
  base::Event done_;
  std::shared_ptr<Impl> impl_;
  std::thread serve_;
  std::once_flag close_once_;
};

// Checks the configuration and the context, listens on 127.0.0.1 and starts
// serving: ErrArguments, ErrPortUnavailable or the context's error.
base::Result<std::unique_ptr<Server>> StartServer(const base::ContextPtr& ctx,
                                                  const ServerConfig& config);

}  // namespace kestry::sshterminal

#endif  // KESTRY_INTERNAL_SSHTERMINAL_SERVER_H_

/*
 * Carries signaling messages between two peers over one WebSocket per client. Connect dials on the
 * caller's thread, then hands the socket to a reader thread that turns incoming text into states,
 * decoded signals or errors, each put in its own queue for the owner to pop. Sends go the other
 * way: they are sealed, then posted to the socket's loop while the caller waits. One mutex guards
 * the state and the connection pointers, a second keeps sends in order. A client is good for one
 * successful connection: once its reader ends or Close runs, the queues close and Connect returns
 * ErrClosed.
 */
#include <atomic>
#include <optional>

#include "internal/base/io_errors.h"
#include "internal/rendezvous/beast_glue.h"
#include "internal/rendezvous/rendezvous.h"

namespace kestry::rendezvous {

using namespace glue;

// The socket of one connection with its own io_context and thread: the
// opening, every read and every write run there, so Beast sees one strand.
// Callers on other threads post work and wait for its completion.
class Client::Conn {
 public:
  using MessageFn = std::function<void(std::string_view data, bool text)>;
  using EndFn = std::function<void(const base::Error& err)>;

  virtual ~Conn() = default;
  // Opens the socket with `headers` before `deadline`; runs on the caller's
  // thread until the opening ends. `Cancel` from another thread stops it.
  virtual base::Error Open(const URL& endpoint, const AdmissionHeaders& headers,
                           base::TimePoint deadline) = 0;
  // Starts the reader thread: `on_message` for every message, then `on_end`
  // once with the read error.
  virtual void StartReader(MessageFn on_message, EndFn on_end) = 0;
  // Writes one text frame; ErrSendFailed-worthy errors come back as causes.
  virtual base::Error Write(std::string text, base::TimePoint deadline) = 0;
  // Sends the close frame 1000 "client closed" before `deadline`.
  virtual base::Error CloseFrame(base::TimePoint deadline) = 0;
  // Closes the socket at once (any thread).
  virtual void Cancel() = 0;
  // Closes the socket and returns the result of that close.
  virtual base::Error CloseSocket() = 0;
  // Stops the io_context and joins the thread (not from the thread itself).
  virtual void Join() = 0;
};

namespace {

// `Next` is the layer under the WebSocket, either a bare beast::tcp_stream or an ssl_stream over
// one. The `if constexpr` tests on it leave the TLS steps out of the plain variant, which is why
// that one can be built with a null context.
template <class Next>
class WsConn final : public Client::Conn {
 public:
  explicit WsConn(std::shared_ptr<ssl::context> tls) : tls_(std::move(tls)), ws_(make()) {}
  // The thread runs `ioc_` and uses `ws_`, so it has to end before either member is destroyed;
  // destroying a std::thread that is still joinable would also terminate the process.
  ~WsConn() override { Join(); }

  // Runs the loop on the calling thread until the `open` coroutine completes, so the work posted
  // by `Cancel` is handled here while the opening is under way.
  base::Error Open(const URL& endpoint, const AdmissionHeaders& headers,
                   base::TimePoint deadline) override {
    // Stays the answer if the coroutine ends by an exception, because the completion handler
    // ignores the exception and `open` has then written nothing.
    base::Error result = base::Error::New("opening did not run");
    // The handshake's own timer would keep the loop busy after a refusal.
    net::co_spawn(ioc_, open(endpoint, headers, deadline, &result),
                  [this](std::exception_ptr) { ioc_.stop(); });
    ioc_.run();
    // A stopped io_context returns from run() at once; without the restart the reader thread would
    // end before its first read.
    ioc_.restart();
    return result;
  }

  void StartReader(MessageFn on_message, EndFn on_end) override {
    // The guard keeps run() going after the read loop has ended. Work posted later by `Write` or
    // `CloseFrame` still executes, and their callers, who wait for it, are released.
    guard_.emplace(ioc_.get_executor());
    net::co_spawn(ioc_, read(std::move(on_message), std::move(on_end)), net::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // Posts the write and blocks until it completes, so it must not be called on the loop's own
  // thread, which would then wait for itself. The event, the result and the payload are shared
  // with the handler; the payload in particular must outlive async_write, which does not copy the
  // buffer.
  base::Error Write(std::string text, base::TimePoint deadline) override {
    auto done = std::make_shared<base::Event>();
    auto result = std::make_shared<boost::system::error_code>();
    auto payload = std::make_shared<std::string>(std::move(text));
    net::post(ioc_, [this, done, result, payload] {
      ws_.text(true);
      ws_.async_write(net::buffer(*payload),
                      [done, result, payload](boost::system::error_code ec, size_t) {
                        *result = ec;
                        done->Set();
                      });
    });
    // On a timeout the socket is closed, which makes the pending write complete with an error. The
    // second wait lets that happen first, so no write is still running on return, but the
    // connection is lost.
    if (!done->WaitUntil(deadline)) {
      Cancel();
      done->Wait();
      return base::ErrIOTimeout;
    }
    return *result ? FromCode(*result) : base::Error();
  }

  // async_close also waits for the peer's own close frame, so a silent peer is cut off at
  // `deadline` in the same way as in `Write`.
  base::Error CloseFrame(base::TimePoint deadline) override {
    auto done = std::make_shared<base::Event>();
    auto result = std::make_shared<boost::system::error_code>();
    net::post(ioc_, [this, done, result] {
      ws_.async_close(websocket::close_reason(websocket::close_code::normal, "client closed"),
                      [done, result](boost::system::error_code ec) {
                        *result = ec;
                        done->Set();
                      });
    });
    if (!done->WaitUntil(deadline)) {
      Cancel();
      done->Wait();
      return base::ErrIOTimeout;
    }
    return *result ? FromCode(*result) : base::Error();
  }

  // Only posts the close and returns without waiting. The TCP socket under all layers is closed,
  // so no close frame is sent and pending reads and writes fail.
  void Cancel() override {
    net::post(ioc_, [this] {
      boost::system::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
    });
  }

  base::Error CloseSocket() override {
    auto done = std::make_shared<base::Event>();
    auto result = std::make_shared<boost::system::error_code>();
    net::post(ioc_, [this, done, result] {
      auto& socket = beast::get_lowest_layer(ws_).socket();
      if (socket.is_open()) socket.close(*result);
      done->Set();
    });
    done->Wait();
    return *result ? FromCode(*result) : base::Error();
  }

  // Dropping the guard allows run() to return once no work is left, and `Cancel` ends the read
  // that is still pending. A second caller waits on `join_mu_`, then finds the thread no longer
  // joinable and returns.
  void Join() override {
    base::MutexLock lock(join_mu_);
    if (!thread_.joinable()) return;
    guard_.reset();
    Cancel();
    thread_.join();
  }

 private:
  websocket::stream<Next> make() {
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      return websocket::stream<Next>(ioc_);
    } else {
      return websocket::stream<Next>(ioc_, *tls_);
    }
  }

  // Resolves, connects, does the TLS handshake where there is one, then the WebSocket handshake.
  // The first failing step writes its error to `out` and ends the coroutine; an empty error is
  // written only after the last step.
  net::awaitable<void> open(URL endpoint, AdmissionHeaders headers, base::TimePoint deadline,
                            base::Error* out) {
    boost::system::error_code ec;
    auto& lowest = beast::get_lowest_layer(ws_);
    // This timer belongs to the TCP stream and covers the connect and the TLS handshake; the
    // WebSocket handshake gets its own limit below.
    lowest.expires_at(deadline);
    if (IsReservedInvalidName(endpoint.Hostname)) co_return set(out, net::error::host_not_found);
    tcp::resolver resolver(ioc_);
    auto results =
        co_await resolver.async_resolve(endpoint.Hostname, PortOf(endpoint.Scheme, endpoint.Port),
                                        net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return set(out, ec);
    co_await lowest.async_connect(results, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return set(out, ec);
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      // Has to come before the handshake: SNI travels in the client's first message, and the
      // expected name must be known when the certificate is verified.
      if (!SetPeerHost(ws_.next_layer().native_handle(), endpoint.Hostname)) {
        *out = ErrTLSHostSetup;
        co_return;
      }
      co_await ws_.next_layer().async_handshake(ssl::stream_base::client,
                                                net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return set(out, ec);
    }
    // The WebSocket stream has timeouts of its own and Beast wants the lower timer off when they
    // are used. Left on, it would also cut the open connection at the opening's deadline.
    lowest.expires_never();
    websocket::stream_base::timeout timeouts{};
    // Gives the handshake what the earlier steps left over. With 3 s left it gets 3 s; if the
    // deadline passed 20 ms ago the difference is negative and the limit becomes 1 ms.
    timeouts.handshake_timeout = std::max<base::Clock::duration>(deadline - base::Clock::now(),
                                                                 std::chrono::milliseconds(1));
    // A room may stay quiet for long, so silence neither closes the connection nor triggers pings.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    // The stream keeps the decorator, so the headers are captured by value. An empty role means no
    // admission, and then none of the four headers is sent.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      if (headers.Role.empty()) return;
      req.set(std::string(HeaderRole), headers.Role);
      req.set(std::string(HeaderCredential), headers.Credential);
      req.set(std::string(HeaderProof), headers.Proof);
      req.set(std::string(HeaderProofNonce), headers.ProofNonce);
    }));
    // A longer message fails the read itself, so it reaches the client as a read error through
    // `onReaderEnd` and not as a message.
    ws_.read_message_max(MaxWireFrameBytes);
    // Each `Write` goes out as a single frame instead of being split.
    ws_.auto_fragment(false);
    co_await ws_.async_handshake(endpoint.Host, endpoint.Path,
                                 net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return set(out, ec);
    *out = base::Error();
  }

  // Loops until the first read error, a close by the peer included, and then calls `on_end`
  // exactly once. The buffer is new for each message, so the view given to `on_message` is valid
  // only during that call.
  net::awaitable<void> read(MessageFn on_message, EndFn on_end) {
    for (;;) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      co_await ws_.async_read(buffer, net::redirect_error(net::use_awaitable, ec));
      if (ec) {
        on_end(FromCode(ec));
        co_return;
      }
      const auto data = buffer.cdata();
      on_message(std::string_view(static_cast<const char*>(data.data()), data.size()),
                 ws_.got_text());
    }
  }

  static void set(base::Error* out, const boost::system::error_code& ec) { *out = FromCode(ec); }

  // Declared first, so it is built before `ws_` and destroyed after it; the stream's socket refers
  // to this context.
  net::io_context ioc_;
  std::shared_ptr<ssl::context> tls_;
  websocket::stream<Next> ws_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard_;
  base::Mutex join_mu_;  // one Join at a time
  std::thread thread_;   // set by StartReader before any Join
};

}  // namespace

base::Result<URL> RoomEndpoint(const URL& base_url, std::string_view room_id) {
  URL out = base_url;
  if (base_url.Scheme == "https" || base_url.Scheme == "wss") {
    out.Scheme = "wss";
  } else if (base_url.Scheme == "http" || base_url.Scheme == "ws") {
    if (!IsPlainTextHost(base_url)) return ErrSchemeInvalid;
    out.Scheme = "ws";
  } else {
    return ErrSchemeInvalid;
  }
  out.Path = std::string(RendezvousPathPrefix) + std::string(room_id);
  out.HasQuery = false;
  out.RawQuery.clear();
  out.HasFragment = false;
  out.Fragment.clear();
  return out;
}

base::Result<std::unique_ptr<Client>> Client::New(const URL* base_url, std::string_view room_id,
                                                  std::shared_ptr<signaling::Codec> codec,
                                                  const AdmissionHeaders& headers) {
  if (!base_url || !codec || !isCanonicalRoomID(room_id)) return ErrConfigurationInvalid;
  KESTRY_ASSIGN_OR_RETURN(URL endpoint, RoomEndpoint(*base_url, room_id));
  KESTRY_RETURN_IF_ERROR(validateAdmissionHeaders(headers));
  return std::unique_ptr<Client>(
      new Client(std::move(endpoint), std::string(room_id), std::move(codec), headers));
}

Client::Client(URL endpoint, std::string room_id, std::shared_ptr<signaling::Codec> codec,
               AdmissionHeaders headers)
    : endpoint_(std::move(endpoint)),
      room_id_(std::move(room_id)),
      codec_(std::move(codec)),
      headers_(std::move(headers)) {}

// The reader's callbacks hold a plain `this`, so its thread must be joined before the members go
// away.
Client::~Client() {
  Close().IgnoreError();
  std::shared_ptr<Conn> conn;
  {
    base::MutexLock lock(mu_);
    conn = std::move(reader_conn_);
  }
  if (conn) conn->Join();
}

std::string Client::State() {
  base::MutexLock lock(mu_);
  return state_;
}

// The caller holds `mu_`. A repeat of the current state queues nothing, so "ready" twice gives one
// entry, and after `closed_` only the closed state gets through. If the push fails, the entry is
// lost but `state_` still has the new value.
void Client::setStateLocked(std::string_view state) {
  if (outputs_closed_) return;
  if (closed_ && state != StateClosed) return;
  if (state_ == state) return;
  state_ = std::string(state);
  states_.TryPush(state_).IgnoreError();
}

// Takes `mu_` itself, so callers must have released it. A report that the queue refuses is
// dropped.
void Client::emitError(const base::Error& err) {
  base::MutexLock lock(mu_);
  if (outputs_closed_) return;
  errors_.TryPush(Report{err}).IgnoreError();
}

// The flag and the queues change under one lock, so no state or error is pushed after the close.
// Signals are pushed without `mu_`; `onMessage` handles the closed queue there.
void Client::closeOutputs() {
  base::MutexLock lock(mu_);
  if (outputs_closed_) return;
  outputs_closed_ = true;
  signals_.Close();
  states_.Close();
  errors_.Close();
}

// Claims the client under `mu_`, dials without the lock so that `State` and `Close` stay usable,
// then takes the lock again to record the outcome. A failed dial leaves `closed_` unset, so
// Connect may be called again.
base::Error Client::Connect(const base::Context& ctx) {
  std::shared_ptr<Conn> conn;
  {
    base::MutexLock lock(mu_);
    if (closed_) return ErrClosed;
    if (connecting_ || conn_ || reader_active_) return ErrAlreadyConnected;
    std::shared_ptr<ssl::context> tls;
    if (endpoint_.Scheme == "wss") {
      auto made = ClientTLSContext("");
      if (!made.ok()) {
        setStateLocked(StateClosed);
        return base::Wrap(ErrConnectFailed, made.error());
      }
      conn = std::make_shared<WsConn<beast::ssl_stream<beast::tcp_stream>>>(*made);
    } else {
      conn = std::make_shared<WsConn<beast::tcp_stream>>(nullptr);
    }
    connecting_ = true;
    // `conn_` is set only after a successful opening; until then `Close` finds the connection
    // here.
    dialing_ = conn;
    setStateLocked(StateConnecting);
  }
  // The earlier limit wins: a context that ends before OpenTimeout shortens the opening, a later
  // one does not extend it.
  base::TimePoint deadline = base::Clock::now() + OpenTimeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  const uint64_t cancel_id = const_cast<base::Context&>(ctx).OnCancel([conn] { conn->Cancel(); });
  base::Error err = conn->Open(endpoint_, headers_, deadline);
  const_cast<base::Context&>(ctx).RemoveOnCancel(cancel_id);
  // A context that ended just as the opening succeeded still counts as a failure.
  if (!err && ctx.IsDone()) err = ctx.Err();
  base::MutexLock lock(mu_);
  connecting_ = false;
  dialing_.reset();
  if (err) {
    // `Close` came in during the dial and has already published the closed state, so the dial's
    // own error is not passed on.
    if (closed_) return ErrClosed;
    setStateLocked(StateClosed);
    return base::Wrap(ErrConnectFailed, err);
  }
  if (closed_) {
    lock.Unlock();
    conn->CloseSocket().IgnoreError();
    return ErrClosed;
  }
  conn_ = conn;
  // A second reference, because `conn_` is dropped as soon as the reader ends or `Close` begins,
  // while the thread still has to be joined.
  reader_conn_ = conn;
  // Set before the thread starts: the reader may end at once, and setting this later would
  // overwrite the false from `onReaderEnd`.
  reader_active_ = true;
  lock.Unlock();
  conn->StartReader([this, conn](std::string_view data, bool text) { onMessage(conn, data, text); },
                    [this, conn](const base::Error& e) { onReaderEnd(conn, e); });
  return base::Error();
}

// Returns true when the message is used up, even if it was invalid; false passes it on as an
// envelope. The kind's text anywhere in the data is enough to treat it as control, so a control
// message with version 2 is reported here and never tried as an envelope.
bool Client::handleControl(std::string_view data) {
  if (data.find(ControlKind) == std::string_view::npos) return false;
  std::string kind, state;
  uint64_t version = 0, peers = 0;
  bool ok = false;
  if (auto value = decodeStrictJSON(data); value.ok()) {
    base::json::ObjectReader reader(*value);
    reader.String("kind", &kind).Uint64("version", &version).String("state", &state);
    reader.Uint64("peerCount", &peers);
    ok = !reader.Finish() && kind == ControlKind && version == 1 &&
         (state == StateWaiting || state == StateReady) && (peers == 1 || peers == 2);
  }
  if (!ok) {
    emitError(ErrControlInvalid);
    return true;
  }
  base::MutexLock lock(mu_);
  setStateLocked(state);
  return true;
}

// Runs on the reader thread. A bad control message, envelope or signal is reported and reading
// goes on; a bad frame or a refused push ends the connection through `stop`.
void Client::onMessage(const std::shared_ptr<Conn>& conn, std::string_view data, bool text) {
  {
    // `Cancel` only posts the close, so further messages may arrive after `stop`; they are
    // ignored.
    base::MutexLock lock(mu_);
    if (dropped_signal_) return;
  }
  // The flag is set before the socket closes, so that `onReaderEnd` does not add a socket error to
  // the one reported here.
  auto stop = [&](const base::Error& err) {
    {
      base::MutexLock lock(mu_);
      dropped_signal_ = true;
    }
    if (err) emitError(err);
    conn->Cancel();
  };
  if (!text || data.empty() || data.size() > MaxWireFrameBytes) {
    return stop(ErrFrameTooLargeOrNonText);
  }
  if (handleControl(data)) return;
  auto envelope = signaling::UnmarshalEnvelope(data);
  if (!envelope.ok()) return emitError(ErrInvalidEnvelope);
  auto signal = codec_->Open(*envelope);
  if (!signal.ok()) return emitError(signal.error());
  base::Error pushed = signals_.TryPush(*std::move(signal));
  if (!pushed) return;
  // The client is closing or its queue is closed, so nobody needs a report. Otherwise the queue is
  // full, and the connection ends instead of leaving a gap in the signals.
  if (done_.IsSet() || base::Is(pushed, base::ErrQueueClosed)) return stop(base::Error());
  stop(ErrSignalQueueLimit);
}

// Last act of the reader thread. The error has to be emitted before `closeOutputs`, which shuts
// the queue it goes to, and `reader_done_` comes last so that a waiting `Close` finds the queues
// closed.
void Client::onReaderEnd(const std::shared_ptr<Conn>& conn, const base::Error& err) {
  bool report = false;
  {
    base::MutexLock lock(mu_);
    report = !done_.IsSet() && !dropped_signal_;
  }
  if (report) {
    (void)err;
    emitError(ErrSocketError);
  }
  conn->Cancel();
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    // False when `Close` has already taken `conn_`; it has then set the closed state itself.
    if (conn_ == conn) {
      conn_.reset();
      setStateLocked(StateClosed);
    }
    reader_active_ = false;
  }
  closeOutputs();
  reader_done_.Set();
}

// `writeMu_` is held from before the sealing until the write is done, so signals go out in the
// order they were sealed. The connection is checked first: a refused send never reaches the codec
// and uses up no sequence number.
base::Error Client::SendSignal(const base::Context& ctx, const signaling::Signal& signal) {
  KESTRY_RETURN_IF_ERROR(signal.Validate());
  base::MutexLock write_lock(writeMu_);
  std::shared_ptr<Conn> conn;
  {
    base::MutexLock lock(mu_);
    conn = conn_;
  }
  if (!conn) return ErrNotOpen;
  KESTRY_ASSIGN_OR_RETURN(signaling::Envelope envelope, codec_->Seal(signal));
  std::string text = signaling::MarshalEnvelope(envelope);
  if (text.empty() || text.size() > MaxWireFrameBytes) return ErrFrameInvalid;
  base::TimePoint deadline = base::Clock::now() + WriteTimeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  base::Error err = conn->Write(std::move(text), deadline);
  if (err) return base::Wrap(ErrSendFailed, err);
  return base::Error();
}

// The first caller does the work and gets the result; later callers return without an error once
// it has finished.
base::Error Client::Close() {
  bool first = false;
  std::call_once(close_once_, [&] {
    first = true;
    // Set before the socket is touched, so the read error that this close causes is not reported.
    done_.Set();
    std::shared_ptr<Conn> conn, dialing;
    bool reader_active = false;
    {
      base::MutexLock lock(mu_);
      closed_ = true;
      conn = std::move(conn_);
      dialing = std::move(dialing_);
      reader_active = reader_active_;
      setStateLocked(StateClosed);
    }
    if (dialing) dialing->Cancel();
    base::Error result;
    if (conn) {
      // Waits for a send in progress, so its frame goes out ahead of the close frame. New sends
      // already fail, since `conn_` is empty.
      base::MutexLock write_lock(writeMu_);
      conn->CloseFrame(base::Clock::now() + CloseTimeout).IgnoreError();
      result = conn->CloseSocket();
    }
    if (reader_active) {
      // A late reader is reported only if closing the socket gave no error of its own.
      if (!reader_done_.WaitFor(CloseTimeout) && !result) result = ErrCloseTimeout;
    } else {
      // No reader is running to close the queues, so it is done here for anyone waiting in a Pop.
      closeOutputs();
      reader_done_.Set();
    }
    // The socket is closed, so the reader's thread ends at once.
    std::shared_ptr<Conn> reader;
    {
      base::MutexLock lock(mu_);
      reader = std::move(reader_conn_);
    }
    if (reader) reader->Join();
    close_result_ = result;
    close_finished_.Set();
  });
  if (first) return close_result_;
  close_finished_.Wait();
  return base::Error();
}

}  // namespace kestry::rendezvous

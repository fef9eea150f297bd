// The v2 console loop. One thread (the caller's) owns the output, the
// observer, the announced sets and the tick; one worker thread at a time
// runs a typed command against the session and hands its result back
// through a queue of one, so the loop keeps draining the session's event
// queues (which fail the session when left unread) while a slow command
// waits on the peer.
#include "internal/share/console.h"

#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/sync.h"
#include "internal/peersession/webrtc_link.h"
#include "internal/share/console_internal.h"
#include "internal/share/options.h"

namespace kestry::share {

namespace {

using peersession::Session;

// The console's result joined with the session's close error; a close
// error that already carries the result (the session's own failure seen
// first through a closed queue) is not repeated.
base::Error JoinClose(const base::Error& result, const base::Error& closed) {
  if (!closed) return result;
  if (!result) return closed;
  if (base::Is(closed, result)) return closed;
  if (base::Is(result, closed)) return result;
  return base::Join(result, closed);
}

class Console {
 public:
  Console(const base::ContextPtr& ctx, LineQueue& lines, Session& session, cli::io::Writer* output,
          const Observer& observer, ConsoleOptions options)
      : ctx_(ctx),
        lines_(lines),
        session_(session),
        output_(output),
        observer_(observer),
        options_(options),
        rng_(std::random_device{}()) {}

  ~Console() { joinWorker(); }

  base::Error Run() {
    Emit(observer_, Event{"active", "", ""});
    base::Error result = print(ReadyLine(session_.LogSourceConfigured()));
    if (!result) result = loop();
    // The closed session makes a running command return; its result then
    // fits in `completed_` and is dropped unprinted.
    base::Error closed = session_.Close();
    // After the peer's orderly end the session's error is that end, which
    // was already judged and printed.
    if (!peer_ended_) result = JoinClose(result, closed);
    joinWorker();
    return result;
  }

 private:
  // What handling one event decided.
  struct Outcome {
    bool end = false;
    base::Error err;
  };
  static Outcome Continue() { return {}; }
  static Outcome End(base::Error err) { return {true, std::move(err)}; }
  static Outcome EndIf(base::Error err) {
    if (err) return End(std::move(err));
    return Continue();
  }

  enum Source : int {
    kContext,
    kSessionDone,
    kCompleted,
    kMessages,
    kHealth,
    kLogs,
    kNetwork,
    kBundles,
    kService,
    kWhiteboards,
    kAnnotations,
    kCursors,
    kDocuments,
    kInput,
    kSourceCount,
    kTick = kSourceCount,
  };

  base::Error loop() {
    const std::vector<const base::Waitable*> sources = {
        &ctx_->Done(),
        &session_.Done(),
        &completed_,
        &session_.Messages(),
        &session_.Health(),
        &session_.Logs(),
        &session_.Network(),
        &session_.Bundles(),
        &session_.Service(),
        &session_.Whiteboards(),
        &session_.Annotations(),
        &session_.Cursors(),
        &session_.Documents(),
        &lines_,
    };
    auto next_tick = base::Clock::now() + options_.tick;
    std::vector<int> ready;
    for (;;) {
      base::WaitAny(sources, next_tick);
      // Every ready source has the same chance; none has priority.
      ready.clear();
      for (int i = 0; i < kSourceCount; ++i) {
        if (sources[i]->Ready()) ready.push_back(i);
      }
      const auto now = base::Clock::now();
      if (now >= next_tick) ready.push_back(kTick);
      if (ready.empty()) continue;
      const int pick = ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(rng_)];
      if (pick == kTick) {
        next_tick += options_.tick;
        if (next_tick <= now) next_tick = now + options_.tick;
      }
      Outcome outcome = handle(pick);
      if (outcome.end) return outcome.err;
    }
  }

  Outcome handle(int source) {
    switch (source) {
      case kContext:
        return End(base::Error());
      case kSessionDone:
        return sessionEnded();
      case kCompleted:
        return onCompleted();
      case kMessages:
        return take(session_.Messages(), [&](peersession::Message& m) {
          Outcome o = EndIf(print(MessageLine(m)));
          base::Wipe(m.Text);
          return o;
        });
      case kHealth:
        return take(session_.Health(), [&](peersession::HealthEvent& e) {
          return EndIf(print(HealthOutput(e.StreamID, e.State)));
        });
      case kLogs:
        return take(session_.Logs(), [&](peersession::LogEvent& e) {
          Outcome o = EndIf(print(LogOutput(e.StreamID, e.Event)));
          base::Wipe(e.StreamID);
          base::Wipe(e.Event.TailID);
          return o;
        });
      case kNetwork:
        return take(session_.Network(), [&](peersession::NetworkEvent& e) {
          return EndIf(print(NetworkOutput(e.StreamID, e.State)));
        });
      case kBundles:
        return take(session_.Bundles(), [&](peersession::BundleEvent& e) {
          auto line = BundleOutput(e.Document);
          base::Wipe(e.Document);
          base::Wipe(e.StreamID);
          if (!line.ok()) return End(line.error());
          return EndIf(print(*line));
        });
      case kService:
        return take(session_.Service(), [&](peersession::ServiceEvent& e) {
          Outcome o = EndIf(print(ServiceOutput(e.StreamID, e.State)));
          base::Wipe(e.StreamID);
          base::Wipe(e.State.StatusID);
          return o;
        });
      case kWhiteboards:
        return take(session_.Whiteboards(), [&](peersession::WhiteboardEvent& e) {
          return EndIf(print(WhiteboardLine(e)));
        });
      case kAnnotations:
        return take(session_.Annotations(), [&](peersession::AnnotationEvent& e) {
          return EndIf(print(AnnotationLine(e)));
        });
      case kCursors:
        return take(session_.Cursors(),
                    [&](peersession::CursorEvent& e) { return EndIf(print(CursorLine(e))); });
      case kDocuments:
        return take(session_.Documents(), [&](peersession::DocumentEvent& e) {
          Outcome o = EndIf(print(DocumentLine(e)));
          base::Wipe(e.State.TextBytes);
          return o;
        });
      case kInput:
        return onInput();
      case kTick:
        return onTick();
      default:
        return Continue();
    }
  }

  // One event of a session queue; a closed queue means the session ended
  // (its clean-up closes every queue before Done).
  template <typename T, typename F>
  Outcome take(base::Queue<T>& queue, F&& on) {
    auto item = queue.TryPop();
    if (!item) {
      if (queue.IsClosed()) return sessionEnded();
      return Continue();
    }
    return on(*item);
  }

  // The session ended on its own: the peer's orderly end (its control
  // channel closed while the transport stood) is a success with a line that
  // says so; anything else ends the console with the session's failure.
  Outcome sessionEnded() {
    base::Error err = session_.Err();
    if (!base::Is(err, peersession::ErrControlClosed) || !options_.peer_closed ||
        !options_.peer_closed()) {
      return End(std::move(err));
    }
    peer_ended_ = true;
    ConsoleLine ended;
    ended["kind"] = "share-ended";
    ended["reason"] = "peer-ended";
    return End(print(ended));
  }

  Outcome onInput() {
    auto item = lines_.TryPop();
    if (!item) {
      if (lines_.IsClosed()) return End(base::Error());
      return Continue();
    }
    if (item->err) return End(item->err);
    std::string line = std::move(item->line);
    if (line == "/bundle-cancel") {
      if (base::Error err = session_.CancelBundles(); err) return End(err);
      ConsoleLine canceled;
      canceled["kind"] = "v2-bundle-canceled";
      return EndIf(print(canceled));
    }
    if (line == "/stop") return End(base::Error());
    if (!command_active_) {
      startWorker(std::move(line));
      return Continue();
    }
    ConsoleLine busy;
    busy["kind"] = "v2-command-rejected";
    busy["reason"] = "V2_COMMAND_BUSY";
    base::Wipe(line);
    return EndIf(print(busy));
  }

  Outcome onCompleted() {
    auto result = completed_.TryPop();
    if (!result) return Continue();
    command_active_ = false;
    joinWorker();
    if (!result->err && result->response) return EndIf(print(*result->response));
    if (result->err && result->response) {
      auto kind = result->response->find("kind");
      if (kind != result->response->end() &&
          kind->second.kind() == base::json::Value::Kind::kString &&
          kind->second.AsString() == "v2-bundle-send") {
        // The chunks already sent are reported beside the failure.
        (*result->response)["reason"] = result->err.text();
        return EndIf(print(*result->response));
      }
    }
    ConsoleLine rejected;
    rejected["kind"] = "v2-command-rejected";
    rejected["reason"] = result->err ? result->err.text() : ErrArgumentsInvalid.text();
    return EndIf(print(rejected));
  }

  Outcome onTick() {
    Emit(observer_, Event{"authority", "", AuthorityJSON(session_.Authority())});

    struct Ready {
      const char* prefix;
      const char* kind;
      const char* collection;
      std::vector<base::Bytes> streams;
    };
    Ready ready[] = {
        {"health:", "v2-health-ready", "local /health-collect action required",
         session_.CollectibleHealthStreams()},
        {"log:", "v2-log-ready", "local /log-poll action required",
         session_.CollectibleLogStreams()},
        {"network:", "v2-network-ready", "local /network-collect action required",
         session_.CollectibleNetworkStreams()},
        {"service:", "v2-service-ready", "local /service-collect action required",
         session_.CollectibleServiceStreams()},
    };
    for (const auto& feature : ready) {
      for (const auto& stream : feature.streams) {
        const std::string hex = HexID(stream);
        if (!announced_.insert(feature.prefix + hex).second) continue;
        ConsoleLine line;
        line["kind"] = feature.kind;
        line["streamId"] = hex;
        line["collection"] = feature.collection;
        if (base::Error err = print(line); err) return End(err);
      }
    }

    for (const auto& request : session_.PendingRequests()) {
      if (!announced_.insert(HexID(request.RequestID)).second) continue;
      auto line = ApprovalLine(request, session_.LogSourceConfigured());
      if (!line.ok()) return End(line.error());
      if (base::Error err = print(*line); err) return End(err);
    }

    for (const auto& grant : session_.ReceivedGrants()) {
      const std::string hex = HexID(grant.GrantID);
      if (!granted_.insert(hex).second) continue;
      ConsoleLine line;
      line["kind"] = "v2-grant-received";
      line["grantId"] = hex;
      line["featureId"] = grant.Feature;
      if (base::Error err = print(line); err) return End(err);
    }
    return Continue();
  }

  // The line writer: the observer sees the line just before it is written.
  base::Error print(const ConsoleLine& line) {
    std::string json = EncodeConsoleLine(line);
    Emit(observer_, Event{"event", "", json});
    json.push_back('\n');
    base::Error err = output_ == nullptr ? ErrOutputFailed : output_->WriteString(json);
    base::Wipe(json);
    if (err) return ErrOutputFailed;
    return base::Error();
  }

  void startWorker(std::string line) {
    joinWorker();
    command_active_ = true;
    worker_ = std::thread([this, line = std::move(line)]() mutable {
      CommandResult result = RunV2Command(session_, line);
      if (!result.err && result.response) {
        const auto parts = SplitCommandLine(line);
        std::string_view action = parts[0];
        if (!action.empty() && action.front() == '/') action.remove_prefix(1);
        (*result.response)["action"] = action;
        if (parts.size() >= 2) (*result.response)["subject"] = parts[1];
      }
      // Never blocks: one worker at a time, and its result is taken before
      // the next one starts.
      completed_.TryPush(std::move(result)).IgnoreError();
      base::Wipe(line);
    });
  }

  void joinWorker() {
    if (worker_.joinable()) worker_.join();
  }

  const base::ContextPtr ctx_;
  LineQueue& lines_;
  Session& session_;
  cli::io::Writer* const output_;
  const Observer& observer_;
  const ConsoleOptions options_;
  std::mt19937_64 rng_;

  base::Queue<CommandResult> completed_{1};
  bool command_active_ = false;
  bool peer_ended_ = false;
  std::thread worker_;
  // Keys of announced collectible streams ("health:" + hex, ...) and the
  // hex of announced requests; hex of announced received grants. Never
  // shrink, so nothing is announced twice.
  std::set<std::string> announced_;
  std::set<std::string> granted_;
};

}  // namespace

base::Error RunConsole(const base::ContextPtr& ctx, LineQueue& lines, Session& session,
                       cli::io::Writer* output, const Observer& observer, ConsoleOptions options) {
  Console console(ctx, lines, session, output, observer, options);
  return console.Run();
}

base::Error RunV2Messages(const base::ContextPtr& ctx, LineQueue& lines,
                          std::shared_ptr<webrtcpeer::Peer> peer, payload::Channel* channel,
                          cli::io::Writer* output, std::string_view role,
                          std::shared_ptr<const logtail::Catalog> catalog,
                          const Observer& observer) {
  const std::shared_ptr<webrtcpeer::Peer> peer_ref = peer;
  peersession::Options options;
  options.LogCatalog = std::move(catalog);
  auto opened =
      peersession::OpenWithOptions(ctx, std::move(peer), channel, role, std::move(options));
  if (!opened.ok()) return opened.error();
  ConsoleOptions console_options;
  // The control channel closes before the peer does when the other side
  // ends in order (its own control channel's close, or the end of the
  // association, then fails this peer with ErrControlChannelClosed); a lost
  // transport fails the peer first, with the transport's error.
  // The failure is read before and after the state: a peer publishes its
  // failed state before it signals done, so the state alone may already be
  // failed while done is not yet set.
  console_options.peer_closed = [peer = peer_ref] {
    auto orderly = [](const base::Error& failure) {
      return base::Is(failure, webrtcpeer::ErrControlChannelClosed);
    };
    if (base::Error failure = peer->Failure()) return orderly(failure);
    if (peer->State().Kind == webrtcpeer::StateKind::kDirect) return true;
    base::Error failure = peer->Failure();
    return failure && orderly(failure);
  };
  return RunConsole(ctx, lines, **opened, output, observer, console_options);
}

}  // namespace kestry::share

/*
 * Sorts what arrives on a wrapped channel: option and HDR messages are handled here, the rest
 * moves on to the consumer's queue. On the viewing side Request registers an id, sends, and waits
 * for Sort to hand it the reply with that id. On the providing side Sort passes requests to
 * ApplyTask, which checks, applies and answers them on its own thread. Whether apply_ is set
 * decides the side, and a message that does not fit the side or the format ends the channel.
 * Cancelling ctx_ is the common stop signal for sorting, applying and waiting requests.
 */
#include "internal/screenvideo/option_channel.h"

#include <map>
#include <string>

#include "internal/screenvideo/internal.h"
#include "internal/screenvideo/wire.h"

namespace kestry::screenvideo {

namespace json = base::json;

namespace {
const std::string_view kRequest = "OVC5", kReply = "OVD5", kHDR = "OVE5";
const base::Error ErrRequestInvalid = base::Error::New("SCREEN_OPTIONS_REQUEST_INVALID");

// A reply carries the text of the peer's code. A code this side knows comes
// back as its own value, so that callers match it with Is; any other text
// stands as an error of its own.
base::Error ReplyError(const std::string& text) {
  // Built on the first call, so it does not depend on the order in which constants of other files
  // are initialised, and never deleted, so it stays usable during exit.
  static const auto* const known = [] {
    auto* m = new std::map<std::string, base::Error, std::less<>>;
    for (const base::Error& e : {ErrRequestInvalid, ErrOptionsNotActive, ErrHDRReceiverUnsupported,
                                 ErrHDRDirectUnsupported, ErrResolutionInvalid, ErrBitrateInvalid,
                                 ErrCompressionInvalid, ErrFPSInvalid, ErrDurationInvalid}) {
      m->emplace(e.text(), e);
    }
    return m;
  }();
  auto it = known->find(text);
  return it != known->end() ? it->second : base::Error::New(text);
}
}  // namespace

std::string MarshalOptionMessage(std::string_view tag, const optionMessage& m) {
  json::Value v = json::Value::Object();
  v.Add("id", m.ID);
  v.Add("options", internal::OptionsValue(m.Options));
  // A reply without an "error" member means success, which is why an empty text is left out.
  if (!m.Error.empty()) v.Add("error", m.Error);
  return std::string(tag) + json::Write(v);
}

base::Result<optionMessage> ParseOptionMessage(base::ByteView body) {
  if (body.size() > 1024) return ErrProtocol;
  auto v = json::ReadStrict(base::AsText(body), {1024, 16});
  if (!v.ok()) return v.error();
  internal::StrictObject r(*v);
  if (r.status()) return r.status();
  optionMessage m;
  // A missing id and a null one both come back as nullptr, and both are refused.
  const json::Value* id = r.Get("id");
  if (!id) return ErrProtocol;
  auto n = id->ToUint64();
  if (!n.ok() || *n == 0) return ErrProtocol;
  m.ID = *n;
  if (const json::Value* o = r.Get("options")) {
    KESTRY_RETURN_IF_ERROR(internal::ReadOptionsStrict(*o, &m.Options));
  }
  if (const json::Value* e = r.Get("error")) {
    if (e->kind() != json::Value::Kind::kString) return ErrProtocol;
    m.Error = e->AsString();
  }
  // Has to follow the last Get, since Finish refuses members that nobody has taken by then.
  KESTRY_RETURN_IF_ERROR(r.Finish());
  return m;
}

std::unique_ptr<OptionChannel> NewOptionChannel(const base::ContextPtr& ctx, Channel& channel,
                                                OptionChannel::ApplyFunc apply,
                                                std::function<Options()> current,
                                                std::function<bool()> enabled, Duration wait_unit) {
  std::unique_ptr<OptionChannel> c(new OptionChannel(channel));
  // Everything up to Start must be in place first: the hooks it installs may run Sort on another
  // thread at once.
  std::tie(c->ctx_, c->cancel_) = base::WithCancel(ctx);
  c->apply_ = std::move(apply);
  c->current_ = current ? std::move(current) : [] { return DefaultOptions(); };
  c->enabled_ = enabled ? std::move(enabled) : [] { return true; };
  c->request_scale_ = wait_unit;
  c->Start();
  return c;
}

void OptionChannel::Start() {
  gate_ = std::make_shared<internal::passGate>([this] { Sort(); });
  auto gate = gate_;
  wrapped_.Incoming().SetReadyHook([gate] { gate->Kick(); });
  in_.SetPopHook([gate](const base::SecretBytes&) { gate->Kick(); });
  cancelHook_ = ctx_->OnCancel([gate] { gate->Kick(); });
  hooked_ = true;
  // Messages queued before the ready hook was installed gave no kick, so this one sorts them.
  gate->Kick();
}

OptionChannel::~OptionChannel() { Close().IgnoreError(); }

// Cancels first to wake the apply task, then waits out a sorting pass, and only then removes the
// hooks and joins. It must not be called from the apply function, which runs on a sorting pass or
// on the apply thread and would wait for itself. A second call, as from the destructor, finds
// nothing left to unhook or join.
base::Error OptionChannel::Close() {
  if (cancel_) cancel_();
  if (gate_) gate_->Close();
  if (hooked_) {
    hooked_ = false;
    ctx_->RemoveOnCancel(cancelHook_);
    wrapped_.Incoming().SetReadyHook(nullptr);
  }
  std::thread applier;
  {
    base::MutexLock lock(mu_);
    closing_ = true;
    applier = std::move(applier_);
  }
  if (applier.joinable()) applier.join();
  return base::Error();
}

std::optional<Options> OptionChannel::VideoConfiguration() {
  if (!apply_) return std::nullopt;
  return current_();
}

void OptionChannel::End() {
  // Set before cancel_, whose hook may kick the gate from inside this very pass. That kick only
  // makes the gate go round again, and the next Sort stops at this flag.
  ended_ = true;
  held_.reset();
  cancel_();
  in_.Close();
  done_.Set();
}

// Returns false when the channel is closing or the one-place queue is full. With one request being
// applied and a second queued, a third is refused, and Sort then ends the channel.
bool OptionChannel::Apply(optionMessage m) {
  {
    base::MutexLock lock(mu_);
    if (closing_) return false;
    if (!applier_.joinable()) applier_ = std::thread([this] { ApplyTask(); });
  }
  return !applyQueue_.TryPush(std::move(m));
}

void OptionChannel::Sort() {
  const bool provider = static_cast<bool>(apply_);
  while (!ended_) {
    if (held_) {
      // A refused TryPush would drop the message, so room is looked at first:
      // only the consumer takes from our queue, so room seen stays room.
      if (in_.Size() >= in_.Capacity()) return;  // the consumer's take kicks again
      base::Error pushed = in_.TryPush(std::move(*held_));
      held_.reset();
      if (pushed) return End();
    }
    if (ctx_->IsDone()) return End();
    std::optional<base::SecretBytes> got = wrapped_.Incoming().TryPop();
    if (!got) {
      if (wrapped_.Incoming().IsClosed()) {
        // A message may have come just before the close.
        got = wrapped_.Incoming().TryPop();
        if (!got) return End();
      } else {
        return;  // the next message kicks again
      }
    }
    base::SecretBytes m = std::move(*got);
    base::ByteView v = m.view();
    if (HasTag(v, kHDR)) {
      if (!provider || v.size() != 5 || v[4] > 1 || !enabled_()) return End();
      // Stored before HDR is dropped, so a request handled by the apply task meanwhile already
      // sees the peer as not ready.
      peerHDR_.store(v[4] == 1);
      if (v[4] == 0) {
        Options cur = current_();
        if (cur.HDR) {
          cur.HDR = false;
          // Runs on the sorting thread and may overlap a call from ApplyTask or SetLocalHDR, so
          // the apply function has to allow concurrent calls.
          apply_(cur).IgnoreError();
        }
      }
      continue;
    }
    if (HasTag(v, kRequest) || HasTag(v, kReply)) {
      auto msg = ParseOptionMessage(v.subspan(4));
      if (!msg.ok()) return End();
      if (HasTag(v, kReply)) {
        if (provider) return End();
        std::shared_ptr<base::Queue<optionMessage>> q;
        {
          base::MutexLock lock(mu_);
          auto it = pending_.find(msg->ID);
          // The copied pointer keeps the queue alive if Request gives up meanwhile. A reply whose
          // id is no longer pending is dropped without ending the channel.
          if (it != pending_.end()) q = it->second;
        }
        if (q) q->TryPush(std::move(*msg)).IgnoreError();
        continue;
      }
      if (!provider || ctx_->IsDone() || !Apply(std::move(*msg))) return End();
      continue;
    }
    // Passes through held_ even when there is room, so the top of the loop is the one place that
    // pushes.
    held_ = std::move(m);
  }
}

void OptionChannel::ApplyTask() {
  uint64_t lastID = 0;
  for (;;) {
    auto req = applyQueue_.Pop(*ctx_);
    if (!req.ok()) break;
    optionMessage reply = *req;
    std::string err;
    // Ids must rise: after 2, another 2 is refused and 3 is accepted. The first check that fails
    // supplies the error text, and the options are applied only when none does.
    if (req->ID <= lastID || !req->Error.empty()) {
      err = ErrRequestInvalid.text();
    } else if (!enabled_()) {
      err = ErrOptionsNotActive.text();
    } else if (auto v = req->Options.Validate()) {
      err = v.text();
    } else if (req->Options.HDR && !(localHDR_.load() && peerHDR_.load())) {
      err = ErrHDRReceiverUnsupported.text();
    } else if (auto a = apply_(req->Options)) {
      err = a.text();
    }
    reply.Error = err;
    std::string body = MarshalOptionMessage(kReply, reply);
    auto [sctx, cancel] = base::WithTimeout(ctx_, request_scale_);
    base::Error sent = wrapped_.Send(*sctx, base::AsBytes(body));
    cancel();
    // Refused ids count too, and the maximum keeps a late low id from reopening ones already used.
    lastID = std::max(lastID, req->ID);
    if (sent) break;
  }
  applyDone_.Set();
}

base::Error OptionChannel::Request(const Options& o) {
  if (o.HDR && !localHDR_.load()) return ErrHDRReceiverUnsupported;
  KESTRY_RETURN_IF_ERROR(o.Validate());
  // A second caller is turned away at once rather than queued behind a wait of several units.
  if (!serial_.try_lock()) return ErrOptionsBusy;
  base::MutexLock serial(serial_, std::adopt_lock);
  if (apply_ || !enabled_()) return ErrOptionsUnsupported;
  if (ctx_->IsDone()) return ctx_->Err();
  auto [rctx, cancel] = base::WithTimeout(ctx_, request_scale_ * (o.HDR ? 8 : 3));
  // The first id is 1, because the reader refuses 0.
  uint64_t id = next_.fetch_add(1) + 1;
  auto q = std::make_shared<base::Queue<optionMessage>>(1);
  {
    base::MutexLock lock(mu_);
    // Registered before sending; a quick reply would otherwise find no pending entry and be
    // dropped, leaving this call to time out.
    pending_[id] = q;
  }
  struct Unregister {
    OptionChannel* c;
    uint64_t id;
    ~Unregister() {
      base::MutexLock lock(c->mu_);
      c->pending_.erase(id);
    }
  } unregister{this, id};
  std::string body = MarshalOptionMessage(kRequest, optionMessage{id, o, ""});
  base::Error sent = wrapped_.Send(*rctx, base::AsBytes(body));
  if (sent) {
    cancel();
    return sent;
  }
  auto reply = q->Pop(*rctx);
  cancel();
  // A missed deadline shows as deadline exceeded, while a channel that ends during the wait shows
  // as canceled, since End cancels the parent context.
  if (!reply.ok()) return rctx->Err() ? rctx->Err() : reply.error();
  if (!reply->Error.empty()) return ReplyError(reply->Error);
  // The provider echoes the options it was asked for, so a difference means the reply does not
  // belong to this request.
  if (!(reply->Options == o)) return ErrProtocol;
  return base::Error();
}

base::Error OptionChannel::SetLocalHDR(bool ready) {
  // Stored before the checks below, so the local state changes even when this call returns an
  // error.
  localHDR_.store(ready);
  if (ready) hdrReceiveAllowed_.store(true);
  if (apply_) {
    if (!ready) {
      Options cur = current_();
      if (cur.HDR) {
        cur.HDR = false;
        return apply_(cur);
      }
    }
    return base::Error();
  }
  if (!enabled_()) return ErrOptionsNotActive;
  uint8_t m[5] = {'O', 'V', 'E', '5', static_cast<uint8_t>(ready ? 1 : 0)};
  auto [sctx, cancel] = base::WithTimeout(ctx_, request_scale_);
  base::Error err = wrapped_.Send(*sctx, base::ByteView(m, 5));
  cancel();
  return err;
}

}  // namespace kestry::screenvideo

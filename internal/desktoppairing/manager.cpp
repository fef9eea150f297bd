/*
 * Runs each pairing as an entry with two threads of its own, one for the work and one for the
 * expiry. Starting one checks the request, makes or parses the invitation, opens a connection and
 * only then registers the entry. A provider offers a link and words at once and lets both paths
 * race; the first to claim the entry's path decides the result. A joiner follows the one path its
 * input chose. The winning path opens a payload channel and runs the mode's own exchange over it.
 * The threads share the entry under its mu, and the secret and offer are wiped once the pairing
 * connects or can't be retried.
 */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/defer.h"
#include "internal/base/encoding.h"
#include "internal/base/thread_annotations.h"
#include "internal/desktoppairing/desktoppairing.h"
#include "internal/desktoppairing/internal.h"
#include "internal/invitationcourier/invitationcourier.h"
#include "internal/pairingcode/pairingcode.h"
#include "internal/rendezvous/url.h"
#include "internal/screensession/screensession.h"
#include "internal/screenvideo/screenvideo.h"
#include "internal/shortpairing/shortpairing.h"
#include "internal/signaling/signaling.h"
#include "internal/sshterminal/io.h"

namespace kestry::desktoppairing {

void WipeText(std::string& s) { base::Wipe(s); }

// The code has a switch of its own because cleanupTerminalLocked leaves it in the view, while a
// pairing that connected drops it with the rest.
void ClearOffer(View& v, bool code) {
  WipeText(v.Link);
  v.Words.clear();
  if (v.QR) {
    for (auto& q : *v.QR) WipeText(q);
    v.QR.reset();
  }
  if (code) v.Code.clear();
}

// The units' names for the end of a stream are all base::ErrEOF.
bool IsEndOfStream(const base::Error& err) { return base::Is(err, base::ErrEOF); }

// Session modes outlive the invitation: their context has no deadline, and the expiry ends them
// only while unclaimed. "collaboration" is the one valid mode left out, so its whole exchange must
// fit inside the expiry.
bool IsSessionMode(std::string_view mode) {
  return mode == "ssh" || mode == "tunnel" || mode == "screen" || mode == "remote";
}

// The route is the link's path and also what a joiner compares it with, so both sides must derive
// it here. "collaboration" maps to "/sessions"; the others map to their own name, such as "tunnel"
// to "/tunnel".
std::string PairingRoute(std::string_view mode) {
  if (mode == "collaboration") return "/sessions";
  return "/" + std::string(mode);
}

// The same end means different things before and after the terminal was ready. An end of stream or
// a clean return before it is a failure, ErrTerminalClosedBeforeReady; an end of stream after it
// is the normal close and becomes no error. Other errors pass through unchanged.
base::Error TerminalEndError(const base::Error& err, bool ready) {
  if (!ready && (!err || IsEndOfStream(err))) {
    if (!err) return ErrTerminalClosedBeforeReady;
    return base::Wrap(ErrTerminalClosedBeforeReady, err);
  }
  if (ready && IsEndOfStream(err)) return {};
  return err;
}

void Entry::cleanupTerminalLocked() {
  // An entry that may still be retried keeps its secret and endpoint, since a retry needs both. A
  // closed phase overrides CanRetry, so a closed entry is wiped even if the flag is still set.
  if (!view.CanRetry || view.Phase == "closed") {
    secret.Wipe();
    WipeText(endpoint);
    // The link and its images carry the secret, and the words lead to a
    // fresh one: none of them outlives it in the view.
    ClearOffer(view, false);
  }
}

void Entry::closeShortLocked() {
  if (shortSession) shortSession->Close();
}

namespace {

constexpr std::string_view kModes[] = {"ssh", "tunnel", "screen", "remote", "collaboration"};

bool ValidMode(std::string_view mode) {
  return std::find(std::begin(kModes), std::end(kModes), mode) != std::end(kModes);
}

// The scheme of a text as a URL parser that accepts relative references
// sees it: letters, digits, "+", "-" and "." after a leading letter, up to
// the first colon. None when another character comes first.
bool HasScheme(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isalpha(c)) continue;
    if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component; nullopt for a broken escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // An escape needs two characters after the percent sign: in "%41" i + 2 is 2 and the size is
      // 3, so it decodes to "A", while "%4" is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The values of each key of a raw query; pairs that do not decode are
// skipped, as a lenient reader of links does.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw) {
  // Repeated keys keep all their values in order, so that the caller can refuse a duplicate
  // instead of silently taking one of them.
  std::map<std::string, std::vector<std::string>> out;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A pair with a semicolon is dropped whole, not split there. A pair without "=" is kept with
    // an empty value.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    out[*key].push_back(std::move(*value));
  }
  return out;
}

// A decimal signed 64-bit integer with an optional sign.
std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;
  // The negative range reaches one further than the positive one, so the limit depends on the sign
  // and the digits are gathered unsigned.
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests for overflow before multiplying. With the positive limit 9223372036854775807 and v =
    // 922337203685477580, a last digit 7 gives a bound equal to v and passes; a digit 8 gives
    // 922337203685477579, which v exceeds, so the number is refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // The magnitude of INT64_MIN does not fit in a signed value, so it is returned directly and not
  // negated after a cast.
  if (negative) return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

// The result is a view into the argument and is valid only as long as the argument's text is.
std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// What a joiner's input gave.
struct JoinInput {
  bool viaWords = false;
  std::string words;
  base::SecretBytes secret;
  bool temporarySavedLink = false;
};

// Text without a scheme is taken as words and anything else must be a complete link for this
// origin and mode. The caller's expiry is changed only by a link that carries its own. The working
// copies of the text, fragment and query are wiped on every way out, since they hold the secret.
base::Result<JoinInput> ParseJoinInput(std::string_view input, std::string_view mode,
                                       const rendezvous::URL& origin, bool remembering,
                                       WallTime* expires) {
  std::string text(Trim(input));
  auto wipe_text = base::Defer([&] { WipeText(text); });
  JoinInput out;
  if (!HasScheme(text)) {
    auto words = shortpairing::NormalizeWords(text);
    if (!words.ok()) return words.error();
    out.viaWords = true;
    out.words = std::move(*words);
    return out;
  }
  auto parsed = rendezvous::ParseURL(text);
  if (!parsed.ok()) return ErrLinkInvalid;
  rendezvous::URL& url = *parsed;
  auto wipe_url = base::Defer([&] {
    WipeText(url.Fragment);
    WipeText(url.RawQuery);
  });
  const bool same_origin = url.Scheme == origin.Scheme && url.Host == origin.Host && !url.HasUser;
  const bool fragment = url.HasFragment && url.Fragment.starts_with(SecretFragmentPrefix);
  const std::string route = PairingRoute(mode);
  // A link that is right except for its path may belong to another feature: joining "tunnel" with
  // a "/ssh" link gives ErrFeatureMismatch, while an unknown path falls through to ErrLinkInvalid.
  // The origin and fragment must match first, so a foreign link never gets the more specific
  // answer.
  if (same_origin && fragment && url.Path != route) {
    for (std::string_view other : kModes) {
      if (url.Path == PairingRoute(other)) return ErrFeatureMismatch;
    }
  }
  if (!same_origin || !fragment || url.Path != route) return ErrLinkInvalid;
  auto query = ParseQuery(url.RawQuery);
  if (auto it = query.find("inviteExpires"); it != query.end()) {
    // The expiry may be absent, but if present it must occur once and be a positive number. Two
    // values are refused because the link would then be ambiguous.
    if (it->second.size() != 1) return ErrLinkInvalid;
    auto ms = ParseInt64(it->second[0]);
    if (!ms || *ms < 1) return ErrLinkInvalid;
    // The link's expiry can only shorten the joiner's own. If the joiner allows ten minutes and
    // the link ends in four, four remain; a link that claims an hour still leaves ten.
    const auto at = WallTime(std::chrono::duration_cast<WallTime::duration>(
        std::chrono::milliseconds(std::min<int64_t>(*ms, int64_t(1) << 52))));
    *expires = std::min(*expires, at);
  }
  auto secret = signaling::ParseInvitationSecret(
      std::string_view(url.Fragment).substr(SecretFragmentPrefix.size()));
  if (!secret.ok()) return ErrLinkInvalid;
  out.secret = std::move(*secret);
  // Only a side that does not itself ask to remember notes the link's wish. The flag later makes
  // runCourier answer the provider's enrollment with a refusal.
  if (!remembering) {
    auto it = query.find("remember");
    out.temporarySavedLink = it != query.end() && !it->second.empty() && it->second[0] == "1";
  }
  return out;
}

std::string InvitationLink(const rendezvous::URL& origin, std::string_view mode, WallTime expires,
                           const desktopconnection::Snapshot& snap, bool remember,
                           base::ByteView secret) {
  // Keys in sorted order, as a form encoder writes them.
  std::string query =
      "inviteExpires=" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            expires.time_since_epoch())
                                            .count());
  // The connection's snapshot decides the hint, so the connection must have been started before
  // the link is built. A network endpoint adds the hint only under "ssh".
  if (snap.Terminal) {
    query += "&mode=terminal";
  } else if (mode == "ssh" && snap.Network) {
    query += "&mode=service";
  }
  if (remember) query += "&remember=1";
  auto text = signaling::EncodeInvitationSecret(secret);
  std::string link = origin.Scheme + "://" + origin.Host + PairingRoute(mode) + "?" + query + "#" +
                     std::string(SecretFragmentPrefix) + (text.ok() ? *text : std::string());
  if (text.ok()) WipeText(*text);
  return link;
}

}  // namespace

std::unique_ptr<Manager> Manager::New(base::ContextPtr ctx, desktopconnection::Manager* connections,
                                      nativepairing::Config config, Options options) {
  return std::make_unique<Manager>(std::move(ctx), connections, std::move(config),
                                   std::move(options));
}

namespace {
nativepairing::Config WithDiagnostics(nativepairing::Config c) {
  c.Diagnostics = true;
  return c;
}
}  // namespace

Manager::Manager(base::ContextPtr ctx, desktopconnection::Manager* connections,
                 nativepairing::Config config, Options options)
    : ctx_(ctx ? std::move(ctx) : base::Background()),
      connections_(connections),
      config_(WithDiagnostics(std::move(config))),
      options_(std::move(options)) {
  // Clock and random source can be replaced through the options; unset ones get the real
  // implementations here, so later code calls them without a check.
  if (!options_.WallNow) options_.WallNow = base::WallNow();
  if (!options_.Random) {
    options_.Random = [](base::MutableByteView b) { return base::crypto::RandomFill(b); };
  }
}

// The threads hold a raw pointer to the manager, so every one must be joined before it goes away.
// Entries are moved out under mu_ and joined after it is released, because a thread that needs mu_
// to finish would otherwise block the join forever.
Manager::~Manager() {
  Close();
  std::vector<std::shared_ptr<Entry>> all;
  {
    base::MutexLock lock(mu_);
    for (auto& [id, e] : entries_) all.push_back(e);
    entries_.clear();
    for (auto& e : retired_) all.push_back(e);
    retired_.clear();
  }
  for (auto& e : all) {
    e->cancel();
    e->quit.Set();
    if (e->task.joinable()) e->task.join();
    if (e->watcher.joinable()) e->watcher.join();
    if (e->savedWatcher.joinable()) e->savedWatcher.join();
  }
}

std::shared_ptr<Entry> Manager::lookup(std::string_view id) {
  base::MutexLock lock(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

base::Error Manager::stopConnection(std::string_view id) {
  if (options_.StopConnection) return options_.StopConnection(id);
  if (!connections_) return ErrConnectionUnavailable;
  return connections_->Stop(id);
}

base::Result<Snapshot> Manager::Start(std::string_view mode, std::string_view action,
                                      std::string_view endpoint, std::string_view input) {
  return start(mode, action, endpoint, input);
}

base::Result<Snapshot> Manager::start(std::string_view mode, std::string_view action,
                                      std::string_view endpoint, std::string_view input) {
  // Request and configuration are checked before a secret is made or a connection started, so
  // these refusals leave nothing to undo.
  if (!ValidMode(mode) || (action != "provide" && action != "join")) return ErrFeatureInvalid;
  if (!config_.Origin || !config_.Issuer || config_.Issuers.empty()) {
    return ErrServiceConfiguration;
  }
  const rendezvous::URL origin =
      config_.InvitationOrigin ? *config_.InvitationOrigin : *config_.Origin;
  const bool provider = action == "provide";
  const std::optional<int64_t> remember;  // no caller asks to be remembered

  const WallTime started = now();
  WallTime expires = started + options_.Expiry;
  base::SecretBytes secret;
  std::string words;
  bool via_words = false, temporary_saved_link = false;
  if (provider) {
    secret = base::SecretBytes(signaling::InvitationBytes);
    KESTRY_RETURN_IF_ERROR(options_.Random(secret.mutable_view()));
    KESTRY_ASSIGN_OR_RETURN(words, shortpairing::GenerateWords());
  } else {
    KESTRY_ASSIGN_OR_RETURN(JoinInput in,
                            ParseJoinInput(input, mode, origin, remember.has_value(), &expires));
    via_words = in.viaWords;
    words = std::move(in.words);
    secret = std::move(in.secret);
    temporary_saved_link = in.temporarySavedLink;
  }
  // Checked for both sides, but it matters most for a joiner whose link has already run out: it
  // gets this error before any connection is started.
  if (expires <= now()) return ErrInvitationExpired;
  if (!connections_) return ErrConnectionUnavailable;
  KESTRY_ASSIGN_OR_RETURN(desktopconnection::Snapshot conn,
                          connections_->Start(mode, action, endpoint));
  const std::string id = conn.ID;

  auto e = std::make_shared<Entry>();
  e->expires = expires;
  // The wall-clock expiry is turned into a steady one once, here, so a later change of the system
  // clock does not move the moment at which the watcher wakes.
  e->steadyExpiry =
      base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(expires - now());
  if (IsSessionMode(mode)) {
    std::tie(e->ctx, e->cancel) = base::WithCancel(ctx_);
  } else {
    std::tie(e->ctx, e->cancel) = base::WithDeadline(ctx_, e->steadyExpiry);
  }
  e->view.Phase = "waiting";
  e->view.Words = words;
  e->rememberExpiresAt = remember;
  e->viaWords = via_words;
  e->temporarySavedLink = temporary_saved_link;
  e->secret = std::move(secret);
  e->mode = std::string(mode);
  e->action = std::string(action);
  e->endpoint = std::string(endpoint);
  // A joiner's path is fixed by its input. A provider's stays empty until one of its two paths
  // claims it.
  if (!provider) e->path = via_words ? "words" : "link";

  if (provider && e->secret.size() == signaling::InvitationBytes) {
    e->view.Link =
        InvitationLink(origin, mode, expires, conn, remember.has_value(), e->secret.view());
    auto qr = pairingcode::EncodeFrames(e->view.Link);
    // The entry is not registered yet and has no threads, so a failure here has to undo by hand:
    // cancel the context, stop the connection, then wipe the secret and the offer.
    if (!qr.ok()) {
      e->cancel();
      stopConnection(id).IgnoreError();
      e->secret.Wipe();
      ClearOffer(e->view, true);
      return qr.error();
    }
    e->view.QR = std::move(*qr);
  }

  {
    // The entry is registered and its threads are stored in one hold of mu_, so nobody who finds
    // the entry through the map under that lock sees it without them.
    base::MutexLock lock(mu_);
    pruneEndedLocked();
    entries_[id] = e;
    e->watcher = std::thread([this, id, e] { watchExpiry(id, e); });
    e->task = std::thread([this, id, e] { runTask(id, e); });
  }
  return State(id);
}

void Manager::watchExpiry(const std::string& id, const std::shared_ptr<Entry>& e) {
  (void)id;
  // A negative result means the time ran out before quit was set. The watcher therefore sleeps
  // until the expiry even if the task ended long before, which keeps the secret available for a
  // retry until then.
  if (base::WaitAny({&e->quit}, e->steadyExpiry) < 0) {
    // At the expiry: an unclaimed pairing of a session mode ends here (a
    // "collaboration" pairing's context has the expiry as its deadline).
    if (IsSessionMode(e->mode) && !e->done.IsSet() && publishExpiry(*e)) e->cancel();
  }
  base::WaitAny({&e->done, &e->quit});
  if (!e->done.IsSet()) return;
  base::MutexLock lock(e->mu);
  // Past the expiry a retry is pointless, so the flag is dropped first; the cleanup that follows
  // looks at it to decide whether to wipe.
  if (base::Clock::now() >= e->steadyExpiry) e->view.CanRetry = false;
  e->cleanupTerminalLocked();
}

void Manager::runTask(const std::string& id, const std::shared_ptr<Entry>& e) {
  // The hook is registered on the entry's own context, so a strong reference in it could keep the
  // entry alive through itself.
  std::weak_ptr<Entry> weak = e;
  const uint64_t hook = e->ctx->OnCancel([weak] {
    auto entry = weak.lock();
    if (!entry) return;
    std::shared_ptr<shortpairing::Session> s;
    {
      base::MutexLock lock(entry->mu);
      s = entry->shortSession;
    }
    // Cancelling the session's context is all that must happen here; the
    // words task closes the session itself on its way out.
    if (s) s->Close();
  });
  auto path = [&] {
    base::MutexLock lock(e->mu);
    return e->path;
  };

  base::Error result;
  if (e->isProvider()) {
    // Each path has a child context of its own, so the winner can stop the other without ending
    // the pairing, while cancelling the entry still stops both.
    auto [lctx, lcancel] = base::WithCancel(e->ctx);
    auto [wctx, wcancel] = base::WithCancel(e->ctx);
    base::SecretBytes secret;
    {
      base::MutexLock lock(e->mu);
      e->linkCancel = lcancel;
      e->wordsCancel = wcancel;
      secret = e->secret.Clone();
    }
    // Each thread pushes exactly one result, so a capacity of one is enough and the push finds
    // room.
    base::Queue<base::Error> link_done(1), words_done(1);
    std::thread link_task([&, lctx = lctx] {
      link_done.TryPush(runCourier(lctx, id, e, secret.view(), true, "link")).IgnoreError();
    });
    std::thread words_task(
        [&, wctx = wctx] { words_done.TryPush(runWords(wctx, id, e, true)).IgnoreError(); });
    std::optional<base::Error> link_result, words_result;
    // Both results are awaited even after one path has won, because the threads use this
    // function's locals by reference and must end before it returns. When the winner finishes, the
    // other path is cancelled so that the wait does not drag on.
    while (!link_result || !words_result) {
      std::vector<const base::Waitable*> sources;
      if (!link_result) sources.push_back(&link_done);
      if (!words_result) sources.push_back(&words_done);
      base::WaitAny(sources);
      if (!link_result) {
        if (auto r = link_done.TryPop()) {
          link_result = std::move(*r);
          if (path() == "link") e->cancel();
        }
      }
      if (!words_result) {
        if (auto r = words_done.TryPop()) {
          words_result = std::move(*r);
          if (path() == "words") lcancel();
        }
      }
    }
    link_task.join();
    words_task.join();
    const std::string claimed = path();
    // Only the claimed path's result counts; the other usually ended because it was cancelled.
    // With no claim the link's error is reported, or the words' result if the link path returned
    // none.
    if (claimed == "words") {
      result = *words_result;
    } else if (claimed == "link") {
      result = *link_result;
    } else {
      result = link_result->ok() ? *words_result : *link_result;
    }
    lcancel();
    wcancel();
    e->cancel();
  } else {
    base::SecretBytes secret;
    std::string route;
    {
      base::MutexLock lock(e->mu);
      secret = e->secret.Clone();
      route = e->path;
    }
    // Only a link gives a joiner its secret up front, so an empty one means that it has to be
    // obtained through the words.
    if (!secret.empty()) {
      result = runCourier(e->ctx, id, e, secret.view(), false, route);
    } else {
      result = runWords(e->ctx, id, e, false);
    }
  }

  {
    base::MutexLock lock(e->mu);
    // A phase already "closed" is kept, so the error that follows a stop does not turn it into a
    // failure. An input safety stop is the exception and is reported even then.
    if (result && (e->view.Phase != "closed" || InputSafetyStop(result))) {
      publishWorkerFailureLocked(*e, result, now());
      // In the same hold of the lock: no reader sees a final failure while
      // the offer that carries the secret is still in the view.
      e->cleanupTerminalLocked();
      stopConnection(id).IgnoreError();
    } else if (e->view.Phase != "closed") {
      e->view.Phase = "connected";
      e->view.CanRetry = false;
      e->secret.Wipe();
      ClearOffer(e->view, true);
    }
    if (!e->view.CanRetry) WipeText(e->endpoint);
  }
  e->ctx->RemoveOnCancel(hook);
  finishEntry(id, e);
}

base::Error Manager::runCourier(const base::ContextPtr& ctx, const std::string& id,
                                const std::shared_ptr<Entry>& e, base::ByteView secret,
                                bool creator, const std::string& route) {
  // The words route arrives with a secret delivered over a temporary link and asks for a
  // persistent connection. Otherwise session modes use the session variant and "collaboration" the
  // plain one.
  nativepairing::ConnectFunc connect = nativepairing::Connect;
  if (route == "words") {
    connect = nativepairing::ConnectPersistent;
  } else if (IsSessionMode(e->mode)) {
    connect = nativepairing::ConnectSession;
  }
  KESTRY_ASSIGN_OR_RETURN(nativepairing::LinkPtr link_ptr, connect(ctx, config_, secret, creator));
  std::shared_ptr<nativepairing::Link> link(std::move(link_ptr));
  // Deferred steps run in reverse order: the probe is released first, then the channel closes, and
  // the link beneath it goes last.
  auto close_link = base::Defer([&] { link->Close().IgnoreError(); });

  KESTRY_ASSIGN_OR_RETURN(
      std::unique_ptr<payload::Channel> opened,
      payload::Open(*ctx, link->Peer(), secret,
                    creator ? webrtcpeer::RoleInitiator : webrtcpeer::RoleJoiner));
  std::shared_ptr<payload::Channel> channel(std::move(opened));
  auto close_channel = base::Defer([&] { channel->Close().IgnoreError(); });

  if (route == "words") {
    // The bootstrap exchange has done its work: its session and the
    // temporary link it ran over end here, not when this connection does.
    std::shared_ptr<shortpairing::Session> s;
    std::shared_ptr<nativepairing::Link> temporary;
    {
      base::MutexLock lock(e->mu);
      s = e->shortSession;
      temporary = e->temporaryLink;
    }
    if (s) s->Close();
    if (temporary) temporary->Close().IgnoreError();
  }

  base::CancelFunc stop_words;
  {
    base::MutexLock lock(e->mu);
    if (route != "link" && route != "words") return ErrPathInvalid;
    // The claim is made under mu, so of two paths that arrive together one sets the path and the
    // other gets ErrPathClaimed. This happens only after the payload channel has opened, so a link
    // attempt that fails earlier claims nothing.
    if (e->path.empty()) e->path = route;
    if (e->path != route) return ErrPathClaimed;
    // Only the link route stops the words here; the words route would be cancelling itself. The
    // function is copied out and called after the lock is released.
    if (route == "link") stop_words = e->wordsCancel;
  }
  if (stop_words) stop_words();

  KESTRY_ASSIGN_OR_RETURN(auto remember, negotiatedRemember(ctx, e));
  bool decline = false;
  {
    base::MutexLock lock(e->mu);
    decline = route == "link" && e->temporarySavedLink;
  }
  if (remember) {
    // Nothing in this system asks to be remembered, so no grant is ever
    // enrolled; the store could not keep one anyway.
  } else if (decline) {
    KESTRY_RETURN_IF_ERROR(declineEnrollment(ctx, *channel, e->mode));
  }
  {
    base::MutexLock lock(e->mu);
    if (e->mode == "screen" || e->mode == "remote") e->authenticated = true;
  }
  auto release = attachConnectionProbe(ctx, id, e, link->Peer());
  auto run_release = base::Defer([&] { release(); });
  return runEstablished(ctx, id, e, channel, creator);
}

base::Error Manager::runEstablished(const base::ContextPtr& ctx, const std::string& id,
                                    const std::shared_ptr<Entry>& e,
                                    const std::shared_ptr<payload::Channel>& channel,
                                    bool creator) {
  auto snap = connections_->State(id);
  if (!snap.ok()) {
    channel->Close().IgnoreError();
    return snap.error();
  }
  if (e->mode == "ssh" && (snap->Terminal || snap->Network)) {
    base::Error err = sshProfile(ctx, id, e, *channel, creator);
    if (err) {
      channel->Close().IgnoreError();
      return err;
    }
  }
  // The profile exchange can change what the connection is, for example turn an automatic endpoint
  // into a terminal, so the earlier snapshot can't be used to choose the runner.
  snap = connections_->State(id);
  if (!snap.ok()) {
    channel->Close().IgnoreError();
    return snap.error();
  }
  // The flag is shared with the callback by ownership, and atomic because the runner may call it
  // from another thread. It is set before the lock is taken and later tells TerminalEndError which
  // side of ready the end fell on.
  auto ready_flag = std::make_shared<std::atomic<bool>>(false);
  auto ready = [e, ready_flag] {
    ready_flag->store(true);
    base::MutexLock lock(e->mu);
    e->view.Phase = "connected";
    e->claimed = true;
    ClearOffer(e->view, true);
  };
  auto closed_normally = [&] {
    {
      base::MutexLock lock(e->mu);
      e->view.Phase = "closed";
    }
    connections_->Stop(id).IgnoreError();
    return base::Error();
  };
  if (snap->Terminal) {
    base::Error run = connections_->RunTerminal(ctx, id, *channel, ready);
    base::Error err = TerminalEndError(run, ready_flag->load());
    if (err) return err;
    return closed_normally();
  }
  if (snap->Network) {
    base::Error err = connections_->RunNetwork(ctx, id, *channel, ready);
    if (err && IsEndOfStream(err)) return closed_normally();
    return err;
  }
  if (e->mode == "screen" || e->mode == "remote") {
    base::Error err = connections_->RunScreen(ctx, id, *channel, ready);
    // The safety stop is tested before the ordinary stops, so that it is returned as an error and
    // not recorded as a normal close.
    if (InputSafetyStop(err)) return err;
    if (base::Is(err, screenvideo::ErrStopped) || base::Is(err, screensession::ErrStopped)) {
      return closed_normally();
    }
    return err;
  }
  // What remains is the mode that is no session: its channel carries an invitation between the two
  // sides instead of running a terminal, network or screen.
  auto courier = invitationcourier::Courier::New(channel, PairingRoute(e->mode));
  if (!courier.ok()) {
    channel->Close().IgnoreError();
    return courier.error();
  }
  {
    base::MutexLock lock(e->mu);
    e->view.Phase = "confirming";
  }
  return connections_->PairWithCourier(ctx, id, courier->get());
}

}  // namespace kestry::desktoppairing

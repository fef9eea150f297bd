// The command's entry and its two flows, from the first prompt to the stream
// loop and the teardown after it.
#include <charconv>
#include <cstdlib>
#include <tuple>

#include "internal/base/crypto.h"
#include "internal/base/defer.h"
#include "internal/base/encoding.h"
#include "internal/payload/payload.h"
#include "internal/tunnel/internal.h"

namespace kestry::tunnel {

namespace tcpresource = protocol::tcpresource;

namespace {

// Fractions of a millisecond are cut off, not rounded: 1.9996 s after the epoch gives 1999.
int64_t UnixMS(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Replaces whatever the writer reports with ErrOutputFailed, so a flow has one error for a
// terminal that is gone.
base::Error Write(cli::io::Writer* out, const std::string& text) {
  if (out->WriteString(text)) return ErrOutputFailed;
  return base::Error();
}

// The observer may be empty, as it is when the command comes in through Run.
void Report(const Observer& observer, EventKind kind, const std::string& value) {
  if (observer) observer(Event{kind, value});
}

// The loops' settings with a status line for every stream that fails while
// the tunnel runs; the loop thread is the flow's own, so the line is written
// where every other line is. A failed write does not end the tunnel.
LoopSettings WithStatusLines(const LoopSettings& settings, cli::io::Writer* out) {
  LoopSettings s = settings;
  // The caller's own hook is kept and runs after the line is written. The new hook holds the
  // writer by pointer, so the writer must outlive the loops.
  auto inner = settings.on_failure;
  s.on_failure = [out, inner](const StreamFailure& failure) {
    out->WriteString(formatStreamFailure(failure)).IgnoreError();
    if (inner) inner(failure);
  };
  return s;
}

std::string ConnectedLine(const PeerState& state) {
  return "Connected: Direct (" + state.LocalCandidateType + "/" + state.RemoteCandidateType +
         "); opening authenticated application control.\n";
}

// The sink that accepts exactly one signal of `type` and seals it.
SignalSink OneSignalSink(signaling::Codec* codec, std::string_view type,
                         std::optional<signaling::Envelope>* captured) {
  // The type is copied into a string because the view may be gone when the sink runs. The codec
  // and the slot are held by pointer and must stay alive while the peer can still emit signals.
  return [codec, type = std::string(type), captured](const base::Context&,
                                                     const signaling::Signal& signal) {
    // A second signal is refused as well as one of the wrong type. The slot is filled only after a
    // successful seal, so a flow that finds it set holds a complete envelope.
    if (signal.Type != type || captured->has_value()) return ErrSignalSequenceInvalid;
    auto envelope = codec->Seal(signal);
    if (!envelope.ok()) return envelope.error();
    *captured = std::move(*envelope);
    return base::Error();
  };
}

constexpr std::string_view kAnswerPrompt = "answer> ";
constexpr std::string_view kInvitationPrompt = "invitation> ";

// Carries a wall-clock expiry over to base::Clock by the time that is left: with 60 s to go, the
// result is 60 s from now. An expiry already past gives a deadline already past, so the session
// ends at once.
base::TimePoint SteadyDeadline(WallTime expires, WallTime now) {
  return base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(expires - now);
}

// The provider's side in order: consent, a fresh secret, the offer inside the invitation, the
// pasted answer, the direct connection, the sealed channel, then request and grant, and last the
// stream loop. Each step returns on its first error, and the teardown clears up from whatever
// point was reached.
base::Error runProvider(const base::ContextPtr& ctx, LineReader& lines, cli::io::Writer* out,
                        const ProvideOptions& options, const Observer& observer,
                        const FlowEnvironment& env) {
  const base::WallNowFunc now = env.now ? env.now : base::WallNow();
  const std::string name = featureName(options.Feature);
  const std::string target = FormatEndpoint(options.Target);
  const std::string preview = "Temporary Kestry " + name + " provider\n" + "target: " + target +
                              "\n" + "duration: " + formatLifetime(options.Duration) + "\n" +
                              "max concurrent streams: " + std::to_string(options.MaxStreams) +
                              "\n" + "max aggregate bytes: " + std::to_string(options.MaxBytes) +
                              "\n" + "path policy: direct only\n" +
                              "No DNS, proxy, public listener, service, or shell server will be "
                              "enabled.\n" +
                              "Approve this exact grant? [y/N]: ";
  KESTRY_RETURN_IF_ERROR(Write(out, preview));
  Report(observer, EventKind::EventConsent, preview);
  // Asked before the secret, the peer or the invitation exists, so a refusal has nothing to undo.
  // It waits on ctx, since the session and its deadline begin only after approval.
  KESTRY_RETURN_IF_ERROR(requireConsent(*ctx, lines));

  base::SecretBytes secret(32);
  if (base::crypto::RandomFill(secret.mutable_view())) return ErrEntropyFailed;
  // The clock is read once and the expiry derived from it, so the two times in the invitation
  // differ by exactly the approved duration, whatever time passes before it is encoded.
  const WallTime issued_at = now();
  const WallTime expires_at =
      issued_at + std::chrono::duration_cast<WallClock::duration>(options.Duration);
  // Named variables, not a structured binding: the teardown lambda captures
  // them, which not every supported compiler allows for bindings.
  base::ContextPtr session;
  base::CancelFunc cancel_session;
  // The session's deadline covers everything that follows, including the wait for the pasted
  // answer. That waiting time is therefore part of the approved duration, not added to it.
  std::tie(session, cancel_session) = base::WithDeadline(
      ctx,
      base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(options.Duration));

  // Teardown state, released in this order on every way out.
  featurecap::Request request;
  featurecap::Grant grant;
  GrantPolicy policy;
  std::unique_ptr<payload::Channel> channel;
  base::Bytes resource;
  std::unique_ptr<TunnelPeer> peer;
  // Declared after the variables it captures, so it runs before any of them is destroyed. A
  // variable that the teardown needs must be declared above this line.
  base::Defer teardown([&] {
    clearRequest(request);
    clearGrant(grant);
    base::Wipe(policy.Resource);
    // The channel goes before the peer, because it runs over the control transport that the peer
    // provides.
    if (channel) channel->Close().IgnoreError();
    base::Wipe(resource);
    if (peer) peer->Close().IgnoreError();
    cancel_session();
    secret.Wipe();
  });

  KESTRY_ASSIGN_OR_RETURN(std::unique_ptr<signaling::Codec> codec,
                          signaling::NewCodec(secret.view(), "initiator"));
  std::optional<signaling::Envelope> offer;
  PeerSettings settings{"initiator", options.MaxStreams};
  const PeerFactory& factory = env.peers ? env.peers : WebRTCPeerFactory();
  KESTRY_ASSIGN_OR_RETURN(peer, factory(settings, OneSignalSink(codec.get(), "offer", &offer)));
  KESTRY_RETURN_IF_ERROR(peer->Start(session));
  // Start has to hand the offer to the sink before it returns, as there is no later point at which
  // the flow would wait for it.
  if (!offer) return ErrOfferMissing;
  // These bytes go into the invitation and, further down, into the policy, so the request is
  // judged against the same encoding that the joiner was given.
  KESTRY_ASSIGN_OR_RETURN(resource, tcpresource::Marshal(options.Target));

  Invitation invitation;
  invitation.Schema = std::string(InvitationSchema);
  invitation.Feature = options.Feature;
  invitation.Resource = base::Base64UrlEncode(resource);
  invitation.IssuedAtUnixMS = UnixMS(issued_at);
  invitation.ExpiresAtUnixMS = UnixMS(expires_at);
  invitation.DurationMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(options.Duration).count();
  invitation.MaxStreams = options.MaxStreams;
  invitation.MaxBytes = options.MaxBytes;
  invitation.Offer = *offer;
  KESTRY_ASSIGN_OR_RETURN(std::string token, EncodeInvitation(secret.view(), invitation));
  KESTRY_RETURN_IF_ERROR(Write(out, "\nInvitation (share only with the intended peer):\n" + token +
                                        "\n\nPaste the encrypted answer token:\n" +
                                        std::string(kAnswerPrompt)));
  Report(observer, EventKind::EventInvitation, token);
  // The token carries the secret in text, so it is wiped as soon as it has been printed and
  // reported.
  base::Wipe(token);

  KESTRY_ASSIGN_OR_RETURN(std::string answer_line,
                          nextTokenLine(*session, lines, out, kAnswerPrompt));
  auto decoded_answer = DecodeAnswer(answer_line);
  if (!decoded_answer.ok()) {
    // Worked out before the wipe because it looks at the pasted text. The hint is one of a few
    // fixed sentences and repeats nothing of what was pasted.
    const std::string detail = answerPromptDetail(answer_line);
    base::Wipe(answer_line);
    if (detail.empty()) return decoded_answer.error();
    return base::WithDetail(decoded_answer.error(), detail);
  }
  base::Wipe(answer_line);
  signaling::Envelope answer_envelope = std::move(*decoded_answer);
  auto answer = codec->Open(answer_envelope);
  // An envelope that does not open and one that holds another type of signal give the same error.
  if (!answer.ok() || answer->Type != signaling::SignalAnswer) return ErrAnswerInvalid;
  KESTRY_RETURN_IF_ERROR(peer->HandleSignal(session, *answer));
  // The control transport is asked for only after this returns, when the connection stands.
  KESTRY_ASSIGN_OR_RETURN(PeerState direct, peer->WaitDirect(session, 0));
  KESTRY_RETURN_IF_ERROR(Write(out, ConnectedLine(direct)));

  // Both sides pass the same secret but different roles, initiator here and joiner in the other
  // flow.
  KESTRY_ASSIGN_OR_RETURN(
      channel, payload::Open(*session, peer->ControlTransport(), secret.view(), "initiator"));
  KESTRY_ASSIGN_OR_RETURN(request, receiveRequest(*session, *channel));
  // The policy is filled from the options that the user approved on this side, not from anything
  // the joiner sent, so the request is measured against the local decision.
  policy.Feature = options.Feature;
  policy.Resource = resource;
  policy.ExpiresAt = expires_at;
  policy.MaxStreams = options.MaxStreams;
  policy.MaxBytes = options.MaxBytes;
  // The clock is read again here, so the expiry is judged at the moment of the request, and the
  // generation is that of the connection now in use.
  KESTRY_ASSIGN_OR_RETURN(grant,
                          AuthorizeRequest(request, policy, peer->State().Generation, now()));
  KESTRY_RETURN_IF_ERROR(sendGrant(*session, *channel, grant));
  // The ledger starts counting from this moment, after the grant has gone out.
  KESTRY_ASSIGN_OR_RETURN(std::shared_ptr<GrantLedger> ledger,
                          GrantLedger::New(grant, base::Clock::now()));
  KESTRY_RETURN_IF_ERROR(Write(out, "Grant active: " + name + " -> " + target + " (" +
                                        std::to_string(grant.MaxStreams) + " streams, " +
                                        std::to_string(grant.MaxBytes) + " aggregate bytes).\n"));
  Report(observer, EventKind::EventActive, "");
  // Blocks until the loop ends; its result becomes the flow's, and the teardown runs after it.
  return runProviderStreams(session, *peer, *channel, secret.view(), grant, options.Target, ledger,
                            WithStatusLines(env.loops, out));
}

// The joiner's side mirrors runProvider: it reads the invitation first, asks for consent to what
// it says, prints an answer, then sends the request and checks the grant it gets back. The feature
// is that of the command in use, while every limit shown comes from the invitation.
base::Error runJoiner(const base::ContextPtr& ctx, LineReader& lines, cli::io::Writer* out,
                      const JoinOptions& options, uint32_t feature, const Observer& observer,
                      const FlowEnvironment& env) {
  const base::WallNowFunc now = env.now ? env.now : base::WallNow();
  // The listener opens only after the grant, but a port that is taken
  // already is reported now, before anyone pastes anything: bound and
  // closed at once. A port taken after this is reported when the listener
  // opens.
  {
    KESTRY_ASSIGN_OR_RETURN(std::unique_ptr<TCPListener> probe, ListenLoopback(options.Listen));
    probe->Close().IgnoreError();
  }
  KESTRY_RETURN_IF_ERROR(
      Write(out, "Paste the Kestry tunnel invitation token:\n" + std::string(kInvitationPrompt)));
  // Waits on ctx, because the expiry that bounds the session is known only once the invitation has
  // been read.
  KESTRY_ASSIGN_OR_RETURN(std::string line, nextTokenLine(*ctx, lines, out, kInvitationPrompt));
  auto decoded = DecodeInvitation(line, now());
  std::string detail;
  if (!decoded.ok()) detail = invitationPromptDetail(line);
  // The pasted line holds the invitation secret in text: gone on every path.
  base::Wipe(line);
  if (!decoded.ok() && !detail.empty()) return base::WithDetail(decoded.error(), detail);
  // An error gets this far only when no hint fitted the text; the macro then returns the decoder's
  // own error.
  KESTRY_ASSIGN_OR_RETURN(DecodedInvitation invitation, std::move(decoded));

  std::unique_ptr<TCPListener> listener;
  featurecap::Grant grant;
  featurecap::Request request;
  std::unique_ptr<payload::Channel> channel;
  std::unique_ptr<TunnelPeer> peer;
  base::CancelFunc cancel_session;
  base::Defer teardown([&] {
    // The listener goes first, so that no new local connection arrives while the channel and the
    // peer are being closed.
    if (listener) listener->Close().IgnoreError();
    clearGrant(grant);
    clearRequest(request);
    if (channel) channel->Close().IgnoreError();
    if (peer) peer->Close().IgnoreError();
    // The returns for a wrong feature and for a refused consent come before the session exists.
    // The function is still empty then, and calling it would throw.
    if (cancel_session) cancel_session();
    base::Wipe(invitation.Resource);
    invitation.Secret.Wipe();
  });

  // Checked before the preview, so the user is not asked to approve a grant that this command
  // cannot use.
  if (invitation.Invitation.Feature != feature) {
    return base::WithDetail(ErrInvitationFeatureMismatch,
                            featureMismatchDetail(invitation.Invitation.Feature));
  }
  const std::string name = featureName(feature);
  const std::string target = FormatEndpoint(invitation.Target);
  const std::string preview =
      "Temporary Kestry " + name + " join\n" + "remote exact target: " + target + "\n" +
      "local listener: " + FormatEndpoint(options.Listen) + " (loopback only)\n" +
      "duration: " + formatLifetime(std::chrono::milliseconds(invitation.Invitation.DurationMS)) +
      "\n" + "max concurrent streams: " + std::to_string(invitation.Invitation.MaxStreams) + "\n" +
      "max aggregate bytes: " + std::to_string(invitation.Invitation.MaxBytes) + "\n" +
      "The system SSH client retains host-key and user authentication when this is the SSH "
      "preset.\n" +
      "Approve this exact grant and local listener? [y/N]: ";
  KESTRY_RETURN_IF_ERROR(Write(out, preview));
  Report(observer, EventKind::EventConsent, preview);
  KESTRY_RETURN_IF_ERROR(requireConsent(*ctx, lines));

  // The joiner's session ends when the invitation expires, not one full duration after the paste.
  // An invitation for 10 minutes that is pasted 4 minutes after issue leaves 6.
  const WallTime expires_at =
      WallTime(std::chrono::milliseconds(invitation.Invitation.ExpiresAtUnixMS));
  auto [session, cancel] = base::WithDeadline(ctx, SteadyDeadline(expires_at, now()));
  // Copied into a named variable that the teardown already captures by reference; from here on it
  // has a session to cancel.
  cancel_session = cancel;

  KESTRY_ASSIGN_OR_RETURN(std::unique_ptr<signaling::Codec> codec,
                          signaling::NewCodec(invitation.Secret.view(), "joiner"));
  std::optional<signaling::Envelope> answer;
  PeerSettings settings{"joiner", invitation.Invitation.MaxStreams};
  const PeerFactory& factory = env.peers ? env.peers : WebRTCPeerFactory();
  KESTRY_ASSIGN_OR_RETURN(peer, factory(settings, OneSignalSink(codec.get(), "answer", &answer)));
  // The codec is built from the secret in the invitation, so an offer sealed under another secret
  // does not open. A signal of another type gets the same error.
  auto offer = codec->Open(invitation.Invitation.Offer);
  if (!offer.ok() || offer->Type != signaling::SignalOffer) return ErrOfferInvalid;
  KESTRY_RETURN_IF_ERROR(peer->HandleSignal(session, *offer));
  // HandleSignal must have passed the answer to the sink by the time it returns, since the token
  // is printed next.
  if (!answer) return ErrAnswerMissing;
  KESTRY_ASSIGN_OR_RETURN(std::string token, EncodeAnswer(*answer));
  KESTRY_RETURN_IF_ERROR(
      Write(out, "\nEncrypted answer token (paste at provider):\n" + token + "\n"));
  Report(observer, EventKind::EventAnswer, token);

  KESTRY_ASSIGN_OR_RETURN(PeerState direct, peer->WaitDirect(session, 0));
  KESTRY_RETURN_IF_ERROR(Write(out, ConnectedLine(direct)));
  KESTRY_ASSIGN_OR_RETURN(channel, payload::Open(*session, peer->ControlTransport(),
                                                 invitation.Secret.view(), "joiner"));
  KESTRY_ASSIGN_OR_RETURN(request, NewRequest(invitation, peer->State().Generation));
  // The joiner speaks first on the channel. The provider waits in receiveRequest, and the reversed
  // order would leave both sides waiting.
  KESTRY_RETURN_IF_ERROR(sendRequest(*session, *channel, request));
  KESTRY_ASSIGN_OR_RETURN(grant, receiveGrant(*session, *channel));
  GrantPolicy expected = PolicyFromInvitation(invitation);
  // The grant is compared with the request just sent and with the limits in the invitation, which
  // are the ones the user approved. The outcome is held in err so that the policy's copy of the
  // resource is wiped whether it passes or not.
  base::Error err = ValidateGrantedPolicy(request, grant, expected);
  base::Wipe(expected.Resource);
  KESTRY_RETURN_IF_ERROR(err);
  KESTRY_ASSIGN_OR_RETURN(std::shared_ptr<GrantLedger> ledger,
                          GrantLedger::New(grant, base::Clock::now()));
  // Only now, with a checked grant, does anything listen locally.
  KESTRY_ASSIGN_OR_RETURN(listener, ListenLoopback(options.Listen));
  // The address comes from the listener itself, so the line shows what was really bound.
  KESTRY_RETURN_IF_ERROR(Write(out, "Listening: " + listener->Address() + " -> " + target +
                                        " (Direct, application E2EE).\n"));
  Report(observer, EventKind::EventActive, "");
  // Blocks for the life of the tunnel. The teardown then closes the listener before anything else.
  return runJoinerStreams(session, *listener, *peer, *channel, invitation.Secret.view(), grant,
                          ledger, WithStatusLines(env.loops, out));
}

}  // namespace

// ---- Input ----

base::Error requireConsent(const base::Context& ctx, LineReader& lines) {
  // The line is compared as LineReader delivers it, with no trimming here.
  KESTRY_ASSIGN_OR_RETURN(std::string line, lines.Next(ctx));
  if (line == "y" || line == "Y") return base::Error();
  // Setting bit 0x20 turns an ASCII capital into its small letter, 0x59 for Y into 0x79 for y, so
  // any mix such as YeS passes. The length is tested first, which keeps the three index reads in
  // range.
  if (line.size() == 3 && (line[0] | 0x20) == 'y' && (line[1] | 0x20) == 'e' &&
      (line[2] | 0x20) == 's') {
    return base::Error();
  }
  // An empty line ends up here too, which makes No the default that the prompt's capital N
  // promises.
  return ErrConsentDenied;
}

namespace {

// A text shorter than the prefix is simply no match: substr stops at the end and the comparison
// fails.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

base::Result<std::string> nextTokenLine(const base::Context& ctx, LineReader& lines,
                                        cli::io::Writer* out, std::string_view prompt) {
  // Ends with the first line that is not blank, or with an error from the reader or the writer.
  // Blank lines are not counted or limited here; the context bounds the wait. An empty prompt
  // means that nothing is printed again.
  for (;;) {
    KESTRY_ASSIGN_OR_RETURN(std::string line, lines.Next(ctx));
    size_t begin = 0;
    size_t end = line.size();
    while (begin < end && isBlank(line[begin])) ++begin;
    while (end > begin && isBlank(line[end - 1])) --end;
    // A line without surrounding blanks is returned as it is, with no second copy to wipe. An
    // empty line also has begin 0 and end equal to its size, so it needs the extra test to reach
    // the prompt below.
    if (begin == 0 && end == line.size() && !line.empty()) return line;
    // Two spaces, abc and one space give begin 2 and end 5, so the token is the 3 characters from
    // 2. The untrimmed line is then wiped, since it may hold a secret.
    std::string token = line.substr(begin, end - begin);
    base::Wipe(line);
    if (!token.empty()) return token;
    // An Enter pressed before the paste: ask again, as a shell does.
    if (!prompt.empty()) KESTRY_RETURN_IF_ERROR(Write(out, std::string(prompt)));
  }
}

// Judges by prefix or marker alone and decodes nothing, so a damaged token is still recognised by
// its beginning. It serves the hints only and has no say in what is accepted.
PastedKind pastedKind(std::string_view text) {
  if (StartsWith(text, AnswerPrefix)) return PastedKind::kTunnelAnswer;
  if (StartsWith(text, InvitationPrefix)) return PastedKind::kTunnelInvitation;
  if (StartsWith(text, "kestry-answer-v1.")) return PastedKind::kShareAnswer;
  // Searched for anywhere in the text, because in a link the marker comes after the address.
  if (text.find("#x6.v1.") != std::string_view::npos ||
      text.find("#x6.v2.") != std::string_view::npos) {
    return PastedKind::kShareLink;
  }
  return PastedKind::kOther;
}

// Returns a hint only when the text is clearly something else. A text that does begin like a
// tunnel answer falls to the default and gives an empty string, as unknown text does, and the
// caller then reports the decoder's error alone.
std::string answerPromptDetail(std::string_view text) {
  switch (pastedKind(text)) {
    case PastedKind::kTunnelInvitation:
      return "this is an invitation (kestry-tunnel-v1.); paste the answer token "
             "(kestry-tunnel-answer-v1.) that the joiner printed";
    case PastedKind::kShareAnswer:
      return "this is a share answer (kestry-answer-v1.); paste the tunnel answer token "
             "(kestry-tunnel-answer-v1.) that the joiner printed";
    case PastedKind::kShareLink:
      return "this is a share invitation link; paste the tunnel answer token "
             "(kestry-tunnel-answer-v1.) that the joiner printed";
    default:
      return "";
  }
}

// The counterpart for the joiner's prompt. Here a tunnel answer is the wrong paste, and a broken
// tunnel invitation is the case that gets no hint.
std::string invitationPromptDetail(std::string_view text) {
  switch (pastedKind(text)) {
    case PastedKind::kTunnelAnswer:
      return "this is an answer (kestry-tunnel-answer-v1.); paste the invitation token "
             "(kestry-tunnel-v1.) that the provider printed";
    case PastedKind::kShareAnswer:
      return "this is a share answer (kestry-answer-v1.); paste the invitation token "
             "(kestry-tunnel-v1.) that the provider printed";
    case PastedKind::kShareLink:
      return "this is a share invitation link (for kestry share join --v2); paste the "
             "invitation token (kestry-tunnel-v1.) that the provider printed";
    default:
      return "";
  }
}

// Called with the feature found in the invitation, not that of the running command, so the text
// names the command where the token belongs.
std::string featureMismatchDetail(uint32_t feature) {
  if (feature == featurecap::SSHForward) {
    return "this is an invitation of kestry ssh (" + featureName(feature) +
           "); paste it at kestry ssh join";
  }
  if (feature == featurecap::TCPConnect) {
    return "this is an invitation of kestry tunnel (" + featureName(feature) +
           "); paste it at kestry tunnel join";
  }
  return "this is an invitation for " + featureName(feature);
}

// ---- Entry ----

base::Error runFlow(const base::ContextPtr& ctx, const std::vector<std::string>& args,
                    cli::io::Reader* input, cli::io::Writer* output, uint32_t feature,
                    const Observer& observer, const FlowEnvironment& env) {
  // Must come first, since both flows use these pointers without a further check.
  if (ctx == nullptr || input == nullptr || output == nullptr) return ErrContextInvalid;
  if (!requireTunnelProfile(feature).ok()) return ErrArgumentsInvalid;
  if (args.empty()) return ErrArgumentsInvalid;
  // The word after the command name has been dealt with by the empty check above, so begin plus
  // one is in range; with only that word, rest is empty.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  LineReader lines(input);
  if (args[0] == "join") {
    // The join options are parsed without the feature, which goes to the flow instead and is
    // compared there with the invitation. The provide options need it while they are being parsed.
    KESTRY_ASSIGN_OR_RETURN(JoinOptions options, ParseJoinOptions(rest));
    return runJoiner(ctx, lines, output, options, feature, observer, env);
  }
  if (args[0] == "provide") {
    KESTRY_ASSIGN_OR_RETURN(ProvideOptions options, ParseProvideOptions(rest, feature));
    return runProvider(ctx, lines, output, options, observer, env);
  }
  return ErrArgumentsInvalid;
}

namespace {

// For the end-to-end tests only, which cannot wait a minute for a stream to
// go idle: KESTRY_TUNNEL_TEST_IDLE_MS, a whole number of milliseconds from 1
// to 60000, shortens the `tunnel` preset's stream idle time-out. Anything
// else leaves DefaultIdleTimeout; it never lengthens it, and the `ssh`
// preset has none either way.
std::chrono::nanoseconds IdleTimeoutFromEnvironment() {
  const char* env = std::getenv("KESTRY_TUNNEL_TEST_IDLE_MS");
  if (env == nullptr) return DefaultIdleTimeout;
  const std::string_view text(env);
  int64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // from_chars stops at the first character that is not part of the number, so comparing end
  // refuses a value such as 500ms, while plain 500 passes. An empty or overflowing value sets ec,
  // and 0 and 60001 fall outside the range.
  if (ec != std::errc() || end != text.data() + text.size() || ms < 1 || ms > 60000) {
    return DefaultIdleTimeout;
  }
  return std::chrono::milliseconds(ms);
}

}  // namespace

base::Error RunWithEvents(const base::ContextPtr& ctx, const std::vector<std::string>& args,
                          cli::io::Reader* input, cli::io::Writer* output, uint32_t feature,
                          const Observer& observer) {
  FlowEnvironment env;
  // The one setting taken from the environment. The clock and the peer factory stay empty, so the
  // flows use the wall clock and WebRTC.
  env.loops.idle = IdleTimeoutFromEnvironment();
  return runFlow(ctx, args, input, output, feature, observer, env);
}

base::Error Run(const base::ContextPtr& ctx, const std::vector<std::string>& args,
                cli::io::Reader* input, cli::io::Writer* output, uint32_t feature) {
  // The null pointer becomes an empty observer, which Report checks for before each event.
  return RunWithEvents(ctx, args, input, output, feature, nullptr);
}

}  // namespace kestry::tunnel

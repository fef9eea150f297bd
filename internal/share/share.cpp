// The command's entry and its two flows, from the words to the chat or the
// console and the clean-up after it.
#include "internal/share/share.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/base/crypto.h"
#include "internal/base/thread_annotations.h"
#include "internal/payload/payload.h"
#include "internal/share/console.h"
#include "internal/share/invitation.h"
#include "internal/share/linechat.h"
#include "internal/share/options.h"
#include "internal/signaling/signaling.h"
#include "internal/webrtcpeer/webrtcpeer.h"

namespace kestry::share {

namespace {

using WallClock = std::chrono::system_clock;

constexpr std::string_view kRoleInitiator = "initiator";
constexpr std::string_view kRoleJoiner = "joiner";

int64_t UnixMS(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

base::Error WriteOrFail(cli::io::Writer* output, std::string_view text) {
  if (output->WriteString(text)) return ErrOutputFailed;
  return base::Error();
}

constexpr std::string_view kAnswerPrompt = "answer> ";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The next pasted token: blank lines (the reader has trimmed every line
// already) are skipped, each answered with `prompt` again when there is one.
base::Result<std::string> NextTokenLine(const base::Context& ctx, LineQueue& lines,
                                        cli::io::Writer* output, std::string_view prompt) {
  for (;;) {
    KESTRY_ASSIGN_OR_RETURN(std::string line, NextLine(ctx, lines));
    if (!line.empty()) return line;
    if (!prompt.empty()) KESTRY_RETURN_IF_ERROR(WriteOrFail(output, prompt));
  }
}

// The words after the code when the text pasted at the answer prompt, or
// as the joiner's link, is a token of another kind. Only the public prefix
// is looked at; empty for anything else.
std::string AnswerPromptDetail(std::string_view text) {
  if (text.find("#x6.v1.") != std::string_view::npos ||
      text.find("#x6.v2.") != std::string_view::npos) {
    return "this is the invitation link; paste the answer token (kestry-answer-v1.) that the "
           "other side printed";
  }
  if (StartsWith(text, "kestry-tunnel-answer-v1.")) {
    return "this is a tunnel answer (kestry-tunnel-answer-v1.); paste the share answer token "
           "(kestry-answer-v1.) that the other side printed";
  }
  if (StartsWith(text, "kestry-tunnel-v1.")) {
    return "this is a tunnel invitation (kestry-tunnel-v1.); paste the share answer token "
           "(kestry-answer-v1.) that the other side printed";
  }
  return "";
}

std::string InvitationPromptDetail(std::string_view text) {
  if (StartsWith(text, AnswerPrefix)) {
    return "this is an answer token (kestry-answer-v1.); paste the invitation link that "
           "kestry share --v2 printed";
  }
  if (text.find("#" + std::string(LinkPrefixV1)) != std::string_view::npos) {
    return "this is a line-chat link (#x6.v1.) for a browser; paste the link that "
           "kestry share --v2 printed (#x6.v2.)";
  }
  if (StartsWith(text, "kestry-tunnel-v1.") || StartsWith(text, "kestry-tunnel-answer-v1.")) {
    return "this is a tunnel token; paste the invitation link that kestry share --v2 printed";
  }
  return "";
}

// The peer of a share: trickle ICE off (the one offer and the one answer
// travel complete in the pasted texts), and in v2 mode the datagram lanes,
// the v2 control channel and eight stream channels of 16384-byte frames.
webrtcpeer::Options PeerOptions(bool v2) {
  webrtcpeer::Options options;
  options.DisableTrickleICE = true;
  if (v2) {
    options.DatagramChannels = true;
    options.PeerSessionV2 = true;
    webrtcpeer::StreamChannelOptions streams;
    streams.MaxActive = 8;
    streams.MaxIncomingFrames = 4;
    streams.MaxFrameBytes = 16384;
    streams.HighWaterBytes = 65536;
    streams.LowWaterBytes = 16384;
    options.StreamChannels = streams;
  }
  return options;
}

// What one run owns, released in the order of the flows' clean-up: the
// payload channel, the peer, the deadline, the secret, the input reader.
struct Resources {
  std::unique_ptr<payload::Channel> channel;
  std::shared_ptr<webrtcpeer::Peer> peer;
  base::CancelFunc cancel_session;
  base::SecretBytes secret;

  // The error of closing the peer (the channel's close closes it first).
  base::Error Release() {
    if (channel) channel->Close().IgnoreError();
    base::Error peer_err;
    if (peer) peer_err = peer->Close();
    if (cancel_session) cancel_session();
    secret.Wipe();
    return peer_err;
  }
};

// The offer box of the initiator: filled once by its sink.
struct OfferBox {
  base::Mutex mu;
  std::optional<signaling::Envelope> envelope GUARDED_BY(mu);
};

base::Error RunInitiator(const base::ContextPtr& ctx, const Options& options, LineReader& reader,
                         cli::io::Writer* output, const Observer& observer, Resources& res) {
  // Consent, with no deadline yet.
  Emit(observer, Event{"approval", InitiatorApprovalSummary(options.Duration), ""});
  KESTRY_ASSIGN_OR_RETURN(std::string consent, NextLine(*ctx, reader.Lines()));
  if (!IsConsentYes(consent)) return ErrConsentDenied;

  // The secret, then the lifetime from now.
  res.secret = base::SecretBytes(signaling::InvitationBytes);
  if (base::crypto::RandomFill(res.secret.mutable_view())) return ErrEntropyFailed;
  const WallClock::time_point expires_at =
      WallClock::now() + std::chrono::duration_cast<WallClock::duration>(options.Duration);
  auto [session, cancel] = base::WithDeadline(
      ctx,
      base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(options.Duration));
  res.cancel_session = cancel;

  // Codec, peer and the one complete offer.
  KESTRY_ASSIGN_OR_RETURN(std::shared_ptr<signaling::Codec> codec,
                          signaling::NewCodec(res.secret.view(), kRoleInitiator));
  auto box = std::make_shared<OfferBox>();
  // The sink shares the codec: the peer may outlive this function's frame.
  webrtcpeer::SendSignal sink =
      [box, sealer = codec](const base::Context&, const signaling::Signal& signal) -> base::Error {
    base::MutexLock lock(box->mu);
    if (signal.Type != signaling::SignalOffer || box->envelope) return ErrSignalSequenceInvalid;
    KESTRY_ASSIGN_OR_RETURN(signaling::Envelope envelope, sealer->Seal(signal));
    box->envelope = std::move(envelope);
    return base::Error();
  };
  KESTRY_ASSIGN_OR_RETURN(
      res.peer, webrtcpeer::New(kRoleInitiator, std::move(sink), PeerOptions(options.V2)));
  KESTRY_RETURN_IF_ERROR(res.peer->Start(*session));
  signaling::Envelope offer;
  {
    base::MutexLock lock(box->mu);
    if (!box->envelope) return ErrOfferMissing;
    offer = *box->envelope;
  }

  // The link.
  const Invitation record = MakeInvitation(options.V2, UnixMS(expires_at), options.Duration, offer);
  KESTRY_ASSIGN_OR_RETURN(std::string link,
                          EncodeInvitation(options.ConnectURL, res.secret.view(), record));
  if (options.V2) link = ToV2Link(link);
  std::string text = "\nInvitation (share only with the intended peer):\n" + link +
                     "\n\nThe browser will show one encrypted answer token. Paste it here:\n" +
                     std::string(kAnswerPrompt);
  base::Error written = WriteOrFail(output, text);
  base::Wipe(text);
  if (written) {
    base::Wipe(link);
    return written;
  }
  Emit(observer, Event{"invitation", link, ""});
  base::Wipe(link);

  // The answer, within the lifetime.
  KESTRY_ASSIGN_OR_RETURN(std::string answer_line,
                          NextTokenLine(*session, reader.Lines(), output, kAnswerPrompt));
  auto answer_envelope = DecodeAnswer(answer_line);
  std::string detail;
  if (!answer_envelope.ok()) detail = AnswerPromptDetail(answer_line);
  base::Wipe(answer_line);
  if (!answer_envelope.ok()) {
    if (detail.empty()) return answer_envelope.error();
    return base::WithDetail(answer_envelope.error(), detail);
  }
  auto answer = codec->Open(*answer_envelope);
  if (!answer.ok() || answer->Type != signaling::SignalAnswer) return ErrAnswerInvalid;
  KESTRY_RETURN_IF_ERROR(res.peer->HandleSignal(*session, *answer));

  // Direct, then the payload channel.
  auto [state, direct_err] = res.peer->WaitDirect(*session, 0);
  if (direct_err) return direct_err;
  KESTRY_RETURN_IF_ERROR(WriteOrFail(output, "Connected: Direct (" + state.LocalCandidateType +
                                                 "/" + state.RemoteCandidateType +
                                                 "). Type a message, or /stop to end.\n"));
  if (options.V2) {
    KESTRY_ASSIGN_OR_RETURN(
        res.channel,
        payload::OpenPeerSessionV2(*session, res.peer, res.secret.view(), kRoleInitiator));
    return RunV2Messages(session, reader.Lines(), res.peer, res.channel.get(), output,
                         kRoleInitiator, options.LogCatalog, observer);
  }
  KESTRY_ASSIGN_OR_RETURN(res.channel,
                          payload::Open(*session, res.peer, res.secret.view(), kRoleInitiator));
  return RunMessages(session, reader.Lines(), res.channel.get(), output);
}

// The joiner's sink state: one answer, sealed, written and reported.
struct AnswerSink {
  base::Mutex mu;
  bool answered GUARDED_BY(mu) = false;
};

base::Error RunJoiner(const base::ContextPtr& ctx, const Options& options, LineReader& reader,
                      cli::io::Writer* output, const Observer& observer, Resources& res) {
  // The pasted link, waited for without a deadline.
  KESTRY_RETURN_IF_ERROR(output->WriteString(
      "Paste the intended peer's v2 invitation (kept out of command arguments):\n"));
  KESTRY_ASSIGN_OR_RETURN(std::string link, NextTokenLine(*ctx, reader.Lines(), output, ""));
  auto decoded = DecodeV2Invitation(link, WallClock::now());
  std::string detail;
  if (!decoded.ok()) detail = InvitationPromptDetail(link);
  base::Wipe(link);
  if (!decoded.ok()) {
    if (detail.empty()) return decoded.error();
    return base::WithDetail(decoded.error(), detail);
  }
  res.secret = std::move(decoded->Secret);
  const Invitation record = std::move(decoded->Record);

  // The offer must open with this secret.
  KESTRY_ASSIGN_OR_RETURN(std::shared_ptr<signaling::Codec> codec,
                          signaling::NewCodec(res.secret.view(), kRoleJoiner));
  auto offer = codec->Open(record.Offer);
  if (!offer.ok() || offer->Type != signaling::SignalOffer) return ErrOfferInvalid;

  // Preview and consent.
  KESTRY_RETURN_IF_ERROR(WriteJoinerPreview(*output, record.ExpiresAtUnixMS));
  Emit(observer, Event{"approval", JoinerApprovalSummary(record.ExpiresAtUnixMS), ""});
  KESTRY_ASSIGN_OR_RETURN(std::string consent, NextLine(*ctx, reader.Lines()));
  if (!IsConsentYes(consent)) return ErrConsentDenied;

  // The lifetime, capped by the invitation's expiry.
  const WallClock::time_point now = WallClock::now();
  WallClock::time_point end = now + std::chrono::milliseconds(record.DurationMS);
  const WallClock::time_point expiry{std::chrono::milliseconds(record.ExpiresAtUnixMS)};
  if (expiry < end) end = expiry;
  auto [session, cancel] = base::WithDeadline(
      ctx, base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(end - now));
  res.cancel_session = cancel;

  // The peer answers the offer; the sink writes the answer token.
  auto state = std::make_shared<AnswerSink>();
  webrtcpeer::SendSignal sink = [state, sealer = codec, output, observer](
                                    const base::Context&,
                                    const signaling::Signal& signal) -> base::Error {
    signaling::Envelope envelope;
    {
      base::MutexLock lock(state->mu);
      if (signal.Type != signaling::SignalAnswer || state->answered) {
        return ErrSignalSequenceInvalid;
      }
      KESTRY_ASSIGN_OR_RETURN(envelope, sealer->Seal(signal));
      state->answered = true;
    }
    std::string token = EncodeAnswer(envelope);
    Emit(observer, Event{"answer", token, ""});
    std::string text = "\n" + token + "\n";
    base::Error err = output->WriteString(text);
    base::Wipe(text);
    base::Wipe(token);
    return err;
  };
  KESTRY_ASSIGN_OR_RETURN(res.peer,
                          webrtcpeer::New(kRoleJoiner, std::move(sink), PeerOptions(true)));
  KESTRY_RETURN_IF_ERROR(res.peer->HandleSignal(*session, *offer));

  // Direct, the payload channel with the v2 keying, the console.
  auto [direct, direct_err] = res.peer->WaitDirect(*session, 0);
  if (direct_err) return direct_err;
  KESTRY_ASSIGN_OR_RETURN(
      res.channel, payload::OpenPeerSessionV2(*session, res.peer, res.secret.view(), kRoleJoiner));
  return RunV2Messages(session, reader.Lines(), res.peer, res.channel.get(), output, kRoleJoiner,
                       options.LogCatalog, observer);
}

// The joiner's words: ParseOptions must accept them with "--v2", and only
// "--v2" and "--diagnostic-log <path>" may appear.
base::Result<Options> ParseJoinOptions(const std::vector<std::string>& words,
                                       std::string_view connect_url) {
  auto options = ParseOptions(words, connect_url);
  if (!options.ok() || !options->V2) return ErrArgumentsInvalid;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--v2") continue;
    if (words[i] == "--diagnostic-log" && i + 1 < words.size()) {
      ++i;
      continue;
    }
    return ErrArgumentsInvalid;
  }
  return options;
}

}  // namespace

base::Error RunWithEvents(const base::ContextPtr& ctx, const std::vector<std::string>& args,
                          cli::io::Reader* input, cli::io::Writer* output,
                          std::string_view connect_url, const Observer& observer) {
  const bool join = !args.empty() && args[0] == "join";
  base::Result<Options> options = base::Error();
  if (join) {
    options = ParseJoinOptions(std::vector<std::string>(args.begin() + 1, args.end()), connect_url);
  } else {
    options = ParseOptions(args, connect_url);
  }
  if (!options.ok()) return options.error();
  if (ctx == nullptr || input == nullptr || output == nullptr) return ErrContextInvalid;

  if (!join) {
    // The preview goes out before the reader starts.
    KESTRY_RETURN_IF_ERROR(WriteInitiatorPreview(*output, *options));
  }
  Resources res;
  LineReader reader(ctx, input);
  base::Error err = join ? RunJoiner(ctx, *options, reader, output, observer, res)
                         : RunInitiator(ctx, *options, reader, output, observer, res);
  base::Error close_err = res.Release();
  reader.Stop();
  // The joiner keeps the peer's close error beside its result; the
  // initiator's chat already said how it ended.
  if (join) return base::Join(err, close_err);
  return err;
}

base::Error Run(const base::ContextPtr& ctx, const std::vector<std::string>& args,
                cli::io::Reader* input, cli::io::Writer* output, std::string_view connect_url) {
  return RunWithEvents(ctx, args, input, output, connect_url, Observer());
}

}  // namespace kestry::share

// A scriptable line-chat peer for the share end-to-end tests, built on the
// same signaling, WebRTC and payload libraries as the command itself.
//
//   share_v1_peer joiner
//       Reads one invitation link ("#x6.v1." or "#x6.v2.") from stdin, answers
//       its offer and prints "answer <token>"; once the payload channel is
//       open it prints "open".
//   share_v1_peer initiator <connect-url>
//       Plays the initiating side of a line-chat share: prints "link <url>",
//       reads the answer token from stdin, prints "connected <local>/<remote>"
//       and "open". Lets the browser page be checked without the command.
//
// Then, on both sides, one command per stdin line, each answered "ok" or
// "error <code>" once it is done:
//   send <text>          sends the bytes of <text> as one plaintext
//   sendhex <hex>        sends the decoded bytes as one plaintext
//   fill <count> <size>  sends <count> plaintexts of <size> bytes of 'x'
//   close                closes the channel and the peer and exits
// Every plaintext received is printed as "recv <hex>"; "closed" follows when
// the channel ends. End of stdin acts as "close". Media stays on 127.0.0.1.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/payload/payload.h"
#include "internal/signaling/signaling.h"
#include "internal/webrtcpeer/webrtcpeer.h"

namespace {

using namespace std::chrono_literals;
using namespace kestry;

constexpr std::string_view kAnswerPrefix = "kestry-answer-v1.";

std::mutex g_out_mu;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out_mu);
  fwrite(line.data(), 1, line.size(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

int Fail(const std::string& what, const base::Error& err = base::Error()) {
  fprintf(stderr, "share_v1_peer: %s %s\n", what.c_str(), err.text().c_str());
  return 1;
}

bool ReadLine(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// The secret and offer envelope of an invitation link.
struct Invitation {
  base::SecretBytes secret;
  signaling::Envelope offer;
};

base::Result<Invitation> ParseLink(const std::string& link) {
  const base::Error bad = base::Error::New("PEER_LINK_INVALID");
  size_t hash = link.find('#');
  if (hash == std::string::npos) return bad;
  std::string fragment = link.substr(hash + 1);
  if (fragment.rfind("x6.v1.", 0) != 0 && fragment.rfind("x6.v2.", 0) != 0) return bad;
  fragment = fragment.substr(6);
  size_t dot = fragment.find('.');
  if (dot == std::string::npos) return bad;
  Invitation inv;
  KESTRY_ASSIGN_OR_RETURN(inv.secret, signaling::ParseInvitationSecret(fragment.substr(0, dot)));
  KESTRY_ASSIGN_OR_RETURN(base::Bytes json, base::Base64UrlDecode(fragment.substr(dot + 1)));
  KESTRY_ASSIGN_OR_RETURN(base::json::Value record,
                          base::json::ReadStrict(std::string_view(
                              reinterpret_cast<const char*>(json.data()), json.size())));
  const base::json::Value* offer = record.Find("offer");
  if (offer == nullptr) return bad;
  KESTRY_ASSIGN_OR_RETURN(inv.offer, signaling::UnmarshalEnvelope(base::json::Write(*offer)));
  return inv;
}

webrtcpeer::Options PeerOptions() {
  webrtcpeer::Options options;
  options.ICEServers = std::vector<std::string>{};
  options.DisableTrickleICE = true;
  return options;
}

// The sink of a peer that sends exactly one signal of `type`.
webrtcpeer::SendSignal OneSignal(signaling::Codec* codec, std::string type,
                                 std::optional<signaling::Envelope>* out) {
  return [codec, type, out](const base::Context&, const signaling::Signal& s) -> base::Error {
    if (s.Type != type || out->has_value()) return base::Error::New("PEER_SIGNAL_UNEXPECTED");
    KESTRY_ASSIGN_OR_RETURN(signaling::Envelope e, codec->Seal(s));
    *out = std::move(e);
    return base::Error();
  };
}

std::string ViewText(base::ByteView v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

// Runs the command loop over an open channel; returns the exit status.
int Converse(const base::ContextPtr& ctx, payload::Channel& channel) {
  std::thread receiver([&] {
    for (;;) {
      auto m = channel.Incoming().Pop(*ctx);
      if (!m.ok()) break;
      Say("recv " + base::HexEncode(m->view()));
    }
    Say("closed");
  });
  std::string line;
  while (ReadLine(line)) {
    if (line == "close") break;
    base::Error err;
    if (line.rfind("send ", 0) == 0) {
      std::string text = line.substr(5);
      err = channel.Send(
          *ctx, base::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    } else if (line.rfind("sendhex ", 0) == 0) {
      auto bytes = base::HexDecode(line.substr(8));
      err = bytes.ok() ? channel.Send(*ctx, *bytes) : bytes.error();
    } else if (line.rfind("fill ", 0) == 0) {
      size_t count = 0, size = 0;
      if (sscanf(line.c_str() + 5, "%zu %zu", &count, &size) != 2) {
        err = base::Error::New("PEER_COMMAND_INVALID");
      }
      base::Bytes junk(size, 'x');
      for (size_t i = 0; i < count && !err; ++i) err = channel.Send(*ctx, junk);
    } else {
      err = base::Error::New("PEER_COMMAND_INVALID");
    }
    Say(err ? "error " + err.text() : "ok");
  }
  channel.Close().IgnoreError();
  receiver.join();
  return 0;
}

int RunJoiner(const base::ContextPtr& ctx) {
  std::string link;
  if (!ReadLine(link)) return Fail("no link");
  auto inv = ParseLink(link);
  if (!inv.ok()) return Fail("link", inv.error());
  auto codec = signaling::NewCodec(inv->secret.view(), "joiner");
  if (!codec.ok()) return Fail("codec", codec.error());
  auto offer = (*codec)->Open(inv->offer);
  if (!offer.ok()) return Fail("offer", offer.error());
  std::optional<signaling::Envelope> answer;
  auto peer = webrtcpeer::New("joiner", OneSignal(codec->get(), "answer", &answer), PeerOptions());
  if (!peer.ok()) return Fail("peer", peer.error());
  if (auto err = (*peer)->HandleSignal(*ctx, *offer)) return Fail("handle offer", err);
  if (!answer) return Fail("no answer");
  std::string json = signaling::MarshalEnvelope(*answer);
  Say("answer " + std::string(kAnswerPrefix) +
      base::Base64UrlEncode(
          base::ByteView(reinterpret_cast<const uint8_t*>(json.data()), json.size())));
  auto [state, err] = (*peer)->WaitDirect(*ctx, 0);
  if (err) return Fail("direct", err);
  auto channel = payload::Open(*ctx, *peer, inv->secret.view(), "joiner");
  if (!channel.ok()) return Fail("payload", channel.error());
  Say("open");
  int status = Converse(ctx, **channel);
  (*peer)->Close().IgnoreError();
  return status;
}

int RunInitiator(const base::ContextPtr& ctx, const std::string& connect_url) {
  base::SecretBytes secret(32);
  if (auto err = base::crypto::RandomFill(secret.mutable_view())) return Fail("entropy", err);
  auto codec = signaling::NewCodec(secret.view(), "initiator");
  if (!codec.ok()) return Fail("codec", codec.error());
  std::optional<signaling::Envelope> offer;
  auto peer = webrtcpeer::New("initiator", OneSignal(codec->get(), "offer", &offer), PeerOptions());
  if (!peer.ok()) return Fail("peer", peer.error());
  if (auto err = (*peer)->Start(*ctx)) return Fail("start", err);
  if (!offer) return Fail("no offer");
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  std::string json =
      "{\"schema\":\"kestry.share-invitation/v1\",\"profile\":\"message.v1\","
      "\"resource\":\"empty.v1\",\"expiresAtUnixMs\":" +
      std::to_string(now_ms + 600000) +
      ",\"durationMs\":600000,\"maxStreams\":1,\"maxBytes\":16777216,"
      "\"maxFrameBytes\":16384,\"offer\":" +
      signaling::MarshalEnvelope(*offer) + "}";
  auto secret_text = signaling::EncodeInvitationSecret(secret.view());
  if (!secret_text.ok()) return Fail("secret", secret_text.error());
  Say("link " + connect_url + "#x6.v1." + *secret_text + "." +
      base::Base64UrlEncode(
          base::ByteView(reinterpret_cast<const uint8_t*>(json.data()), json.size())));
  std::string token;
  if (!ReadLine(token) || token.rfind(kAnswerPrefix, 0) != 0) return Fail("no answer token");
  auto answer_json = base::Base64UrlDecode(token.substr(kAnswerPrefix.size()));
  if (!answer_json.ok()) return Fail("answer token", answer_json.error());
  auto envelope = signaling::UnmarshalEnvelope(ViewText(*answer_json));
  if (!envelope.ok()) return Fail("answer envelope", envelope.error());
  auto answer = (*codec)->Open(*envelope);
  if (!answer.ok()) return Fail("open answer", answer.error());
  if (auto err = (*peer)->HandleSignal(*ctx, *answer)) return Fail("handle answer", err);
  auto [state, err] = (*peer)->WaitDirect(*ctx, 0);
  if (err) return Fail("direct", err);
  Say("connected " + state.LocalCandidateType + "/" + state.RemoteCandidateType);
  auto channel = payload::Open(*ctx, *peer, secret.view(), "initiator");
  if (!channel.ok()) return Fail("payload", channel.error());
  Say("open");
  int status = Converse(ctx, **channel);
  (*peer)->Close().IgnoreError();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("KESTRY_ICE_SERVERS", "", 1);
  setenv("KESTRY_ICE_ADDRESSES", "127.0.0.1", 1);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 120s);
  int status;
  if (argc == 2 && std::string(argv[1]) == "joiner") {
    status = RunJoiner(ctx);
  } else if (argc == 3 && std::string(argv[1]) == "initiator") {
    status = RunInitiator(ctx, argv[2]);
  } else {
    status = Fail("usage: joiner | initiator <connect-url>");
  }
  cancel();
  return status;
}

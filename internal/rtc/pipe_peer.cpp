// A test driver: one side of a data-channel connection between two
// processes. Descriptions go over stdin/stdout (the test wires two of these
// together with pipes) as "<length>\n<bytes>"; media goes over 127.0.0.1.
//
//   rtc_pipe_peer offer|answer
//
// The offerer opens a reliable channel, sends kCount 16384-byte messages
// with a pattern, and expects each one echoed; then it closes the channel
// and waits to see the close. The answerer echoes everything and exits once
// the channel is closed. Exit status 0 means every check passed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/rtc/rtc.h"
#include "internal/testsupport/blob_pipe.h"

namespace {

using namespace std::chrono_literals;
using namespace kestry;
using testsupport::ReadBlob;
using testsupport::WriteBlob;

constexpr int kCount = 200;
constexpr size_t kSize = 16384;

base::Bytes Pattern(size_t n, int seed) {
  base::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 31);
  return b;
}

int Fail(const char* what) {
  std::fprintf(stderr, "rtc_pipe_peer: %s\n", what);
  return 1;
}

int Run(bool offerer) {
  rtc::ApiSettings settings;
  settings.ice_addresses = {"127.0.0.1"};
  auto api = std::make_shared<rtc::Api>(settings);
  auto created = api->NewPeerConnection({});
  if (!created.ok()) return Fail("create");
  auto& pc = *created;
  base::Queue<std::shared_ptr<rtc::DataChannel>> incoming(4);
  pc->OnDataChannel(
      [&](std::shared_ptr<rtc::DataChannel> ch) { incoming.TryPush(ch).IgnoreError(); });
  base::Queue<base::Bytes> messages(kCount + 8);
  base::Event opened, closed;
  auto wire = [&](const std::shared_ptr<rtc::DataChannel>& ch, bool echo) {
    ch->OnMessage([&, ch, echo](base::ByteView d, bool binary) {
      if (echo) {
        ch->Send(d, binary).IgnoreError();
      } else {
        messages.TryPush(base::Bytes(d.begin(), d.end())).IgnoreError();
      }
    });
    ch->OnClose([&] { closed.Set(); });
    ch->OnOpen([&] { opened.Set(); });
  };
  auto wait = [](auto ready) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
    auto r = ready(*ctx);
    cancel();
    return r;
  };
  std::shared_ptr<rtc::DataChannel> ch;
  if (offerer) {
    auto c = pc->CreateDataChannel("pipe");
    if (!c.ok()) return Fail("channel");
    ch = *c;
    wire(ch, false);
    auto offer = pc->CreateOffer();
    auto gathered = pc->GatheringComplete();
    if (!offer.ok() || pc->SetLocalDescription(*offer)) return Fail("local offer");
    if (!gathered->WaitFor(20s) || !WriteBlob(pc->LocalDescription()->sdp)) return Fail("offer");
    std::string answer;
    if (!ReadBlob(answer)) return Fail("read answer");
    if (pc->SetRemoteDescription({rtc::SdpType::kAnswer, answer})) return Fail("remote answer");
  } else {
    std::string offer;
    if (!ReadBlob(offer)) return Fail("read offer");
    if (pc->SetRemoteDescription({rtc::SdpType::kOffer, offer})) return Fail("remote offer");
    auto answer = pc->CreateAnswer();
    auto gathered = pc->GatheringComplete();
    if (!answer.ok() || pc->SetLocalDescription(*answer)) return Fail("local answer");
    if (!gathered->WaitFor(20s) || !WriteBlob(pc->LocalDescription()->sdp)) return Fail("answer");
    auto c = wait([&](const base::Context& ctx) { return incoming.Pop(ctx); });
    if (!c.ok()) return Fail("no channel");
    ch = *c;
    if (ch->label() != "pipe") return Fail("label");
    wire(ch, true);
  }
  if (!opened.WaitFor(20s)) return Fail("open");
  if (offerer) {
    for (int i = 0; i < kCount; ++i) {
      if (ch->Send(Pattern(kSize, i))) return Fail("send");
    }
    for (int i = 0; i < kCount; ++i) {
      auto m = wait([&](const base::Context& ctx) { return messages.Pop(ctx); });
      if (!m.ok()) return Fail("echo missing");
      if (*m != Pattern(kSize, i)) return Fail("echo differs");
    }
    ch->Close();
  }
  if (!closed.WaitFor(20s)) return Fail("close");
  return pc->Close() ? Fail("close connection") : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: rtc_pipe_peer offer|answer");
  std::string role = argv[1];
  if (role != "offer" && role != "answer") return Fail("usage: rtc_pipe_peer offer|answer");
  return Run(role == "offer");
}

/*
 * Drives both ends of Control over an in-memory stream pair, then times IdleConn with a manual
 * clock. In the stream tests Serve runs on its own thread while the test body plays the peer,
 * writing raw lines and reading the answers. Reading an answer also orders the checks after it
 * behind the serving thread's work. Serve returns when its stream ends, so a line or a Close that
 * ends the stream has to come before the join.
 */
#include "internal/networksession/control.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "internal/streammux/memory_pipe.h"

namespace kestry::networksession {
namespace {

using networkconfig::Request;
using std::chrono::seconds;
using streammux::Stream;

// A client and a server session over one pipe; streams opened by the client
// are accepted by the server.
struct MuxPair {
  MuxPair() {
    auto [a, b] = streammux::NewMemoryPipe();
    client = streammux::Session::Client(std::move(a));
    server = streammux::Session::Server(std::move(b));
  }
  // (client end, server end) of a new stream.
  std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> NewStream() {
    // Open returns without a waiting Accept, so one thread can make both ends. Accept then yields
    // the stream just opened, as long as no other thread opens one on this pair.
    auto c = client->Open();
    EXPECT_TRUE(c.ok());
    auto s = server->Accept();
    EXPECT_TRUE(s.ok());
    return {*c, *s};
  }
  std::unique_ptr<streammux::Session> client;
  std::unique_ptr<streammux::Session> server;
};

// Reads one "\n"-terminated line; "" at the end of the stream.
std::string ReadLine(Stream& s) {
  std::string line;
  uint8_t c;
  // Taking one byte at a time leaves whatever follows the newline unread for the next call. If the
  // stream ends in mid-line, the part already read is returned without a newline.
  while (!s.Read(base::MutableByteView(&c, 1)).err) {
    line.push_back(char(c));
    if (c == '\n') return line;
  }
  return line;
}

void WriteText(Stream& s, const std::string& text) {
  ASSERT_FALSE(s.Write(base::AsBytes(text)).err);
}

const std::vector<std::string> kTargets = {"127.0.0.1:22", "127.0.0.1:80"};

TEST(Control, ProviderPublishesSnapshotsAndAppliesRemoteRequests) {
  Monitor monitor;
  Control provider(true, kTargets, &monitor);
  MuxPair mux;
  auto [joinerEnd, providerEnd] = mux.NewStream();
  std::thread serving([&, s = providerEnd] { provider.Serve(s); });

  // Waiting for the first snapshot proves this stream is in use before the second one is offered.
  // Otherwise the second could be attached first, and the Serve call on the test's own thread
  // would block.
  auto first = networkconfig::DecodeSnapshot(ReadLine(*joinerEnd));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Version, 1u);
  EXPECT_EQ(first->Result, "");

  // A second control stream is refused; the first keeps working.
  auto [secondJoiner, secondProvider] = mux.NewStream();
  provider.Serve(secondProvider);
  EXPECT_EQ(ReadLine(*secondJoiner), "");

  // "local-pause" reaches the authority, which does not know it.
  Request pause;
  pause.ID = "p1";
  pause.Kind = "local-pause";
  pause.Version = 1;
  pause.GrantVersion = 1;
  WriteText(*joinerEnd, networkconfig::Line(pause));
  auto answer = networkconfig::DecodeSnapshot(ReadLine(*joinerEnd));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->Result, "NETWORK_CONFIG_OPERATION_INVALID");
  EXPECT_EQ(answer->ResultID, "p1");
  EXPECT_EQ(monitor.Snapshot().Events.back().Kind, "config-rejected");

  // Unknown members are ignored; the provider's own commands go out too.
  WriteText(*joinerEnd,
            "{\"id\":\"q\",\"kind\":\"permission\",\"version\":1,\"grantVersion\":1,\"x\":[]}\r\n");
  answer = networkconfig::DecodeSnapshot(ReadLine(*joinerEnd));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->Result, "applied");
  // The permission request is applied by being queued: it waits in Pending until the decision
  // below names its id in requestId.
  ASSERT_EQ(answer->Pending->size(), 1u);
  EXPECT_EQ(monitor.Snapshot().Events.back().Kind, "config-permission");
  ASSERT_FALSE(provider.Command(
      "{\"id\":\"d\",\"kind\":\"decision\",\"version\":1,\"grantVersion\":1,\"requestId\":\"q\","
      "\"approve\":true}"));
  answer = networkconfig::DecodeSnapshot(ReadLine(*joinerEnd));
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->Grant.Enabled);
  EXPECT_EQ(answer->ResultID, "d");

  // A negative version does not decode: the stream ends.
  WriteText(*joinerEnd, "{\"id\":\"n\",\"kind\":\"edit\",\"version\":-1}\n");
  EXPECT_EQ(ReadLine(*joinerEnd), "");
  serving.join();
  // With the stream gone, the provider's own commands are still parsed and applied: broken JSON
  // gives one code, a well-formed request of an unknown kind the other.
  EXPECT_EQ(provider.Command("not json").text(), "NETWORK_CONFIG_INVALID");
  EXPECT_EQ(
      provider.Command("{\"id\":\"z\",\"kind\":\"nope\",\"version\":2,\"grantVersion\":2}").text(),
      "NETWORK_CONFIG_OPERATION_INVALID");
}

TEST(Control, JoinerCommands) {
  Monitor monitor;
  Control joiner(false, {}, &monitor);
  EXPECT_FALSE(joiner.Snapshot().Supported);
  const std::string edit = "{\"id\":\"e\",\"kind\":\"edit\",\"index\":0}";
  // No stream is attached, so a request meant for the provider has nowhere to go. The forbidden
  // kind and the broken JSON below still get their own codes.
  EXPECT_EQ(joiner.Command(edit).text(), "NETWORK_CONFIG_UNSUPPORTED");
  EXPECT_EQ(joiner.Command("{\"kind\":\"grant\"}").text(), "NETWORK_CONFIG_FORBIDDEN");
  EXPECT_EQ(joiner.Command("{").text(), "NETWORK_CONFIG_INVALID");
  // A local pause needs no stream. Index 127 is the last of the 128 entries in local_paused_, and
  // the loop below tries the values just outside either end.
  EXPECT_FALSE(joiner.Command(
      "{\"id\":\"l\",\"kind\":\"local-pause\",\"index\":127,\"service\":{\"paused\":true}}"));
  for (int bad : {128, -1}) {
    EXPECT_EQ(joiner
                  .Command("{\"kind\":\"local-pause\",\"index\":" + std::to_string(bad) +
                           ",\"service\":{\"paused\":true}}")
                  .text(),
              "NETWORK_TARGET_INVALID");
  }
  EXPECT_EQ(*joiner.Snapshot().LocalPaused, std::vector<int64_t>{127});
  EXPECT_FALSE(joiner.LocalAllowed(127));
  EXPECT_TRUE(joiner.LocalAllowed(0));
  EXPECT_EQ(monitor.Snapshot().Events.back().Kind, "local-pause");

  MuxPair mux;
  auto [joinerEnd, providerEnd] = mux.NewStream();
  std::promise<void> attached;
  std::thread serving([&, s = joinerEnd] { joiner.Serve(s, [&] { attached.set_value(); }); });
  // Without this wait the command could run before Serve has set the stream and fail with
  // NETWORK_CONFIG_UNSUPPORTED as above.
  attached.get_future().wait();
  // Before any snapshot arrived, the request still goes to the provider.
  ASSERT_FALSE(joiner.Command(edit));
  auto sent = networkconfig::DecodeRequest(ReadLine(*providerEnd));
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->ID, "e");
  EXPECT_EQ(sent->Kind, "edit");

  networkconfig::Authority authority(kTargets);
  WriteText(*providerEnd, networkconfig::Line(authority.Snapshot()));
  ASSERT_FALSE(providerEnd->Close());  // the stream ends after this snapshot
  serving.join();
  networkconfig::Snapshot view = joiner.Snapshot();
  EXPECT_FALSE(view.Supported);  // the stream is gone
  ASSERT_TRUE(view.Services.has_value());
  EXPECT_EQ(view.Services->size(), 2u);
  EXPECT_EQ(view.Version, 1u);
  EXPECT_EQ(joiner.Command(edit).text(), "NETWORK_CONFIG_UNSUPPORTED");
}

TEST(Control, JoinerEndsTheStreamOnABadSnapshot) {
  networkconfig::Authority authority(kTargets);
  networkconfig::Snapshot good = authority.Snapshot();
  auto variant = [&](auto change) {
    networkconfig::Snapshot s = good;
    change(s);
    return networkconfig::Line(s);
  };
  std::vector<std::string> many(129, "10.0.0.1:1");
  std::vector<std::pair<std::string, std::string>> cases = {
      {"version digit", variant([](auto& s) { s.Protocol = "kestry.network.config.v2"; })},
      {"letter case", variant([](auto& s) { s.Protocol = "Kestry.network.config.v1"; })},
      {"unsupported", variant([](auto& s) { s.Supported = false; })},
      {"129 services", variant([&](auto& s) {
         // Replaces the two real services with a new list of 129, one above the 128 entries that
         // local_paused_ can hold.
         s.Services.emplace();
         for (int i = 0; i < 129; ++i) s.Services->push_back({"10.0.0.1:1", "", false, 32, 0});
       })},
      {"empty line", "\n"},
      {"65536 bytes", std::string(65536, ' ')},
  };
  // The last case has no newline: 65536 bytes is one more than MaxControlLine, so the line is
  // given up without waiting for its end.
  for (const auto& [name, line] : cases) {
    SCOPED_TRACE(name);
    Control joiner(false, {}, nullptr);
    MuxPair mux;
    auto [joinerEnd, providerEnd] = mux.NewStream();
    std::thread serving([&, s = joinerEnd] { joiner.Serve(s); });
    WriteText(*providerEnd, networkconfig::Line(good));
    WriteText(*providerEnd, line);
    serving.join();  // ended by the line, not by the provider
    networkconfig::Snapshot view = joiner.Snapshot();
    EXPECT_FALSE(view.Supported);
    EXPECT_EQ(view.Version, 1u);  // the good snapshot before it was kept
  }
}

TEST(Control, AdmissionCountsPausesAndLimits) {
  Control provider(true, kTargets, nullptr);
  // Limits service 0 to two connections. The edit is made against version 1 and raises it, which
  // is why the next edit carries version 2.
  ASSERT_FALSE(provider.Command(
      "{\"id\":\"a\",\"kind\":\"edit\",\"version\":1,\"grantVersion\":1,\"index\":0,"
      "\"service\":{\"target\":\"127.0.0.1:22\",\"maxConnections\":2,\"idleSeconds\":60}}"));
  Admission one = provider.Admit(0);
  Admission two = provider.Admit(0);
  ASSERT_TRUE(one.admitted && two.admitted);
  EXPECT_EQ(one.idle, seconds(60));
  EXPECT_FALSE(provider.Admit(0).admitted);
  // The count goes from 2 to 1, stays at 1, and returns to 2 with the third admission. Had the
  // second release counted, it would go 2, 1, 0, 1 and the Admit after that would succeed.
  one.release();
  one.release();  // exactly once, however often it is called
  Admission three = provider.Admit(0);
  EXPECT_TRUE(three.admitted);
  EXPECT_FALSE(provider.Admit(0).admitted);

  ASSERT_FALSE(provider.Command(
      "{\"id\":\"b\",\"kind\":\"edit\",\"version\":2,\"grantVersion\":1,\"index\":1,"
      "\"service\":{\"target\":\"127.0.0.1:80\",\"paused\":true,\"maxConnections\":32}}"));
  EXPECT_FALSE(provider.Admit(1).admitted);
  // There are two services, so index 5 names none of them; it is admitted, with no idle limit.
  Admission beyond = provider.Admit(5);
  EXPECT_TRUE(beyond.admitted);
  EXPECT_EQ(beyond.idle, seconds(0));
  EXPECT_TRUE(Admit(nullptr, 0).admitted);
  EXPECT_TRUE(LocalAllowed(nullptr, 0));
}

TEST(IdleConn, SilenceEitherWayEndsThePendingRead) {
  streammux::ManualClock clock;
  auto l = networkbinding::TcpListener::ListenLoopback(0, &clock);
  ASSERT_TRUE(l.ok());
  auto client = networkbinding::DialTCP(*base::Background(), (*l)->Address(), seconds(3), &clock);
  ASSERT_TRUE(client.ok());
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.ok());
  IdleConn idle(*server, seconds(60));

  // A byte written every 30 s in one direction keeps both alive.
  auto reading = std::async(std::launch::async, [&] {
    std::string got;
    uint8_t buf[16];
    for (;;) {
      auto r = idle.Read(buf);
      got.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) return std::make_pair(got, r.err);
    }
  });
  // Writes at 30, 60 and 90 s move the combined deadline to 90, 120 and 150 s, though the pending
  // read itself receives nothing.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.WaitForTimer(seconds(60)));  // armed by the pending read
    clock.Advance(seconds(30));
    ASSERT_FALSE(idle.Write(base::AsBytes("x")).err);  // moves the deadline
  }
  ASSERT_TRUE(clock.WaitForTimer(seconds(60)));
  clock.Advance(seconds(59));
  // At 149 s, one second before the deadline, the read must still be pending; a zero wait looks
  // without spending real time. The next second reaches 150 s and ends it.
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.Advance(seconds(1));
  auto [got, err] = reading.get();
  EXPECT_EQ(err.text(), "i/o timeout");
}

}  // namespace
}  // namespace kestry::networksession

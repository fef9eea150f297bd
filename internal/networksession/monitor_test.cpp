/*
 * Drives the traffic monitor from one thread and checks what it publishes. Bytes reach it either
 * by direct calls or through a metered writer, which passes them to an in-memory sink and reports
 * them to the monitor for counting and preview. The tests then read a snapshot, a deep copy, so
 * its maps can be indexed freely without touching the monitor. Tests that check rates replace the
 * clock and move it by hand; preview tests switch the target on before the first write.
 */
#include "internal/networksession/monitor.h"

#include <gtest/gtest.h>

#include <string>

namespace kestry::networksession {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class FakeTime {
 public:
  // The returned functions hold a pointer to this object, so it must outlive the monitor and stay
  // where it is; the tests declare it first for that reason.
  MonitorClock Clock() {
    return MonitorClock{[this] { return wall_; }, [this] { return steady_; }};
  }
  void Advance(std::chrono::nanoseconds d) {
    // The system clock's tick may be coarser than a nanosecond, which makes the explicit cast
    // necessary. Both clocks move together, so event times and rates agree.
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += d;
  }

 private:
  std::chrono::system_clock::time_point wall_ =
      std::chrono::system_clock::time_point(seconds(1700000000));
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::now();
};

struct Sink {
  std::string data;
  // Takes each chunk whole and without error, so short writes are not exercised here. The function
  // refers to this object, which has to outlive the writer.
  MeteredWriter::WriteFunc Func() {
    return [this](base::ByteView b) {
      data.append(base::AsText(b));
      return streammux::IoResult{b.size(), {}};
    };
  }
};

TEST(Monitor, RatesAreAveragedSinceTheLastSample) {
  FakeTime t;
  Monitor m(t.Clock());
  m.Start();
  m.Bytes("a", true, 1000);
  // Half a second after the start is too soon for a rate; at one second the 1000 bytes give 1000
  // per second.
  t.Advance(milliseconds(500));
  Telemetry early = m.Snapshot();
  EXPECT_FALSE(early.RatesReady);
  EXPECT_EQ(early.Ports["a"].SendRate, 0);
  t.Advance(milliseconds(500));
  Telemetry s = m.Snapshot();
  EXPECT_TRUE(s.RatesReady);
  EXPECT_DOUBLE_EQ(s.Ports["a"].SendRate, 1000);
  t.Advance(milliseconds(500));
  EXPECT_DOUBLE_EQ(m.Snapshot().Ports["a"].SendRate, 1000);  // same rates again
  m.Bytes("a", false, 3000);
  // The last real sample was at 1.0 s, since the snapshot at 1.5 s only repeated it. This step
  // reaches 2.5 s, so the divisor is 1.5 s.
  t.Advance(milliseconds(1000));
  Telemetry later = m.Snapshot();
  EXPECT_DOUBLE_EQ(later.Ports["a"].SendRate, 0);
  EXPECT_DOUBLE_EQ(later.Ports["a"].ReceiveRate, 2000);  // 3000 over 1.5 s
}

TEST(Monitor, SnapshotBeforeStartOnlySetsTheBaseline) {
  FakeTime t;
  Monitor m(t.Clock());
  m.Bytes("a", true, 10);
  // With no start time to measure from, this snapshot records 10 bytes as the baseline. Two
  // seconds later the total is 20, and the 10 new bytes give 5 per second.
  EXPECT_FALSE(m.Snapshot().RatesReady);
  t.Advance(seconds(2));
  m.Bytes("a", true, 10);
  Telemetry s = m.Snapshot();
  EXPECT_TRUE(s.RatesReady);
  EXPECT_DOUBLE_EQ(s.Ports["a"].SendRate, 5);
}

TEST(Monitor, EventRingAndEmptyTarget) {
  FakeTime t;
  Monitor m(t.Clock());
  // One more than the ring holds: sequence 1 is pushed out and counted as dropped, leaving 2 at
  // the front.
  for (int i = 0; i < 2001; ++i) m.Event("x", "ready");
  Telemetry s = m.Snapshot();
  EXPECT_EQ(s.Events.size(), 2000u);
  EXPECT_EQ(s.Dropped, 1u);
  EXPECT_EQ(s.Events.front().Sequence, 2u);
  m.Event("", "local-pause");
  s = m.Snapshot();
  // Checked by count first, because indexing the map would create the entry and hide its absence.
  ASSERT_EQ(s.Ports.count(""), 1u);
  EXPECT_EQ(s.Ports[""], PortStats{});
  m.Connection("y", +1);
  m.Connection("y", -1);
  s = m.Snapshot();
  EXPECT_EQ(s.Events[s.Events.size() - 2].Kind, "stream-opened");
  EXPECT_EQ(s.Events.back().Kind, "stream-closed");
  EXPECT_EQ(s.Ports["y"].Connections, 0);
}

TEST(Monitor, PrefaceHeldThenMarkedSsh) {
  Monitor m;
  m.SetContentPreview("t", true);
  Sink sink;
  MeteredWriter w(&m, "t", true, sink.Func());
  // Two bytes could still begin an SSH preface, so they are held back from the preview, yet they
  // are passed on and counted at once: 2 + 17 makes the 19 below.
  w.Write(base::AsBytes("SS"));
  EXPECT_TRUE(m.Snapshot().ContentSamples.empty());
  w.Write(base::AsBytes("H-2.0-OpenSSH_9\r\n"));
  Telemetry s = m.Snapshot();
  EXPECT_EQ(s.ContentUnavailable["t"], "ssh");
  EXPECT_TRUE(s.ContentSamples.empty());
  EXPECT_EQ(sink.data, "SSH-2.0-OpenSSH_9\r\n");
  EXPECT_EQ(s.Ports["t"].Sent, 19u);
}

TEST(Monitor, TlsAndNontextPrefaces) {
  Monitor m;
  m.SetContentPreview("a", true);
  m.SetContentPreview("b", true);
  Sink sink;
  MeteredWriter wa(&m, "a", false, sink.Func());
  const uint8_t one[] = {0x16};
  const uint8_t rest[] = {0x03, 0x01, 0x00, 0x10};
  // A lone 0x16 may begin a TLS record, so no mark is set until more bytes decide it.
  wa.Write(one);
  EXPECT_EQ(m.Snapshot().ContentUnavailable.count("a"), 0u);
  wa.Write(rest);
  EXPECT_EQ(m.Snapshot().ContentUnavailable["a"], "tls");

  MeteredWriter wb(&m, "b", false, sink.Func());
  // The third byte rules out TLS, and 0x16 is a control character, so the chunk falls to the text
  // check and is filtered.
  const uint8_t notTls[] = {0x16, 0x03, 0x05};
  wb.Write(notTls);
  Telemetry s = m.Snapshot();
  EXPECT_EQ(s.ContentUnavailable["b"], "nontext");
  EXPECT_EQ(s.ContentFiltered["b"], 1u);
}

TEST(Monitor, SamplesAreCutAtWholeCharacters) {
  Monitor m;
  m.SetContentPreview("t", true);
  Sink sink;
  MeteredWriter w(&m, "t", true, sink.Func());
  w.Write(base::AsBytes(std::string(600, 'a')));
  // These are 513 bytes; a cut at 512 would split the two-byte character, so the sample ends at
  // 511.
  w.Write(base::AsBytes(std::string(511, 'b') + "\xc3\xa9"));
  Telemetry s = m.Snapshot();
  ASSERT_EQ(s.ContentSamples.size(), 2u);
  EXPECT_EQ(s.ContentSamples[0].Text, std::string(512, 'a'));
  EXPECT_EQ(s.ContentSamples[1].Text, std::string(511, 'b'));
  EXPECT_TRUE(s.ContentSamples[1].Sent);
}

TEST(Monitor, SplitCharacterArrivesWhole) {
  Monitor m;
  m.SetContentPreview("t", true);
  Sink sink;
  MeteredWriter w(&m, "t", false, sink.Func());
  // The trailing 0xC3 is only the first half of a character. The preview holds it for the next
  // write, while the sink gets it immediately.
  w.Write(base::AsBytes("caf\xc3"));
  w.Write(base::AsBytes("\xa9 ok"));
  Telemetry s = m.Snapshot();
  ASSERT_EQ(s.ContentSamples.size(), 2u);
  EXPECT_EQ(s.ContentSamples[0].Text, "caf");
  EXPECT_EQ(s.ContentSamples[1].Text, "\xc3\xa9 ok");
  EXPECT_EQ(sink.data, "caf\xc3\xa9 ok");
}

TEST(Monitor, UnreadableChunksCountOnce) {
  // The literal is split because the hex escape would otherwise swallow the b. A no-break space is
  // valid UTF-8 but does not count as printable here.
  for (std::string chunk : {std::string("a\xc2\xa0"
                                        "b"),
                            std::string("esc\x1b[0m")}) {
    Monitor m;
    m.SetContentPreview("t", true);
    Sink sink;
    MeteredWriter w(&m, "t", true, sink.Func());
    w.Write(base::AsBytes("fine"));
    w.Write(base::AsBytes(chunk));
    // The target is already marked, so this repeat leaves the filtered count at 1.
    w.Write(base::AsBytes(chunk));
    Telemetry s = m.Snapshot();
    EXPECT_EQ(s.ContentFiltered["t"], 1u);
    EXPECT_EQ(s.ContentUnavailable["t"], "nontext");
    EXPECT_TRUE(s.ContentSamples.empty());  // the earlier sample is gone too
  }
}

TEST(Monitor, PreviewOffAndOnKeepsTheMark) {
  Monitor m;
  m.SetContentPreview("t", true);
  Sink sink;
  MeteredWriter w(&m, "t", true, sink.Func());
  w.Write(base::AsBytes("SSH-2.0-x\r\n"));
  m.SetContentPreview("t", false);
  m.SetContentPreview("t", true);
  // Readable by itself, but the mark set by the earlier preface survives the toggle and still
  // blocks sampling.
  w.Write(base::AsBytes("plain text"));
  Telemetry s = m.Snapshot();
  EXPECT_TRUE(s.ContentSamples.empty());
  EXPECT_EQ(s.ContentUnavailable["t"], "ssh");
}

TEST(Monitor, OldestSampleLeavesAt129) {
  Monitor m;
  m.SetContentPreview("t", true);
  Sink sink;
  MeteredWriter w(&m, "t", true, sink.Func());
  for (int i = 0; i < 129; ++i) w.Write(base::AsBytes("line " + std::to_string(i)));
  Telemetry s = m.Snapshot();
  EXPECT_EQ(s.ContentSamples.size(), 128u);
  EXPECT_EQ(s.ContentDropped, 1u);
  EXPECT_EQ(s.ContentSamples.front().Text, "line 1");
}

TEST(Monitor, EndKeepsCountersAndDropsContent) {
  FakeTime t;
  Monitor m(t.Clock());
  m.Start();
  m.SetContentPreview("t", true);
  m.Bytes("t", true, 1000);
  m.Bytes("t", false, 1000);
  t.Advance(seconds(1));
  Telemetry running = m.Snapshot();
  EXPECT_DOUBLE_EQ(running.Ports["t"].SendRate, 1000);
  Sink sink;
  MeteredWriter w(&m, "t", true, sink.Func());
  // Adds 5 bytes after the last rate sample, so the zero rates below come from ending, not from a
  // lack of traffic.
  w.Write(base::AsBytes("hello"));
  t.Advance(seconds(1));
  m.End();
  Telemetry s = m.Snapshot();
  EXPECT_EQ(s.Ports["t"].Sent, 1005u);
  EXPECT_EQ(s.Ports["t"].Received, 1000u);
  EXPECT_EQ(s.Ports["t"].SendRate, 0);
  EXPECT_EQ(s.Ports["t"].ReceiveRate, 0);
  EXPECT_TRUE(s.RatesReady);
  std::string json = base::json::Write(ToJSON(s));
  EXPECT_EQ(json.find("contentEnabled"), std::string::npos);
  EXPECT_EQ(json.find("contentUnavailable"), std::string::npos);
  EXPECT_EQ(json.find("contentSamples"), std::string::npos);
  EXPECT_EQ(json.find("\"endedAt\":\"0001-01-01T00:00:00Z\""), std::string::npos);
  // After the end counts still move, previews do not.
  m.Bytes("t", true, 5);
  m.SetContentPreview("u", true);
  EXPECT_EQ(m.Snapshot().Ports["t"].Sent, 1010u);
  EXPECT_TRUE(m.Snapshot().ContentEnabled.empty());
}

TEST(Monitor, JsonShape) {
  Monitor m;
  std::string json = base::json::Write(ToJSON(m.Snapshot()));
  // An empty event list is written as null but empty ports as an object, and the content members
  // are absent.
  EXPECT_EQ(json,
            "{\"ratesReady\":false,\"endedAt\":\"0001-01-01T00:00:00Z\","
            "\"startedAt\":\"0001-01-01T00:00:00Z\",\"ports\":{},\"events\":null,"
            "\"dropped\":0}");
  Telemetry t;
  t.Ports["x"].SendRate = 1.5;
  t.Ports["x"].ReceiveRate = 1e21;
  t.ContentDropped = 2;
  json = base::json::Write(ToJSON(t));
  EXPECT_NE(json.find("{\"sendRate\":1.5,\"receiveRate\":1e+21,\"sent\":0,\"received\":0,"
                      "\"connections\":0}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"contentDropped\":2"), std::string::npos);
}

TEST(Monitor, ReadableContent) {
  // Covers characters of one, two, three and four bytes along with the permitted tab and line
  // breaks.
  EXPECT_TRUE(ReadableContent(base::AsBytes("Hello, world!\r\n\tß€😀")));
  EXPECT_FALSE(ReadableContent(base::AsBytes("")));
  EXPECT_FALSE(ReadableContent(base::AsBytes("\x7f")));
  EXPECT_FALSE(ReadableContent(base::AsBytes("\xed\xa0\x80")));   // a surrogate
  EXPECT_FALSE(ReadableContent(base::AsBytes("\xc0\xaf")));       // overlong
  EXPECT_FALSE(ReadableContent(base::AsBytes("a\xe2\x80\xa8")));  // line separator
}

}  // namespace
}  // namespace kestry::networksession

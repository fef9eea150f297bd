// Fixtures shared by the session's tests: short timings, two sessions opened
// over the in-memory pair, and a temporary log file for the log-tail streams.
#ifndef KESTRY_INTERNAL_PEERSESSION_SESSION_TESTING_H_
#define KESTRY_INTERNAL_PEERSESSION_SESSION_TESTING_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/logtail/logtail.h"
#include "internal/peersession/session.h"
#include "internal/testsupport/peer_pair.h"

namespace kestry::peersession::testing {

// Timings short enough for tests; the publish time-out is the one knob the
// suites set apart.
inline Timings FastTimings(
    std::chrono::milliseconds publish_timeout = std::chrono::milliseconds(200)) {
  Timings t;
  t.OpenTimeout = std::chrono::milliseconds(2000);
  t.Tick = std::chrono::milliseconds(20);
  t.StreamOpenWait = std::chrono::milliseconds(2000);
  t.PublishTimeout = publish_timeout;
  t.GrantTail = std::chrono::milliseconds(100);
  return t;
}

inline Options FastOptions(
    std::chrono::milliseconds publish_timeout = std::chrono::milliseconds(200)) {
  Options o;
  o.timings = FastTimings(publish_timeout);
  return o;
}

struct SessionPair {
  testsupport::PeerPair peers;
  testsupport::KeyingPair keying;
  std::unique_ptr<Session> initiator;
  std::unique_ptr<Session> joiner;
};

// Opens both ends at once (each waits for the other's advertisement); an
// end that fails to open is left null and the test is marked failed.
inline SessionPair OpenSessionPair(Options initiator, Options joiner,
                                   testsupport::PeerPairOptions popts = {}) {
  SessionPair p;
  p.peers = testsupport::NewPeerPair(popts);
  p.keying = testsupport::NewKeyingPair();
  auto ctx = base::Background();
  auto j = std::async(std::launch::async, [&] {
    return OpenWithOptions(ctx, p.peers.joiner, p.keying.joiner, "joiner", joiner);
  });
  auto i = OpenWithOptions(ctx, p.peers.initiator, p.keying.initiator, "initiator", initiator);
  auto jr = j.get();
  EXPECT_TRUE(i.ok()) << i.error().text();
  EXPECT_TRUE(jr.ok()) << jr.error().text();
  if (i.ok()) p.initiator = std::move(*i);
  if (jr.ok()) p.joiner = std::move(*jr);
  return p;
}

// The diagnostics suites' view of a pair: the initiator consumes
// diagnostics and bundles, the joiner produces them.
struct ConsumerPair {
  testsupport::PeerPair peers;
  testsupport::KeyingPair keying;
  std::unique_ptr<Session> consumer;  // the initiator
  std::unique_ptr<Session> producer;  // the joiner
};

inline ConsumerPair OpenConsumerPair(Options consumer, Options producer,
                                     testsupport::PeerPairOptions popts = {}) {
  auto s = OpenSessionPair(std::move(consumer), std::move(producer), popts);
  ConsumerPair p;
  p.peers = std::move(s.peers);
  p.keying = std::move(s.keying);
  p.consumer = std::move(s.initiator);
  p.producer = std::move(s.joiner);
  return p;
}

// A log file under /tmp, removed with the object.
class TempLog {
 public:
  TempLog() {
    char tmpl[] = "/tmp/kestry-log-XXXXXX";
    const int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    path_ = tmpl;
  }
  ~TempLog() { std::remove(path_.c_str()); }
  TempLog(const TempLog&) = delete;
  TempLog& operator=(const TempLog&) = delete;
  const std::string& path() const { return path_; }
  void Append(const std::string& text) {
    std::FILE* f = std::fopen(path_.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }

 private:
  std::string path_;
};

// `o` reading its log tail from `log`.
inline Options WithLog(Options o, const TempLog& log) {
  auto catalog = logtail::NewRuntimeCatalog(log.path());
  EXPECT_TRUE(catalog.ok());
  if (catalog.ok()) o.LogCatalog = *catalog;
  return o;
}

}  // namespace kestry::peersession::testing

#endif  // KESTRY_INTERNAL_PEERSESSION_SESSION_TESTING_H_

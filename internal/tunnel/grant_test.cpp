/*
 * Checks how a request becomes a grant and how the ledger then enforces it, without a network or a
 * peer. The helpers build a policy, a request and a grant that agree with each other, so each test
 * changes just what it is about. Entropy and time are passed in, which makes ids and expiry
 * predictable. The rate tests hold the limiter's clock still and use a second thread to end a wait
 * that would otherwise last for minutes.
 */
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/tunnel/internal.h"

namespace kestry::tunnel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Port 22 on 127.0.0.1. The same bytes go into policy, request and grant, because the descriptors
// are compared for equality.
base::Bytes Resource() { return *protocol::tcpresource::Marshal({4, {127, 0, 0, 1}, 22}); }

// A fixed wall time, so the checks on policies do not depend on when the tests run.
const WallTime kNow = WallTime(milliseconds(1700000000000));

// Ten minutes are 600000 ms, exactly the duration that Request asks for, and the stream and byte
// limits are equal too: any increase in the request falls outside.
GrantPolicy Policy() {
  return GrantPolicy{featurecap::TCPConnect, Resource(), kNow + std::chrono::minutes(10), 4,
                     1000000};
}

featurecap::Request Request(uint32_t generation = 3) {
  featurecap::Request r;
  r.Generation = generation;
  r.RequestID = base::Bytes(16, 1);
  r.Feature = featurecap::TCPConnect;
  r.ResourceDescriptor = Resource();
  r.RequestedDurationMS = 600000;
  r.MaxStreams = 4;
  r.MaxBytes = 1000000;
  return r;
}

// Fills every byte with `v`, so an expected id can be written as 16 equal bytes.
EntropyFunc Fixed(uint8_t v) {
  return [v](base::MutableByteView out) {
    std::fill(out.begin(), out.end(), v);
    return base::Error();
  };
}

// The arguments are the limits that the ledger tests vary. The other fields only have to satisfy
// the encoder, which GrantLedger::New uses as its check.
featurecap::Grant Grant(uint32_t streams = 2, uint32_t bytes = 1000, uint32_t valid_ms = 600000) {
  featurecap::Grant g;
  g.Generation = 3;
  g.RequestID = base::Bytes(16, 1);
  g.GrantID = base::Bytes(16, 2);
  g.Feature = featurecap::TCPConnect;
  g.ResourceDescriptor = Resource();
  g.ValidForMS = valid_ms;
  g.MaxStreams = streams;
  g.MaxBytes = bytes;
  return g;
}

base::Bytes Id(uint8_t n) { return base::Bytes(16, n); }

TEST(Authorize, ExactRequestGrantedAsAsked) {
  auto g = authorizeRequest(Request(), Policy(), 3, kNow, Fixed(9));
  ASSERT_TRUE(g.ok()) << g.error().text();
  EXPECT_EQ(g->MaxStreams, 4u);
  EXPECT_EQ(g->MaxBytes, 1000000u);
  EXPECT_EQ(g->ValidForMS, 600000u);
  EXPECT_EQ(g->GrantID, base::Bytes(16, 9));
  EXPECT_EQ(g->Generation, 3u);
}

TEST(Authorize, Refusals) {
  // `change` spoils one thing in an otherwise acceptable set of inputs, and `want` is the error
  // that must result, which also pins the order of the checks.
  struct Case {
    std::function<void(featurecap::Request&, GrantPolicy&, WallTime&)> change;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {[](auto& r, auto&, auto&) { r.MaxStreams = 5; }, ErrRequestOutsidePolicy},
      {[](auto& r, auto&, auto&) { r.MaxStreams = 0; }, ErrRequestOutsidePolicy},
      {[](auto& r, auto&, auto&) { r.MaxBytes = 1000001; }, ErrRequestOutsidePolicy},
      {[](auto& r, auto&, auto&) { r.MaxBytes = 0; }, ErrRequestOutsidePolicy},
      {[](auto& r, auto&, auto&) { r.Generation = 4; }, ErrRequestOutsidePolicy},
      {[](auto& r, auto&, auto&) { r.Feature = featurecap::SSHForward; }, ErrRequestOutsidePolicy},
      {[](auto& r, auto&, auto&) { r.ResourceDescriptor.back() ^= 1; }, ErrRequestOutsidePolicy},
      {[](auto& r, auto&, auto&) { r.RequestedDurationMS = 999; }, ErrRequestInvalid},
      {[](auto&, auto& p, auto& now) { now = p.ExpiresAt - milliseconds(999); }, ErrGrantExpired},
      {[](auto&, auto& p, auto&) { p.MaxStreams = 9; }, ErrPolicyInvalid},
      {[](auto&, auto& p, auto&) { p.Feature = 514; }, ErrPolicyInvalid},
      {[](auto&, auto& p, auto& now) { now = p.ExpiresAt; }, ErrPolicyInvalid},
  };
  // Fresh values for each case, so one change cannot leak into the next.
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = Request();
    auto p = Policy();
    WallTime now = kNow;
    cases[i].change(r, p, now);
    // The expected generation stays 3, which is what makes the case with generation 4 fail.
    auto g = authorizeRequest(r, p, 3, now, Fixed(9));
    ASSERT_FALSE(g.ok()) << i;
    EXPECT_TRUE(base::Is(g.error(), cases[i].want)) << i << " " << g.error().text();
  }
  EXPECT_TRUE(
      base::Is(authorizeRequest(Request(), Policy(), 3, kNow, nullptr).error(), ErrEntropyInvalid));
}

TEST(Authorize, ValidityIsRemainingTimeInWholeMilliseconds) {
  auto p = Policy();
  // Leaves 90 s and 500 µs, so the result shows that the fraction is dropped and that the
  // remaining time beats the 600000 ms requested.
  const WallTime now = p.ExpiresAt - seconds(90) - std::chrono::microseconds(500);
  auto g = authorizeRequest(Request(), p, 3, now, Fixed(9));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->ValidForMS, 90000u);
}

TEST(GrantedPolicy, NarrowerPassesWiderFails) {
  auto r = Request();
  auto g = *authorizeRequest(r, Policy(), 3, kNow, Fixed(9));
  // These functions return an error that is true on failure, so EXPECT_FALSE means success here
  // and in the ledger tests.
  EXPECT_FALSE(ValidateGrantedPolicy(r, g, Policy()));
  auto narrower = g;
  narrower.MaxStreams = 2;
  narrower.MaxBytes = 10;
  EXPECT_FALSE(ValidateGrantedPolicy(r, narrower, Policy()));
  // The grant of 4 streams still fits its request, so only the comparison with the policy can
  // refuse it.
  auto small_policy = Policy();
  small_policy.MaxStreams = 3;
  EXPECT_TRUE(base::Is(ValidateGrantedPolicy(r, g, small_policy), ErrGrantOutsidePolicy));
  auto wider = g;
  // One byte above the request. The check against the request comes first, hence the featurecap
  // error.
  wider.MaxBytes = r.MaxBytes + 1;
  EXPECT_TRUE(base::Is(ValidateGrantedPolicy(r, wider, Policy()), featurecap::ErrGrantWidened));
}

TEST(Ledger, StreamAdmission) {
  auto ledger = *GrantLedger::New(Grant(2), base::Clock::now());
  const auto now = base::Clock::now();
  EXPECT_TRUE(base::Is(ledger->StartStream(base::Bytes(15), now), ErrStreamIDInvalid));
  EXPECT_FALSE(ledger->StartStream(Id(1), now));
  EXPECT_TRUE(base::Is(ledger->StartStream(Id(1), now), ErrStreamIDReused));
  EXPECT_FALSE(ledger->StartStream(Id(2), now));
  // Refused for the limit of 2, not for its id: the same id is admitted below, once stream 1 has
  // ended. Id 1 itself stays used up.
  EXPECT_TRUE(base::Is(ledger->StartStream(Id(3), now), ErrStreamLimit));
  ledger->EndStream(Id(1));
  EXPECT_TRUE(base::Is(ledger->StartStream(Id(1), now), ErrStreamIDReused));
  EXPECT_FALSE(ledger->StartStream(Id(3), now));
  EXPECT_FALSE(ledger->Done().IsSet());
}

TEST(Ledger, StreamIDBudgetRevokesWithProtocolError) {
  auto ledger = *GrantLedger::New(Grant(1), base::Clock::now());
  const auto now = base::Clock::now();
  for (uint32_t i = 0; i < MaximumStreamIDsPerGrant; ++i) {
    base::Bytes id(16, 0);
    // Two bytes are needed to tell 1024 ids apart; with the low byte alone they would repeat after
    // 256.
    id[0] = uint8_t(i), id[1] = uint8_t(i >> 8);
    ASSERT_FALSE(ledger->StartStream(id, now)) << i;
    // Frees the single stream slot, so the loop runs into the id budget and not the stream limit.
    ledger->EndStream(id);
  }
  // All 16 bytes are 0xee, while the ids of the loop are zero after the second byte, so this one
  // is new and meets the budget check.
  EXPECT_TRUE(base::Is(ledger->StartStream(Id(0xee), now), ErrStreamIDBudget));
  EXPECT_TRUE(ledger->Done().IsSet());
  EXPECT_EQ(ledger->Snapshot(now).reason, RevokeReasonProtocolError);
  EXPECT_TRUE(base::Is(ledger->StartStream(Id(0xef), now), ErrGrantRevoked));
}

TEST(Ledger, ByteBudget) {
  auto ledger = *GrantLedger::New(Grant(2, 1000), base::Clock::now());
  const auto now = base::Clock::now();
  EXPECT_TRUE(base::Is(ledger->Consume(Id(1), 1, now), ErrStreamNotActive));
  ASSERT_FALSE(ledger->StartStream(Id(1), now));
  EXPECT_TRUE(base::Is(ledger->Consume(Id(1), -1, now), ErrByteAccountingInvalid));
  EXPECT_FALSE(ledger->Consume(Id(1), 0, now));
  // Exactly the whole budget is allowed; the next single byte is what ends the grant, and it is
  // not added to the count.
  EXPECT_FALSE(ledger->Consume(Id(1), 1000, now));
  EXPECT_TRUE(base::Is(ledger->Consume(Id(1), 1, now), ErrByteLimit));
  auto s = ledger->Snapshot(now);
  EXPECT_EQ(s.used, 1000u);
  EXPECT_TRUE(s.revoked);
  EXPECT_EQ(s.reason, RevokeReasonByteBudget);
  // A later revocation must not replace the recorded reason.
  ledger->Revoke(RevokeReasonCanceled);
  EXPECT_EQ(ledger->Snapshot(now).reason, RevokeReasonByteBudget);
}

TEST(Ledger, ExpiryAndReasons) {
  const auto t0 = base::Clock::now();
  // Valid for 1000 ms, so `t0 + seconds(1)` is exactly the deadline, which already counts as
  // expired.
  auto ledger = *GrantLedger::New(Grant(2, 1000, 1000), t0);
  // A live ledger gives the fallback reason. This call reads the real clock, so it relies on less
  // than a second having passed since `t0`.
  EXPECT_EQ(grantRevocationReason(*ledger), RevokeReasonCanceled);
  EXPECT_FALSE(ledger->Done().IsSet());
  auto s = ledger->Snapshot(t0 + seconds(1));
  EXPECT_TRUE(s.revoked);
  EXPECT_EQ(s.reason, RevokeReasonExpired);
  EXPECT_TRUE(ledger->Done().IsSet());

  auto other = *GrantLedger::New(Grant(2, 1000, 1000), t0);
  EXPECT_TRUE(base::Is(other->StartStream(Id(1), t0 + seconds(1)), ErrGrantExpired));
  // Back before the deadline, yet still refused: the call above recorded the expiry for good.
  EXPECT_TRUE(base::Is(other->StartStream(Id(1), t0), ErrGrantRevoked));

  EXPECT_EQ(contextRevocationReason(base::ErrDeadlineExceeded), RevokeReasonExpired);
  EXPECT_EQ(contextRevocationReason(base::Wrap(ErrGrantRevoked, base::ErrDeadlineExceeded)),
            RevokeReasonExpired);
  EXPECT_EQ(contextRevocationReason(base::ErrCanceled), RevokeReasonCanceled);
  EXPECT_TRUE(base::Is(grantTerminalError(1, false), base::ErrDeadlineExceeded));
  EXPECT_TRUE(base::Is(grantTerminalError(2, true), base::ErrCanceled));
  EXPECT_TRUE(base::Is(grantTerminalError(3, false), ErrGrantRevoked));
  EXPECT_TRUE(base::Is(grantTerminalError(4, true), ErrGrantRevokedByPeer));
  EXPECT_TRUE(base::Is(GrantLedger::New(Grant(0), t0).error(), ErrGrantInvalid));
}

TEST(Ledger, RateWait) {
  // A clock the test moves: the bucket refills only when told.
  std::atomic<int64_t> ns{0};
  const auto base_time = base::Clock::now();
  // Refers to locals of the test, which are declared before the ledger and so outlive it. `ns`
  // stays 0, so no tokens are refilled.
  base::SteadyNowFunc clock = [&] { return base_time + std::chrono::nanoseconds(ns.load()); };
  auto ledger = *GrantLedger::New(Grant(2, 4000000), base_time, clock);
  ASSERT_FALSE(ledger->StartStream(Id(1), base_time));
  auto bg = base::Background();
  EXPECT_TRUE(base::Is(ledger->WaitConsume(nullptr, Id(1), 1, base_time), ErrContextInvalid));
  EXPECT_TRUE(
      base::Is(ledger->WaitConsume(bg.get(), Id(1), 524289, base_time), ErrRateAccountingInvalid));
  EXPECT_TRUE(
      base::Is(ledger->WaitConsume(bg.get(), Id(1), 0, base_time), ErrRateAccountingInvalid));
  // The bucket starts full: the first burst goes at once.
  EXPECT_FALSE(ledger->WaitConsume(bg.get(), Id(1), 524288, base_time));
  EXPECT_EQ(ledger->Snapshot(base_time).used, 524288u);
  // Deep debt, so that the next charge has to wait for many seconds; a
  // revocation must end that wait.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ledger->limiter().Reserve(524288).ok());
  // The level before the next reservation. When the tokens fall below it, the other thread knows
  // that WaitConsume has reserved its bytes.
  const double debt = ledger->limiter().Tokens();
  std::thread revoker([&] {
    while (ledger->limiter().Tokens() > debt - 1) std::this_thread::yield();
    // Done stays set once fired, so it does not matter whether the main thread is already asleep
    // at this point.
    ledger->Revoke(RevokeReasonByteBudget);
  });
  EXPECT_TRUE(base::Is(ledger->WaitConsume(bg.get(), Id(1), 524288, base_time), ErrGrantRevoked));
  revoker.join();
  // Only the first burst was charged; the wait that was broken off added nothing.
  EXPECT_EQ(ledger->Snapshot(base_time).used, 524288u);
}

TEST(Ledger, RateWaitEndsWithContext) {
  const auto t0 = base::Clock::now();
  // With time standing still nothing is refilled, which allows the exact comparison of tokens at
  // the end.
  base::SteadyNowFunc frozen = [t0] { return t0; };
  auto ledger = *GrantLedger::New(Grant(2, 4000000), t0, frozen);
  ASSERT_FALSE(ledger->StartStream(Id(1), t0));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ASSERT_FALSE(ledger->WaitConsume(ctx.get(), Id(1), 524288, t0));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ledger->limiter().Reserve(524288).ok());
  const double debt = ledger->limiter().Tokens();
  std::thread canceller([&] {
    while (ledger->limiter().Tokens() > debt - 1) std::this_thread::yield();
    cancel();
  });
  EXPECT_TRUE(base::Is(ledger->WaitConsume(ctx.get(), Id(1), 524288, t0), base::ErrCanceled));
  canceller.join();
  // The tokens of the abandoned wait were given back.
  EXPECT_EQ(ledger->limiter().Tokens(), debt);
  // Cancelling one caller's context ends its wait but leaves the grant alive for the others.
  EXPECT_FALSE(ledger->Done().IsSet());
}

TEST(Ledger, RunContextEndsWithRevocation) {
  auto ledger = *GrantLedger::New(Grant(), base::Clock::now());
  auto [ctx, cancel] = contextWithGrantCancellation(base::Background(), ledger);
  EXPECT_FALSE(ctx->IsDone());
  ledger->Revoke(RevokeReasonByteBudget);
  EXPECT_TRUE(ctx->Done().WaitFor(seconds(5)));
  cancel();
  // Attached after the revocation: the context must come back already ended, not wait for an event
  // that has passed.
  auto [ctx2, cancel2] = contextWithGrantCancellation(base::Background(), ledger);
  EXPECT_TRUE(ctx2->IsDone());
  cancel2();
}

TEST(Request, FromInvitation) {
  DecodedInvitation inv;
  inv.Invitation.Feature = featurecap::TCPConnect;
  inv.Invitation.IssuedAtUnixMS = 1700000000000;
  inv.Invitation.DurationMS = 600000;
  // The issue time plus 600000 ms, so it lies after the issue time as validatePolicy demands.
  inv.Invitation.ExpiresAtUnixMS = 1700000600000;
  inv.Invitation.MaxStreams = 4;
  inv.Invitation.MaxBytes = 5000;
  inv.Resource = Resource();
  auto r = newRequest(inv, 7, Fixed(5));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Generation, 7u);
  EXPECT_EQ(r->RequestID, base::Bytes(16, 5));
  EXPECT_EQ(r->RequestedDurationMS, 600000u);
  EXPECT_EQ(r->ResourceDescriptor, Resource());
  inv.Invitation.MaxStreams = 9;
  EXPECT_TRUE(base::Is(newRequest(inv, 7, Fixed(5)).error(), ErrPolicyInvalid));
  EXPECT_TRUE(base::Is(newRequest(inv, 7, nullptr).error(), ErrEntropyInvalid));
  auto failing = [](base::MutableByteView) { return base::Error::New("no entropy"); };
  // Back to an acceptable limit; otherwise the policy check would fail first and the entropy error
  // would not be reached.
  inv.Invitation.MaxStreams = 4;
  EXPECT_TRUE(base::Is(newRequest(inv, 7, failing).error(), ErrEntropyFailed));
}

}  // namespace
}  // namespace kestry::tunnel

/*
 * Exercises the key table, the lease and the custody registry against a driver that records its
 * calls and can be told to fail chosen ones. The fixture supplies a cancellable context and a
 * stepped clock for the rate window. Guard checks and session ends run on real timers, so those
 * tests wait for a close notice or poll the slot's snapshot. Custody tests often end a child
 * context, which leaves the fixture's own context usable for further reservations.
 */
#include "internal/remoteinput/remoteinput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/testsupport/recording_driver.h"
#include "internal/testsupport/watchdog.h"

namespace kestry::remoteinput {
namespace {

using std::chrono::milliseconds;
using testsupport::Eventually;
using testsupport::RecordingDriver;
using testsupport::RecordingWheelDriver;

const base::Error kDriverDown = base::Error::New("DRIVER_DOWN");

Event Key(std::string code, bool down) { return Event{"key", 0, 0, 0, std::move(code), 0, down}; }
// The fixed position 5, 6 is why expected call lists show "move 5 6" before a button call.
Event Button(uint8_t b, bool down) { return Event{"button", 5, 6, b, "", 0, down}; }
Event Wheel(int32_t d) { return Event{"wheel", 0, 0, 0, "", d, false}; }
Event Typed(std::string type) { return Event{std::move(type), 0, 0, 0, "", 0, false}; }
Event Move(uint16_t x, uint16_t y) { return Event{"move", x, y, 0, "", 0, false}; }

// The context is derived from the background one because NewForSession refuses the background
// context itself. The stepped clock reaches only the rate window; held-input checks are scheduled
// on base::Clock, so advancing clock_ does not set them off.
class LeaseTest : public ::testing::Test {
 protected:
  LeaseTest() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~LeaseTest() override { cancel_(); }
  OwnerPtr Open(std::shared_ptr<RecordingDriver> driver) {
    auto owner = NewForSession(ctx_, driver, clock_.Func());
    EXPECT_TRUE(owner.ok()) << owner.error().text();
    return owner.ok() ? *owner : nullptr;
  }
  testsupport::Watchdog watchdog_{std::chrono::seconds(60)};
  testsupport::SteppedClock clock_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
};

// The cases sit on the edges of each range. F9 and F10 are computed by different branches and must
// still be neighbours, 120 and 121, while F0, F13 and lower-case spellings must give nothing.
TEST(KeyCodeTest, Table) {
  struct Case {
    const char* name;
    std::optional<uint16_t> code;
  } cases[] = {{"KeyA", 65},
               {"KeyZ", 90},
               {"Keya", std::nullopt},
               {"Digit0", 48},
               {"Digit9", 57},
               {"F1", 112},
               {"F9", 120},
               {"F10", 121},
               {"F12", 123},
               {"F13", std::nullopt},
               {"F0", std::nullopt},
               {"Quote", 222},
               {"Enter", 13},
               {"MetaLeft", 91},
               {"AltRight", 165},
               {"enter", std::nullopt},
               {"", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(KeyCode(c.name), c.code) << c.name;
}

TEST_F(LeaseTest, OpenRefusesBadArguments) {
  auto driver = std::make_shared<RecordingDriver>();
  EXPECT_TRUE(Is(NewForSession(nullptr, driver).error(), ErrLeaseInvalid));
  EXPECT_TRUE(Is(NewForSession(base::Background(), driver).error(), ErrLeaseInvalid));
  EXPECT_TRUE(Is(NewForSession(ctx_, nullptr).error(), ErrLeaseInvalid));
  driver->FailWith("check", kDriverDown);
  EXPECT_TRUE(Is(NewForSession(ctx_, driver).error(), kDriverDown));
  cancel_();
  // The driver is still set to fail its check, so getting the cancellation error shows that the
  // session is tested before the driver.
  EXPECT_TRUE(Is(NewForSession(ctx_, driver).error(), base::ErrCanceled));
}

// Each case: the events applied in order, the error of the last one, and
// the driver calls made by the whole sequence (releases on close included).
TEST_F(LeaseTest, EventTable) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    base::Error last_error;
    std::vector<std::string> calls;
    // False picks a driver that lacks WheelDriver, so even a delta within range is refused.
    bool wheel = true;
  } cases[] = {
      {"move", {Move(1, 2)}, {}, {"move 1 2"}},
      {"key down up",
       {Key("KeyA", true), Key("KeyA", false)},
       {},
       {"key KeyA down", "key KeyA up"}},
      {"key repeat",
       {Key("KeyA", true), Key("KeyA", true)},
       {},
       {"key KeyA down", "key KeyA down", "key KeyA up"}},
      {"key up not held", {Key("KeyA", false)}, {}, {}},
      {"unknown key",
       {Key("KeyA", true), Key("Keya", true)},
       ErrKeyInvalid,
       {"key KeyA down", "key KeyA up"}},
      {"button", {Button(2, true)}, {}, {"move 5 6", "button 2 down", "button 2 up"}},
      {"button already held",
       {Button(0, true), Button(0, true)},
       {},
       {"move 5 6", "button 0 down", "button 0 up"}},
      {"button up not held", {Button(1, false)}, {}, {}},
      {"button 3", {Button(3, true)}, ErrButtonInvalid, {}},
      {"wheel 1200", {Wheel(1200)}, {}, {"wheel 1200"}},
      {"wheel -1200", {Wheel(-1200)}, {}, {"wheel -1200"}},
      {"wheel 0", {Wheel(0)}, ErrWheelInvalid, {}},
      {"wheel 1201", {Wheel(1201)}, ErrWheelInvalid, {}},
      {"wheel -1201", {Wheel(-1201)}, ErrWheelInvalid, {}},
      {"no wheel", {Wheel(120)}, ErrWheelInvalid, {}, false},
      {"unknown type", {Typed("jump")}, ErrEventInvalid, {}},
      {"release",
       {Key("ShiftLeft", true), Button(1, true), Typed("release")},
       {},
       {"key ShiftLeft down", "move 5 6", "button 1 down", "key ShiftLeft up", "button 1 up"}},
      {"event after refusal", {Typed("jump"), Move(1, 1)}, ErrLeaseEnded, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<RecordingDriver> driver =
        c.wheel ? std::make_shared<RecordingWheelDriver>() : std::make_shared<RecordingDriver>();
    OwnerPtr owner = Open(driver);
    base::Error last;
    // Only the last result is kept. In "event after refusal" the unknown type has already closed
    // the lease, so the valid move after it reports ErrLeaseEnded.
    for (const Event& e : c.events) last = owner->Apply(e);
    if (c.last_error) {
      EXPECT_TRUE(Is(last, c.last_error)) << last.text();
    } else {
      EXPECT_FALSE(last) << last.text();
    }
    // Lets go of what is still held, which accounts for the closing "up" entries. "key repeat"
    // gets one up for two downs because the held set stores a name once. After a refusal the lease
    // is already closed, and this returns the stored release result, which is empty.
    EXPECT_FALSE(owner->Finalize());
    EXPECT_EQ(driver->Calls(), c.calls);
  }
}

TEST_F(LeaseTest, RateWindow) {
  struct Case {
    const char* name;
    int first;                      // events in the first window
    std::chrono::milliseconds gap;  // then the clock moves this far
    int second;
    bool limited;
  } cases[] = {
      {"480th accepted", 480, milliseconds(0), 0, false},
      {"481st refused", 480, milliseconds(999), 1, true},
      {"two windows", 480, milliseconds(1000), 480, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto driver = std::make_shared<RecordingDriver>();
    OwnerPtr owner = Open(driver);
    // This press is the first event of the window, so the loop below starts at 1: one key and 479
    // moves make 480. It also leaves something held for the limit to let go.
    ASSERT_FALSE(owner->Apply(Key("KeyB", true)));
    for (int i = 1; i < c.first; ++i) ASSERT_FALSE(owner->Apply(Move(1, 1))) << i;
    // At 999 ms the old window still counts and the next event is number 481. At exactly 1000 ms a
    // new window opens and takes another 480.
    clock_.Advance(c.gap);
    base::Error last;
    for (int i = 0; i < c.second && !last; ++i) last = owner->Apply(Move(2, 2));
    EXPECT_EQ(Is(last, ErrRateLimit), c.limited) << last.text();
    if (c.limited) {
      // The limit closes the lease and lets the key go.
      EXPECT_EQ(owner->HeldKeys(), 0);
      EXPECT_EQ(driver->Calls().back(), "key KeyB up");
      // The limit closes with the explicit reason, which records no notice; the caller learns of
      // it from the error that Apply returns.
      EXPECT_FALSE(owner->LatestCloseNotice());
    }
    owner->Finalize().IgnoreError();
  }
}

TEST_F(LeaseTest, DriverFailureEndsLeaseJoinedWithRelease) {
  auto driver = std::make_shared<RecordingDriver>();
  OwnerPtr owner = Open(driver);
  ASSERT_FALSE(owner->Apply(Key("KeyA", true)));
  driver->FailWith("move", kDriverDown);
  const base::Error key_up = base::Error::New("KEY_UP_FAILED");
  // The move fails first, and closing the lease then fails to let go of KeyA, so one Apply has two
  // errors to report.
  driver->FailWith("key-up", key_up);
  base::Error err = owner->Apply(Move(1, 1));
  EXPECT_TRUE(Is(err, kDriverDown));
  EXPECT_TRUE(Is(err, key_up));
  // The cause comes before the release error, one per line, and Is finds either of them in the
  // joined error.
  EXPECT_EQ(err.text(), "DRIVER_DOWN\nKEY_UP_FAILED");
  // Without a slot, Close tries the release again.
  driver->FailWith("key-up", base::Error());
  EXPECT_FALSE(owner->Close());
  EXPECT_EQ(owner->HeldKeys(), 0);
}

TEST_F(LeaseTest, FinalizeTwiceAndApplyAfter) {
  auto driver = std::make_shared<RecordingDriver>();
  OwnerPtr owner = Open(driver);
  ASSERT_FALSE(owner->Apply(Key("KeyA", true)));
  const base::Error key_up = base::Error::New("KEY_UP_FAILED");
  driver->FailWith("key-up", key_up);
  base::Error first = owner->Finalize();
  EXPECT_TRUE(Is(first, key_up));
  // The second call hands back the stored error itself, with no new attempt at the driver.
  EXPECT_TRUE(owner->Finalize().SameAs(first));
  base::Error after = owner->Apply(Move(1, 1));
  EXPECT_TRUE(Is(after, ErrLeaseEnded));
  EXPECT_TRUE(Is(after, key_up));
  // Neither the failed key-up nor the move is in the list: the failing attempt leaves no entry,
  // and a sealed lease does not reach the driver again.
  EXPECT_EQ(driver->Calls(), std::vector<std::string>{"key KeyA down"});
}

TEST_F(LeaseTest, ReleaseWithNothingHeldKeepsAttempts) {
  auto custody = NewCustody();
  auto slot = custody->Reserve(ctx_);
  ASSERT_TRUE(slot.ok());
  auto owner = (*slot)->NewForSession(ctx_, std::make_shared<RecordingDriver>());
  ASSERT_TRUE(owner.ok());
  EXPECT_FALSE((*owner)->Apply(Typed("release")));
  // ReleaseLocked counts an attempt only when something is held, so an empty release leaves 0 here
  // and the slot can still end as released.
  EXPECT_EQ((*slot)->Snapshot().attempts, 0u);
  EXPECT_FALSE((*owner)->Finalize());
  EXPECT_EQ((*slot)->Snapshot().status, "released");
}

TEST_F(LeaseTest, GuardClosesWhenCheckFails) {
  auto driver = std::make_shared<RecordingDriver>();
  OwnerPtr owner = Open(driver);
  ASSERT_FALSE(owner->Apply(Key("KeyA", true)));
  // No event follows, so only the periodic held-input check can notice the failure. It is armed by
  // the key press above and runs after about 100 ms on the timer thread.
  driver->FailWith("check", kDriverDown);
  // Waits until the guard has closed the lease. The release comes before the notice is pushed, so
  // the held count and the last driver call can be read directly afterwards.
  auto notice = owner->CloseNotices().Pop(*base::Background());
  ASSERT_TRUE(notice.ok());
  EXPECT_EQ(notice->reason, kCloseGuardFailure);
  EXPECT_TRUE(notice->cause.SameAs(kDriverDown));
  EXPECT_EQ(owner->HeldKeys(), 0);
  EXPECT_EQ(driver->Calls().back(), "key KeyA up");
  // One notice at most: a later end of the session sends none.
  cancel_();
  // Without a slot this goes through CloseWithReasonLocked again with the lease-ended reason. As
  // the lease was already closed, it neither pushes a notice nor replaces the guard's one.
  EXPECT_FALSE(owner->Apply(Move(1, 1)).ok());
  EXPECT_EQ(owner->CloseNotices().Size(), 0u);
  EXPECT_EQ(owner->LatestCloseNotice()->reason, kCloseGuardFailure);
}

TEST_F(LeaseTest, SessionEndClosesWithNotice) {
  auto driver = std::make_shared<RecordingDriver>();
  OwnerPtr owner = Open(driver);
  ASSERT_FALSE(owner->Apply(Button(0, true)));
  // Cancelling only schedules the close, so the test waits for the notice before it looks at the
  // held buttons.
  cancel_();
  auto notice = owner->CloseNotices().Pop(*base::Background());
  ASSERT_TRUE(notice.ok());
  EXPECT_EQ(notice->reason, kCloseLeaseEnded);
  EXPECT_TRUE(Is(notice->cause, ErrLeaseEnded));
  // The cause joins the lease error with the session's own error, so both checks match the same
  // value.
  EXPECT_TRUE(Is(notice->cause, base::ErrCanceled));
  EXPECT_EQ(owner->HeldButtons(), 0);
}

TEST_F(LeaseTest, DroppedOwnerLeavesNoLiveCallbacks) {
  // Watchers and guards hold weak references: dropping the lease while a
  // check is armed and then ending the context reaches nothing freed.
  auto driver = std::make_shared<RecordingDriver>();
  {
    OwnerPtr owner = Open(driver);
    ASSERT_FALSE(owner->Apply(Key("KeyA", true)));
  }
  cancel_();
  // Longer than the 100 ms check interval, so both the armed check and the session callback have
  // had time to fire. The list stays at one entry because dropping a lease makes no driver call.
  base::SleepFor(*base::Background(), milliseconds(150)).IgnoreError();
  EXPECT_EQ(driver->Calls(), std::vector<std::string>{"key KeyA down"});
}

class CustodyTest : public LeaseTest {};

// Fills all 16 places, then frees one. Cancelling the same slot twice must be harmless and leave
// its status as it was.
TEST_F(CustodyTest, ReserveLimitAndEpochs) {
  auto custody = NewCustody();
  std::vector<CustodySlotPtr> slots;
  for (size_t i = 0; i < kMaxCustodySlots; ++i) {
    auto slot = custody->Reserve(ctx_);
    ASSERT_TRUE(slot.ok());
    EXPECT_EQ((*slot)->Snapshot().epoch, i + 1);
    EXPECT_EQ((*slot)->Snapshot().status, "reserved");
    slots.push_back(*slot);
  }
  EXPECT_TRUE(custody->Reserve(ctx_).error().SameAs(ErrCustodyLimit));
  slots[3]->Cancel();
  slots[3]->Cancel();
  EXPECT_EQ(slots[3]->Snapshot().status, "cancelled");
  auto next = custody->Reserve(ctx_);
  ASSERT_TRUE(next.ok());
  // Epochs are not reused: the freed place had epoch 4, but the new slot gets 17. The refused
  // reservation before it used none up, because the limit is tested before the counter moves.
  EXPECT_EQ((*next)->Epoch(), 17u);
}

TEST_F(CustodyTest, ReserveRefusals) {
  auto custody = NewCustody();
  EXPECT_TRUE(custody->Reserve(nullptr).error().SameAs(ErrCustodyState));
  EXPECT_TRUE(custody->Reserve(base::Background()).error().SameAs(ErrCustodyState));
  auto [ended, end] = base::WithCancel(base::Background());
  end();
  // An ended context reports its own error rather than a custody error, unlike the null and
  // background contexts above.
  EXPECT_TRUE(custody->Reserve(ended).error().SameAs(base::ErrCanceled));
}

TEST_F(CustodyTest, EndedReservationIsPendingUntilCancelled) {
  auto custody = NewCustody();
  auto [conn, end_conn] = base::WithCancel(ctx_);
  auto slot = custody->Reserve(conn);
  ASSERT_TRUE(slot.ok());
  // Ends only the child context. The later reservations use ctx_, so their refusal comes from the
  // barrier and not from an ended context.
  end_conn();
  CustodySnapshot snap = (*slot)->Snapshot();
  EXPECT_EQ(snap.status, "pending");
  EXPECT_EQ(snap.error, "REMOTE_INPUT_RELEASE_PENDING");
  // One pending slot blocks the whole registry, although 15 places are free.
  EXPECT_TRUE(custody->Reserve(ctx_).error().SameAs(ErrCustodyPending));
  (*slot)->Cancel();
  // Cancelling works on a pending slot as long as no lease was attached, and erasing it lifts the
  // barrier for the next reservation.
  EXPECT_EQ((*slot)->Snapshot().status, "cancelled");
  EXPECT_TRUE(custody->Reserve(ctx_).ok());
}

TEST_F(CustodyTest, FailedReleaseLeavesSlotUnresolvedAndBlocks) {
  auto custody = NewCustody();
  auto slot = custody->Reserve(ctx_);
  ASSERT_TRUE(slot.ok());
  auto driver = std::make_shared<RecordingDriver>();
  auto owner = (*slot)->NewForSession(ctx_, driver);
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ((*slot)->Snapshot().status, "active");
  ASSERT_FALSE((*owner)->Apply(Key("KeyA", true)));
  driver->FailWith("key-up", kDriverDown);
  // The explicit close makes one release attempt, which fails. That gives the expected view below:
  // one held key, no buttons, one attempt and no operation pending.
  EXPECT_TRUE(Is((*owner)->Close(), kDriverDown));
  CustodySnapshot want{1, "unresolved", 1, 0, 1, false, "REMOTE_INPUT_RELEASE_FAILED"};
  EXPECT_EQ((*slot)->Snapshot(), want);
  // Pins the exact text, including the order of the members and the error at the end.
  EXPECT_EQ(EncodeCustodySnapshot(want),
            R"({"epoch":1,"status":"unresolved","heldKeys":1,"heldButtons":0,"attempts":1,)"
            R"("operationPending":false,"error":"REMOTE_INPUT_RELEASE_FAILED"})");
  // Never released again, and the registry stays blocked.
  driver->FailWith("key-up", base::Error());
  // The driver would now succeed, but a closed lease with a slot returns its stored error without
  // another try.
  EXPECT_TRUE(Is((*owner)->Finalize(), kDriverDown));
  (*slot)->Cancel();
  // The slot still has its owner, so the Cancel above must not remove it or alter its view.
  EXPECT_EQ((*slot)->Snapshot(), want);
  EXPECT_TRUE(custody->Reserve(ctx_).error().SameAs(ErrCustodyPending));
  // Asked twice to show that a refused reservation does not clear the barrier.
  EXPECT_TRUE(custody->Reserve(ctx_).error().SameAs(ErrCustodyPending));
}

TEST_F(CustodyTest, FailedReleaseEventWithSlotEndsWithoutNotice) {
  auto custody = NewCustody();
  auto slot = custody->Reserve(ctx_);
  auto driver = std::make_shared<RecordingDriver>();
  auto owner = (*slot)->NewForSession(ctx_, driver);
  ASSERT_TRUE(owner.ok());
  ASSERT_FALSE((*owner)->Apply(Button(1, true)));
  driver->FailWith("button-up", kDriverDown);
  base::Error err = (*owner)->Apply(Typed("release"));
  // Compares identity, not mere containment: the single driver error comes back as it is, not
  // joined with the result of a second release.
  EXPECT_TRUE(err.SameAs(kDriverDown)) << err.text();
  EXPECT_EQ((*slot)->Snapshot().status, "unresolved");
  // This path ends the lease through EndLocked alone, and only CloseWithReasonLocked records
  // notices.
  EXPECT_FALSE((*owner)->LatestCloseNotice());
}

TEST_F(CustodyTest, ClosedWithNothingHeldIsReleased) {
  auto custody = NewCustody();
  auto slot = custody->Reserve(ctx_);
  auto owner = (*slot)->NewForSession(ctx_, std::make_shared<RecordingDriver>());
  ASSERT_TRUE(owner.ok());
  ASSERT_FALSE((*owner)->Apply(Key("KeyA", true)));
  EXPECT_FALSE((*owner)->Finalize());
  CustodySnapshot snap = (*slot)->Snapshot();
  EXPECT_EQ(snap.status, "released");
  EXPECT_EQ(snap.attempts, 1u);
  // A clean release unregisters the slot, so nothing is left to block a new reservation.
  EXPECT_TRUE(custody->Reserve(ctx_).ok());
}

TEST_F(CustodyTest, GuardClosesLeaseWhileAnotherSlotIsPending) {
  auto custody = NewCustody();
  auto slot = custody->Reserve(ctx_);
  auto driver = std::make_shared<RecordingDriver>();
  auto owner = (*slot)->NewForSession(ctx_, driver);
  ASSERT_TRUE(owner.ok());
  auto [other_ctx, end_other] = base::WithCancel(ctx_);
  // The second slot has to be reserved while its context is alive, since Reserve refuses an ended
  // one. Ending it afterwards is what raises the barrier for the first slot.
  auto other = custody->Reserve(other_ctx);
  ASSERT_TRUE(other.ok());
  // Holding a key arms the periodic check. No further event is sent before the notice, so it is
  // that check, through Blocked, that finds the barrier.
  ASSERT_FALSE((*owner)->Apply(Key("ControlLeft", true)));
  end_other();
  auto notice = (*owner)->CloseNotices().Pop(*base::Background());
  ASSERT_TRUE(notice.ok());
  EXPECT_EQ(notice->reason, kCloseGuardFailure);
  EXPECT_TRUE(notice->cause.SameAs(ErrCustodyPending));
  EXPECT_EQ(driver->Calls().back(), "key ControlLeft up");
  // The lease was closed because of the other slot, but its own key came up, so this slot ends as
  // released and not as unresolved.
  EXPECT_EQ((*slot)->Snapshot().status, "released");
  // The guard's cause reaches a later event too.
  base::Error after = (*owner)->Apply(Move(1, 1));
  EXPECT_TRUE(Is(after, ErrLeaseEnded));
  EXPECT_TRUE(Is(after, ErrCustodyPending));
  (*other)->Cancel();
}

TEST_F(CustodyTest, InputStepRefusedWhileBarrierHolds) {
  auto custody = NewCustody();
  auto slot = custody->Reserve(ctx_);
  auto owner = (*slot)->NewForSession(ctx_, std::make_shared<RecordingDriver>());
  ASSERT_TRUE(owner.ok());
  auto [other_ctx, end_other] = base::WithCancel(ctx_);
  auto other = custody->Reserve(other_ctx);
  ASSERT_TRUE(other.ok());
  end_other();
  // Nothing is held, so no periodic check is armed and the refusal comes from BeginInput at the
  // event itself. It closes the lease with the same guard reason as the check would.
  base::Error err = (*owner)->Apply(Move(1, 1));
  EXPECT_TRUE(Is(err, ErrCustodyPending));
  EXPECT_EQ((*owner)->LatestCloseNotice()->reason, kCloseGuardFailure);
  (*other)->Cancel();
}

TEST_F(CustodyTest, NewForSessionRefusals) {
  auto custody = NewCustody();
  auto slot = custody->Reserve(ctx_);
  auto driver = std::make_shared<RecordingDriver>();
  ASSERT_TRUE((*slot)->NewForSession(ctx_, driver).ok());
  // A slot takes one lease only. This refusal comes before the driver is asked and does not cancel
  // the slot.
  EXPECT_TRUE((*slot)->NewForSession(ctx_, driver).error().SameAs(ErrCustodyState));
  // A failed open cancels the slot.
  auto second = custody->Reserve(ctx_);
  // The background session is refused by the free NewForSession, after the slot's own checks have
  // passed, which is the path that cancels the slot.
  EXPECT_TRUE(Is((*second)->NewForSession(base::Background(), driver).error(), ErrLeaseInvalid));
  EXPECT_EQ((*second)->Snapshot().status, "cancelled");
}

TEST_F(CustodyTest, SessionEndMakesSlotReleased) {
  auto custody = NewCustody();
  auto slot = custody->Reserve(ctx_);
  auto [session, end_session] = base::WithCancel(ctx_);
  auto driver = std::make_shared<RecordingDriver>();
  auto owner = (*slot)->NewForSession(session, driver);
  ASSERT_TRUE(owner.ok());
  ASSERT_FALSE((*owner)->Apply(Key("KeyQ", true)));
  end_session();
  // The slot turns pending as soon as the session ends and released only after the timer thread
  // has closed the lease, so the final status has to be polled for.
  ASSERT_TRUE(Eventually([&] { return (*slot)->Snapshot().status == "released"; }));
  EXPECT_EQ(driver->Calls().back(), "key KeyQ up");
  // The slot shows released slightly before the notice is stored, but both happen under one hold
  // of the owner's lock. LatestCloseNotice takes that lock, so the notice is there by now.
  EXPECT_EQ((*owner)->LatestCloseNotice()->reason, kCloseLeaseEnded);
}

// Leaves the error empty, so an error text in the result can only have been filled in by
// RedactCustodySnapshot.
CustodySnapshot Snap(uint64_t epoch, std::string status, int keys = 0, int buttons = 0) {
  return CustodySnapshot{epoch, std::move(status), keys, buttons, 0, false, ""};
}

TEST(CustodySnapshotTest, Redact) {
  // Both counts sit exactly on their upper bounds, 87 and 3, and must be kept; the next two
  // snapshots go one over.
  CustodySnapshot ok{3, "pending", 87, 3, 2, true, ""};
  struct Case {
    const char* name;
    std::optional<CustodySnapshot> in;
    std::optional<std::string> error;  // none: redacted away
  } cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"pending bounds", ok, "REMOTE_INPUT_RELEASE_PENDING"},
      {"88 keys", Snap(3, "pending", 88, 0), std::nullopt},
      {"4 buttons", Snap(3, "pending", 0, 4), std::nullopt},
      {"epoch 0", Snap(0, "pending"), std::nullopt},
      {"status", Snap(3, "gone"), std::nullopt},
      {"unresolved", Snap(3, "unresolved"), "REMOTE_INPUT_RELEASE_FAILED"},
      {"active", CustodySnapshot{3, "active", 0, 0, 0, false, "X"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = RedactCustodySnapshot(c.in);
    // Absent and empty differ here: no expected error means the snapshot is dropped, while ""
    // means it is kept with its error cleared, as the "X" of the active case must be.
    ASSERT_EQ(out.has_value(), c.error.has_value());
    if (out) {
      EXPECT_EQ(out->error, *c.error);
    }
  }
}

}  // namespace
}  // namespace kestry::remoteinput

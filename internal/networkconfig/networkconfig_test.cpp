/*
 * Checks the authority's request rules through Apply and Snapshot: ids, versions, roles, bounds,
 * the pending queue and the grant. The fixture holds an authority with three services and helpers
 * that build a request from the current state, so a test changes just the fields it is about.
 * Versions start at 1, and the expected numbers follow from counting the applied grants, edits and
 * approvals before them. Errors are compared by their text.
 */
#include "internal/networkconfig/networkconfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestry::networkconfig {
namespace {

const std::vector<std::string> kTargets = {"127.0.0.1:22", "10.0.0.2:80", "[::1]:8080"};

class AuthorityTest : public ::testing::Test {
 protected:
  Authority a{kTargets};
  int next = 0;

  // Takes a fresh id and the versions of the moment. A request built before another one is applied
  // may therefore be out of date when it is sent.
  Request Req(std::string kind) {
    Snapshot s = a.Snapshot();
    Request r;
    r.ID = "r" + std::to_string(next++);
    r.Kind = std::move(kind);
    r.Version = s.Version;
    r.GrantVersion = s.GrantVersion;
    return r;
  }
  // Starts from the service as it stands, because the authority compares an edit with the current
  // record: the target must match, and a remote edit is judged by which fields differ.
  Request Edit(int64_t index, std::function<void(Service&)> change) {
    Request r = Req("edit");
    r.Index = index;
    r.Service = (*a.Snapshot().Services)[size_t(index)];
    change(r.Service);
    return r;
  }
  // Applied as the provider, since a remote grant is refused. On a fresh authority it takes both
  // versions from 1 to 2.
  ApplyResult EnableGrant(bool direct = false) {
    Request g = Req("grant");
    g.Grant = a.Snapshot().Grant;
    g.Grant.Enabled = true;
    g.Grant.Direct = direct;
    return a.Apply(g, true);
  }
};

TEST_F(AuthorityTest, FreshState) {
  Snapshot s = a.Snapshot();
  EXPECT_EQ(s.Protocol, "kestry.network.config.v1");
  EXPECT_TRUE(s.Supported);
  EXPECT_EQ(s.Version, 1u);
  EXPECT_EQ(s.GrantVersion, 1u);
  EXPECT_EQ(s.Grant, (Grant{false, false, true, true, true, 32, 3600}));
  ASSERT_TRUE(s.Services.has_value());
  ASSERT_EQ(s.Services->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*s.Services)[i], (Service{kTargets[i], "", false, 32, 0}));
  }
  EXPECT_FALSE(s.LocalPaused.has_value());
  EXPECT_EQ(s.Result, "");
  EXPECT_EQ(s.ResultID, "");
  // An absent localPaused is written as null, while the empty pending list is written as [] and
  // the line ends with a newline.
  EXPECT_EQ(Line(s),
            "{\"localPaused\":null,\"protocol\":\"kestry.network.config.v1\",\"supported\":true,"
            "\"version\":1,\"grantVersion\":1,\"grant\":{\"enabled\":false,\"direct\":false,"
            "\"pause\":true,\"name\":true,\"limits\":true,\"maxConnections\":32,"
            "\"maxIdleSeconds\":3600},\"services\":[{\"target\":\"127.0.0.1:22\",\"name\":\"\","
            "\"paused\":false,\"maxConnections\":32,\"idleSeconds\":0},{\"target\":"
            "\"10.0.0.2:80\",\"name\":\"\",\"paused\":false,\"maxConnections\":32,"
            "\"idleSeconds\":0},{\"target\":\"[::1]:8080\",\"name\":\"\",\"paused\":false,"
            "\"maxConnections\":32,\"idleSeconds\":0}],\"pending\":[],\"result\":\"\","
            "\"resultId\":\"\"}\n");
}

TEST_F(AuthorityTest, FailedRequestsStillUseTheirIds) {
  Request stale = Req("edit");
  stale.Version = 7;
  ApplyResult r = a.Apply(stale, true);
  EXPECT_EQ(r.Err.text(), "NETWORK_CONFIG_VERSION_CONFLICT");
  EXPECT_EQ(r.Snapshot.Result, "NETWORK_CONFIG_VERSION_CONFLICT");
  EXPECT_EQ(r.Snapshot.ResultID, stale.ID);
  EXPECT_EQ(a.Apply(stale, true).Err.text(), "NETWORK_CONFIG_DUPLICATE");

  Request unknown = Req("local-pause");
  EXPECT_EQ(a.Apply(unknown, false).Err.text(), "NETWORK_CONFIG_OPERATION_INVALID");
  EXPECT_EQ(a.Apply(unknown, false).Err.text(), "NETWORK_CONFIG_DUPLICATE");
  Request forbidden = Req("grant");
  EXPECT_EQ(a.Apply(forbidden, false).Err.text(), "NETWORK_CONFIG_FORBIDDEN");
  // Even the provider cannot reuse the id that the refused remote request spent.
  EXPECT_EQ(a.Apply(forbidden, true).Err.text(), "NETWORK_CONFIG_DUPLICATE");
}

TEST_F(AuthorityTest, RemembersTheLast512Ids) {
  Request first = Req("withdraw");  // fails (nothing pending) but uses its id
  first.ID = "id-0";
  EXPECT_EQ(a.Apply(first, true).Err.text(), "NETWORK_CONFIG_REQUEST_MISSING");
  // With id-0 this makes 512 remembered ids, exactly the limit.
  for (int i = 1; i < 512; ++i) {
    Request r = first;
    r.ID = "id-" + std::to_string(i);
    a.Apply(r, true).Err.IgnoreError();
  }
  // A duplicate returns before anything is stored, so this try neither refreshes id-0 nor pushes
  // out another.
  EXPECT_EQ(a.Apply(first, true).Err.text(), "NETWORK_CONFIG_DUPLICATE");
  Request r513 = first;
  r513.ID = "id-512";
  a.Apply(r513, true).Err.IgnoreError();
  // The 513th id displaced id-0. A missing request, not a duplicate, shows that it got past the id
  // check.
  EXPECT_EQ(a.Apply(first, true).Err.text(), "NETWORK_CONFIG_REQUEST_MISSING");
}

TEST_F(AuthorityTest, IdLengthIsCheckedAndNotRemembered) {
  Request r = Req("withdraw");
  r.ID = std::string(81, 'x');
  ApplyResult out = a.Apply(r, true);
  EXPECT_EQ(out.Err.text(), "NETWORK_CONFIG_REQUEST_INVALID");
  // Apply writes the outcome after the rules have run, so even a rejected id appears here.
  EXPECT_EQ(out.Snapshot.ResultID, r.ID);
  // Still invalid and not a duplicate: the length is tested before the id is stored.
  EXPECT_EQ(a.Apply(r, true).Err.text(), "NETWORK_CONFIG_REQUEST_INVALID");
  r.ID = "";
  EXPECT_EQ(a.Apply(r, true).Err.text(), "NETWORK_CONFIG_REQUEST_INVALID");
  r.ID = std::string(80, 'x');
  EXPECT_EQ(a.Apply(r, true).Err.text(), "NETWORK_CONFIG_REQUEST_MISSING");
}

TEST_F(AuthorityTest, WithdrawIgnoresVersions) {
  Request p = Req("permission");
  ASSERT_FALSE(a.Apply(p, false).Err);
  Request w = Req("withdraw");
  // Withdrawing is handled before the version test, so these wrong numbers do not matter.
  w.Version = 99;
  w.GrantVersion = 99;
  w.RequestID = p.ID;
  ApplyResult r = a.Apply(w, false);
  EXPECT_FALSE(r.Err) << r.Err.text();
  EXPECT_TRUE(r.Snapshot.Pending->empty());
  EXPECT_EQ(r.Snapshot.Version, 1u);
  EXPECT_EQ(r.Snapshot.Result, "applied");
}

TEST_F(AuthorityTest, PermissionQueueRules) {
  EXPECT_EQ(a.Apply(Req("permission"), true).Err.text(), "NETWORK_CONFIG_ROLE");
  ASSERT_FALSE(EnableGrant().Err);
  ASSERT_FALSE(a.Apply(Req("permission"), false).Err);
  for (int i = 0; i < 3; ++i) {
    // Queued edits leave the version alone, so the three can follow one another without a
    // conflict.
    ASSERT_FALSE(a.Apply(Edit(i, [](Service& s) { s.Name = "n"; }), false).Err);
  }
  EXPECT_EQ(a.Snapshot().Pending->size(), 4u);
  EXPECT_EQ(a.Apply(Req("permission"), false).Err.text(), "NETWORK_CONFIG_ALREADY_PENDING");
}

TEST(Authority, QueueFullAtSixteenPending) {
  std::vector<std::string> targets;
  // At least 16 targets are needed, because a service can have one edit waiting.
  for (int i = 0; i < 20; ++i) targets.push_back("10.0.0." + std::to_string(i + 1) + ":80");
  Authority a(targets);
  Request g;
  g.ID = "g";
  g.Kind = "grant";
  g.Version = 1;
  g.GrantVersion = 1;
  g.Grant = DefaultGrant();
  g.Grant.Enabled = true;
  ASSERT_FALSE(a.Apply(g, true).Err);
  auto edit = [&](int i) {
    Request r;
    r.ID = "e" + std::to_string(i);
    r.Kind = "edit";
    // Fixed at 2 because the grant above was applied once and queued edits do not raise it.
    r.Version = 2;
    r.GrantVersion = 2;
    r.Index = i;
    r.Service = (*a.Snapshot().Services)[size_t(i)];
    r.Service.Name = "x";
    return r;
  };
  for (int i = 0; i < 15; ++i) ASSERT_FALSE(a.Apply(edit(i), false).Err) << i;
  Request p;
  p.ID = "p";
  p.Kind = "permission";
  p.Version = 2;
  p.GrantVersion = 2;
  ASSERT_FALSE(a.Apply(p, false).Err);  // the 16th
  // Service 15 has no edit waiting, so the full queue is the reason for refusal.
  EXPECT_EQ(a.Apply(edit(15), false).Err.text(), "NETWORK_CONFIG_QUEUE_FULL");
  p.ID = "p2";
  // For a permission request the already-pending test runs before the size test, so it wins
  // although the queue is full.
  EXPECT_EQ(a.Apply(p, false).Err.text(), "NETWORK_CONFIG_ALREADY_PENDING");
  Snapshot s = a.Snapshot();
  EXPECT_EQ(s.Pending->size(), 16u);
  EXPECT_EQ(s.Version, 2u);
}

TEST_F(AuthorityTest, ApprovingPermissionSetsOnlyEnabled) {
  Request g = Req("grant");
  g.Grant = DefaultGrant();
  g.Grant.Direct = true;
  g.Grant.MaxConnections = 4;
  ASSERT_FALSE(a.Apply(g, true).Err);
  Request p = Req("permission");
  ASSERT_FALSE(a.Apply(p, false).Err);
  Request d = Req("decision");
  d.RequestID = p.ID;
  d.Approve = true;
  EXPECT_EQ(a.Apply(d, false).Err.text(), "NETWORK_CONFIG_FORBIDDEN");
  // The refused remote decision spent its id but left the request waiting, so a new id is enough.
  d.ID = "d2";
  ApplyResult r = a.Apply(d, true);
  ASSERT_FALSE(r.Err) << r.Err.text();
  // Direct and the cap of 4 survive; approval turned on Enabled alone.
  EXPECT_EQ(r.Snapshot.Grant, (Grant{true, true, true, true, true, 4, 3600}));
  // 1 to 2 by the grant, 2 to 3 by the approval; the same holds for the grant version.
  EXPECT_EQ(r.Snapshot.Version, 3u);
  EXPECT_EQ(r.Snapshot.GrantVersion, 3u);
  EXPECT_TRUE(r.Snapshot.Pending->empty());
}

TEST_F(AuthorityTest, DenialRemovesWithoutChange) {
  Request p = Req("permission");
  ASSERT_FALSE(a.Apply(p, false).Err);
  Request d = Req("decision");
  d.RequestID = p.ID;
  d.Approve = false;
  ApplyResult r = a.Apply(d, true);
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(r.Snapshot.Pending->empty());
  EXPECT_EQ(r.Snapshot.Version, 1u);
  EXPECT_EQ(r.Snapshot.GrantVersion, 1u);
  EXPECT_FALSE(r.Snapshot.Grant.Enabled);
  // Under a new id the failure comes from the empty queue and not from the id.
  d.ID = "again";
  EXPECT_EQ(a.Apply(d, true).Err.text(), "NETWORK_CONFIG_REQUEST_MISSING");
}

TEST_F(AuthorityTest, ApprovedEditRunsAsRemoteEdit) {
  ASSERT_FALSE(EnableGrant().Err);
  Request e = Edit(0, [](Service& s) { s.Name = "ssh"; });
  ASSERT_FALSE(a.Apply(e, false).Err);
  Request d = Req("decision");
  d.RequestID = e.ID;
  d.Approve = true;
  ApplyResult ok = a.Apply(d, true);
  ASSERT_FALSE(ok.Err) << ok.Err.text();
  EXPECT_EQ((*ok.Snapshot.Services)[0].Name, "ssh");
  // The grant made it 2 and the edit 3; an edit leaves the grant version at 2.
  EXPECT_EQ(ok.Snapshot.Version, 3u);
  EXPECT_EQ(ok.Snapshot.GrantVersion, 2u);
}

// Bounds are tested before permissions, and the provider's own edits below fail on them too. The
// name length, connection count and idle time are each one past their limit.
TEST_F(AuthorityTest, RemoteEditsOfTargetAreBoundsErrors) {
  ASSERT_FALSE(EnableGrant().Err);
  EXPECT_EQ(a.Apply(Edit(0, [](Service& s) { s.Target = "127.0.0.1:23"; }), false).Err.text(),
            "NETWORK_CONFIG_BOUNDS");
  EXPECT_EQ(a.Apply(Edit(0, [](Service& s) { s.Name = std::string(129, 'n'); }), true).Err.text(),
            "NETWORK_CONFIG_BOUNDS");
  EXPECT_EQ(a.Apply(Edit(0, [](Service& s) { s.MaxConnections = 33; }), true).Err.text(),
            "NETWORK_CONFIG_BOUNDS");
  EXPECT_EQ(a.Apply(Edit(0, [](Service& s) { s.IdleSeconds = 86401; }), true).Err.text(),
            "NETWORK_CONFIG_BOUNDS");
  Request outside = Edit(0, [](Service&) {});
  outside.Index = 3;
  EXPECT_EQ(a.Apply(outside, true).Err.text(), "NETWORK_CONFIG_TARGET_INVALID");
  outside.ID = "neg";
  outside.Index = -1;
  EXPECT_EQ(a.Apply(outside, true).Err.text(), "NETWORK_CONFIG_TARGET_INVALID");
}

TEST_F(AuthorityTest, QueuedRemoteEditsAndLocalEditsEmptyPending) {
  // Not enabled: remote edits are forbidden.
  EXPECT_EQ(a.Apply(Edit(0, [](Service& s) { s.Name = "a"; }), false).Err.text(),
            "NETWORK_CONFIG_FORBIDDEN");
  ASSERT_FALSE(EnableGrant().Err);
  ASSERT_FALSE(a.Apply(Edit(0, [](Service& s) { s.Name = "a"; }), false).Err);
  EXPECT_EQ(a.Apply(Edit(0, [](Service& s) { s.Name = "b"; }), false).Err.text(),
            "NETWORK_CONFIG_ALREADY_PENDING");
  ASSERT_FALSE(a.Apply(Edit(1, [](Service& s) { s.Paused = true; }), false).Err);
  Snapshot s = a.Snapshot();
  EXPECT_EQ(s.Pending->size(), 2u);
  EXPECT_EQ(s.Version, 2u);
  // Nothing changes until a decision: the name is still empty and the version still the grant's 2.
  EXPECT_EQ((*s.Services)[0].Name, "");
  // An applied edit of service 2 drops the waiting edits of services 0 and 1, which were made
  // against the older version.
  ApplyResult local = a.Apply(Edit(2, [](Service& x) { x.Name = "web"; }), true);
  ASSERT_FALSE(local.Err);
  EXPECT_TRUE(local.Snapshot.Pending->empty());
  EXPECT_EQ(local.Snapshot.Version, 3u);
  EXPECT_EQ((*local.Snapshot.Services)[2].Name, "web");
}

TEST_F(AuthorityTest, IdleTimeoutRulesForRemoteEdits) {
  ASSERT_FALSE(a.Apply(Edit(0, [](Service& s) { s.IdleSeconds = 600; }), true).Err);
  ASSERT_FALSE(EnableGrant().Err);
  // Going from 600 to 0 is refused although 0 is below the cap of 3600.
  EXPECT_EQ(a.Apply(Edit(0, [](Service& s) { s.IdleSeconds = 0; }), false).Err.text(),
            "NETWORK_CONFIG_FORBIDDEN");
  ASSERT_FALSE(a.Apply(Edit(1, [](Service& s) { s.IdleSeconds = 600; }), false).Err);
  EXPECT_EQ(a.Apply(Edit(2, [](Service& s) { s.IdleSeconds = 3601; }), false).Err.text(),
            "NETWORK_CONFIG_FORBIDDEN");
  // Only the edit of service 1 was queued: 0 to 600 stays within the cap, 3601 does not.
  EXPECT_EQ(a.Snapshot().Pending->size(), 1u);
}

TEST_F(AuthorityTest, CapsHoldEvenWithoutLimitsPermission) {
  // Allowed for the provider, whose edits are held to 86400 and not to the grant's cap.
  ASSERT_FALSE(a.Apply(Edit(0, [](Service& s) { s.IdleSeconds = 7200; }), true).Err);
  Request g = Req("grant");
  g.Grant = DefaultGrant();
  g.Grant.Enabled = true;
  g.Grant.Limits = false;
  g.Grant.Direct = true;
  ASSERT_FALSE(a.Apply(g, true).Err);
  // Only the name changes, but the service's idle time-out exceeds the cap.
  EXPECT_EQ(a.Apply(Edit(0, [](Service& s) { s.Name = "x"; }), false).Err.text(),
            "NETWORK_CONFIG_FORBIDDEN");
  EXPECT_EQ(a.Apply(Edit(1, [](Service& s) { s.MaxConnections = 2; }), false).Err.text(),
            "NETWORK_CONFIG_FORBIDDEN");
  // Renaming works here because this service's untouched limits, 32 and 0, are within the caps of
  // 32 and 3600.
  ASSERT_FALSE(a.Apply(Edit(1, [](Service& s) { s.Name = "ok"; }), false).Err);
}

TEST_F(AuthorityTest, DirectGrantAppliesAtOnce) {
  ASSERT_FALSE(EnableGrant(true).Err);
  ApplyResult r = a.Apply(Edit(1, [](Service& s) { s.Paused = true; }), false);
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE((*r.Snapshot.Services)[1].Paused);
  EXPECT_EQ(r.Snapshot.Version, 3u);
  EXPECT_EQ(r.Snapshot.GrantVersion, 2u);
  EXPECT_TRUE(r.Snapshot.Pending->empty());
}

TEST_F(AuthorityTest, GrantBounds) {
  // Each pair fails on one value. A refused grant leaves the versions as they were.
  for (auto [mc, idle] :
       std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {33, 0}, {1, 86401}, {1, -1}}) {
    Request g = Req("grant");
    g.Grant = DefaultGrant();
    g.Grant.MaxConnections = mc;
    g.Grant.MaxIdleSeconds = idle;
    EXPECT_EQ(a.Apply(g, true).Err.text(), "NETWORK_CONFIG_BOUNDS") << mc << " " << idle;
  }
  Request g = Req("grant");
  g.Grant = DefaultGrant();
  g.Grant.MaxConnections = 32;
  g.Grant.MaxIdleSeconds = 86400;
  EXPECT_FALSE(a.Apply(g, true).Err);
}

// Built by hand with fixed versions of 1, which fit because nothing was applied before.
TEST_F(AuthorityTest, InitialGrantShape) {
  Request g;
  g.ID = "initial-grant";
  g.Kind = "grant";
  g.Version = 1;
  g.GrantVersion = 1;
  g.Grant = DefaultGrant();
  g.Grant.Enabled = true;
  ApplyResult r = a.Apply(g, true);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Snapshot.Version, 2u);
  EXPECT_EQ(r.Snapshot.GrantVersion, 2u);
  EXPECT_EQ(r.Snapshot.Result, "applied");
  EXPECT_EQ(r.Snapshot.ResultID, "initial-grant");
}

}  // namespace
}  // namespace kestry::networkconfig

/*
 * Pins the wire form of the config records and the leniency of their decoding. Encoding is
 * compared byte for byte and then decoded back, while hand-written texts cover folded names,
 * duplicates, nulls and numeric limits. The last test checks the parser alone, since the duplicate
 * rules rely on it keeping repeated members.
 */
#include "internal/networkconfig/records.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/networkconfig/lenient_json.h"

namespace kestry::networkconfig {
namespace {

TEST(Records, RequestLineHasEveryMemberInOrder) {
  Request r;
  r.ID = "a<b>&c";
  r.Kind = "edit";
  r.Version = 3;
  r.GrantVersion = 2;
  r.Index = 1;
  r.Service = Service{"127.0.0.1:22", "ssh", true, 4, 60};
  r.Approve = false;
  EXPECT_EQ(Line(r),
            "{\"id\":\"a\\u003cb\\u003e\\u0026c\",\"kind\":\"edit\",\"version\":3,"
            "\"grantVersion\":2,\"index\":1,\"service\":{\"target\":\"127.0.0.1:22\","
            "\"name\":\"ssh\",\"paused\":true,\"maxConnections\":4,\"idleSeconds\":60},"
            "\"grant\":{\"enabled\":false,\"direct\":false,\"pause\":false,\"name\":false,"
            "\"limits\":false,\"maxConnections\":0,\"maxIdleSeconds\":0},\"approve\":false,"
            "\"requestId\":\"\"}\n");
  auto back = DecodeRequest(Line(r));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, r);
}

TEST(Records, LenientRequestDecoding) {
  // "ID" reaches the field through the case-blind pass and "id" through the exact one, so both
  // write ID and the later value stays. "SERVICE" sets Name and "service" sets Paused on the same
  // nested record.
  auto r = DecodeRequest(
      "  {\"ID\":\"x\",\"id\":\"y\",\"Kind\":\"edit\",\"unknown\":[1,{\"a\":2}],"
      "\"SERVICE\":{\"name\":\"n\"},\"service\":{\"paused\":true},\"index\":null,"
      "\"requestid\":\"q\"}  ");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->ID, "y");  // the later duplicate wins
  EXPECT_EQ(r->Kind, "edit");
  EXPECT_EQ(r->Service.Name, "n");  // objects merge like the peer's decoder
  EXPECT_TRUE(r->Service.Paused);
  EXPECT_EQ(r->Index, 0);
  EXPECT_EQ(r->RequestID, "q");
}

TEST(Records, RequestDecodingFailures) {
  // The number cases mark the edges: -1 does not fit an unsigned field, 9223372036854775808 is one
  // above the int64_t maximum, and 1.0 fails for its written fraction although its value is whole.
  // The byte \xff is not valid UTF-8.
  for (const char* text : {
           "",
           "   ",
           "{",
           "[]",
           "5",
           "\"s\"",
           "{\"version\":-1}",
           "{\"version\":1.5}",
           "{\"index\":1e3}",
           "{\"index\":9223372036854775808}",
           "{\"id\":5}",
           "{\"approve\":\"true\"}",
           "{\"service\":[]}",
           "{} {}",
           "{\"id\":\"\xff\"}",
           "{\"grant\":{\"maxConnections\":1.0}}",
       }) {
    EXPECT_FALSE(DecodeRequest(text).ok()) << text;
  }
  // null is no record at all: every field keeps its zero value.
  auto r = DecodeRequest("null");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Request());
  // The largest uint64_t and the smallest int64_t must still be accepted.
  EXPECT_TRUE(DecodeRequest("{\"version\":18446744073709551615}").ok());
  EXPECT_TRUE(DecodeRequest("{\"index\":-9223372036854775808}").ok());
}

TEST(Records, SnapshotRoundTripAndNullLists) {
  Snapshot s;
  s.LocalPaused = std::vector<int64_t>{3, 1};
  s.Protocol = std::string(Protocol);
  s.Supported = true;
  s.Version = 2;
  s.GrantVersion = 2;
  s.Services = std::vector<Service>{{"10.0.0.1:80", "", false, 32, 0}};
  // Present but empty: the comparison after the round trip would fail if [] came back as an absent
  // list.
  s.Pending = std::vector<Request>{};
  s.Result = "applied";
  s.ResultID = "initial-grant";
  auto back = DecodeSnapshot(Line(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);

  Snapshot empty;
  std::string line = Line(empty);
  EXPECT_NE(line.find("\"localPaused\":null"), std::string::npos);
  EXPECT_NE(line.find("\"services\":null,\"pending\":null"), std::string::npos);
  // The first member creates a list of one service, and the null after it must reset the optional,
  // not merely be ignored.
  auto cleared = DecodeSnapshot("{\"services\":[{\"target\":\"a\"}],\"services\":null}");
  ASSERT_TRUE(cleared.ok());
  EXPECT_FALSE(cleared->Services.has_value());
}

TEST(LenientJSON, KeepsDuplicateMembersInOrder) {
  // The parser neither merges nor folds names; picking the winner is left to decodeObject, which
  // needs all three members in input order.
  auto v = ParseLenient("{\"a\":1,\"A\":2,\"a\":3}");
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->Members().size(), 3u);
  EXPECT_EQ(v->Members()[2].first, "a");
  EXPECT_EQ(v->Members()[2].second.NumberText(), "3");
  // Nesting is bounded: 64 open arrays parse and 65 do not.
  std::string deep(65, '[');
  EXPECT_FALSE(ParseLenient(deep + std::string(65, ']')).ok());
  std::string ok(64, '[');
  EXPECT_TRUE(ParseLenient(ok + std::string(64, ']')).ok());
}

}  // namespace
}  // namespace kestry::networkconfig

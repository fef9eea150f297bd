/*
 * Checks token parsing and target validation at their edges through the two public functions.
 * Token cases compare the parsed fields or the error code text, and the target cases call Validate
 * directly with lists on either side of each address, port and count limit. A last test ties the
 * count error to the one networkbinding defines.
 */
#include "internal/networksession/selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestry::networksession {
namespace {

// Walks from the accepted shapes, a bare list and an object with either or both duration members,
// to the refused ones, and ends at the size limit.
TEST(Selection, TokenShapes) {
  Selection s = ParseSelectionWithDuration("network.v1:[\"127.0.0.1:22\"]");
  EXPECT_FALSE(s.err);
  EXPECT_EQ(s.targets, std::vector<std::string>{"127.0.0.1:22"});
  EXPECT_FALSE(s.allowRemote);
  EXPECT_EQ(s.minutes, 0);

  // The unknown member "other" must not disturb the rest of the object.
  s = ParseSelectionWithDuration(
      "network.v1:{\"targets\":[\"127.0.0.1:22\"],\"minutes\":60,\"allowRemote\":true,"
      "\"other\":1}");
  EXPECT_FALSE(s.err) << s.err.text();
  EXPECT_EQ(s.minutes, 60);
  EXPECT_TRUE(s.allowRemote);
  EXPECT_EQ(s.targets.size(), 1u);

  s = ParseSelectionWithDuration(
      "network.v1:{\"targets\":[\"127.0.0.1:22\"],\"networkMinutes\":4320}");
  EXPECT_FALSE(s.err);
  EXPECT_EQ(s.minutes, 4320);
  s = ParseSelectionWithDuration(
      "network.v1:{\"targets\":[\"127.0.0.1:22\"],\"minutes\":-1,\"networkMinutes\":-1}");
  EXPECT_FALSE(s.err);
  EXPECT_EQ(s.minutes, -1);

  struct Case {
    std::string token;
    std::string want;
  };
  // Each row breaks one rule. A fractional duration gives the target code because it fails while
  // the member is read, before the allowed lifetimes are compared. The public address stays
  // refused even with allowRemote set to true.
  std::vector<Case> cases = {
      {"network.v1:{\"targets\":[\"127.0.0.1:22\"],\"minutes\":60,\"networkMinutes\":1440}",
       "NETWORK_DURATION_INVALID"},
      {"network.v1:{\"targets\":[\"127.0.0.1:22\"],\"minutes\":30}", "NETWORK_DURATION_INVALID"},
      {"network.v1:{\"targets\":[\"127.0.0.1:22\"],\"minutes\":1.5}", "NETWORK_TARGET_INVALID"},
      {"network.v1:" + std::string(12001 - 11, ' '), "NETWORK_TARGET_INVALID"},
      {"network.v1:auto", "NETWORK_TARGET_INVALID"},
      {"network.v2:[\"127.0.0.1:22\"]", "NETWORK_TARGET_INVALID"},
      {"network.v1:[1]", "NETWORK_TARGET_INVALID"},
      {"network.v1:\"127.0.0.1:22\"", "NETWORK_TARGET_INVALID"},
      {"network.v1:[]", "NETWORK_TARGET_COUNT"},
      {"network.v1:{\"targets\":[\"8.8.8.8:53\"],\"allowRemote\":true}", "NETWORK_TARGET_INVALID"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSelectionWithDuration(c.token).err.text(), c.want) << c.token.substr(0, 80);
  }
  // Exactly 12000 bytes is still read.
  std::string body = "[\"127.0.0.1:22\"]";
  // The prefix is 11 bytes, so the trailing blanks bring the token to exactly 12000; the table
  // above has a blank body that makes 12001.
  std::string padded = "network.v1:" + body + std::string(12000 - 11 - body.size(), ' ');
  ASSERT_EQ(padded.size(), 12000u);
  EXPECT_FALSE(ParseSelectionWithDuration(padded).err);
}

TEST(Selection, ValidateTargets) {
  EXPECT_FALSE(Validate({"127.0.0.1:22", "10.1.2.3:443", "[::1]:8080", "[fd00::1]:80",
                         "172.16.0.1:1", "172.31.255.255:65535", "192.168.1.1:80",
                         "[::ffff:127.0.0.1]:22", "[::1%lo]:22", "127.255.255.254:9"}));
  for (const char* bad :
       {"8.8.8.8:53", "0.0.0.0:22", "127.0.0.1:0", "localhost:22", "224.0.0.1:5000",
        "172.32.0.1:80", "[::]:22", "[ff02::1]:22", "[fe80::1%eth0]:22", "::1:22",
        "127.0.0.1:65536", "127.0.0.1", "127.0.0.1:", "[::1]", "127.0.0.01:22",
        "[::ffff:8.8.8.8]:53", "[::1%]:22", "127.0.0.1:2x", " 127.0.0.1:22"}) {
    EXPECT_EQ(Validate({bad}).text(), "NETWORK_TARGET_INVALID") << bad;
  }
  EXPECT_EQ(Validate({"127.0.0.1:22", "127.0.0.1:22"}).text(), "NETWORK_TARGET_INVALID");
  EXPECT_EQ(Validate({}).text(), "NETWORK_TARGET_COUNT");
  std::vector<std::string> many;
  // Ports 1 to 129 make every entry distinct and valid, so only the count can fail; dropping one
  // leaves 128, which passes.
  for (int i = 0; i < 129; ++i) many.push_back("127.0.0.1:" + std::to_string(i + 1));
  EXPECT_EQ(Validate(many).text(), "NETWORK_TARGET_COUNT");
  many.pop_back();
  EXPECT_FALSE(Validate(many));
}

// A wrong number of targets is the binding's own code.
TEST(SelectionErrors, TargetCountIsTheBindingsCode) {
  EXPECT_TRUE(base::Is(ErrTargetCount, networkbinding::ErrTargetCount));
}

}  // namespace
}  // namespace kestry::networksession

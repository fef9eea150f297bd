/*
 * Checks the nickname rules, the conditions of a valid profile and the store's handling of
 * revisions. The first two tests run tables of cases against pure functions. The store test uses
 * one peer, one third member and the store's own identity, and each step builds on the rows left
 * by the steps before it.
 */
#include "internal/chat/profiles.h"

#include <gtest/gtest.h>

#include "internal/chat/store.h"
#include "internal/chat/store_test_util.h"
#include "internal/chat/test_util.h"

namespace kestry::chat {
namespace {

using base::Result;
using testing::MakeProfile;
using testing::Sign;
using testing::Sqlite;
using testing::TestIdentity;

TEST(Nickname, Rules) {
  struct Case {
    std::string name;
    std::string text;
    // No value means that the text must be refused with ErrInvalid.
    std::optional<std::string> want;
  };
  // Some literals are split in two because a hex escape takes in every hex digit that follows: the
  // A of "Ann" would otherwise become part of the escape. The line feed and carriage return cases
  // stand at the ends of the text to show that control characters are refused there and not
  // trimmed.
  const Case cases[] = {
      {"plain", "Ann", "Ann"},
      {"trimmed", "  Ann Lee \xE3\x80\x80", "Ann Lee"},
      {"no-break space inside", "Ann\xC2\xA0Lee", "Ann\xC2\xA0Lee"},
      {"line separator trimmed",
       "\xE2\x80\xA8"
       "Ann",
       "Ann"},
      {"80 bytes", std::string(80, 'a'), std::string(80, 'a')},
      {"80 bytes once trimmed", " " + std::string(80, 'a') + " ", std::string(80, 'a')},
      {"81 bytes", std::string(81, 'a'), std::nullopt},
      {"tab", "Ann\tLee", std::nullopt},
      {"line feed", "Ann\n", std::nullopt},
      {"carriage return", "\rAnn", std::nullopt},
      {"DEL", "Ann\x7f", std::nullopt},
      {"C1 control", "Ann\xC2\x85", std::nullopt},
      {"soft hyphen", "An\xC2\xADn", std::nullopt},
      {"zero width space", "An\xE2\x80\x8Bn", std::nullopt},
      {"left-to-right mark",
       "\xE2\x80\x8E"
       "Ann",
       std::nullopt},
      {"right-to-left override", "Ann\xE2\x80\xAE", std::nullopt},
      {"word joiner", "Ann\xE2\x81\xA0", std::nullopt},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "Ann",
       std::nullopt},
      {"only blanks", "   ", std::nullopt},
      {"empty", "", std::nullopt},
      {"broken UTF-8", "Ann\xC3", std::nullopt},
      {"emoji", "Ann \xF0\x9F\x98\x80", "Ann \xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = nickname(c.text);
    // The message shows the name that was wrongly accepted or the error that was wrongly returned.
    ASSERT_EQ(got.ok(), c.want.has_value()) << (got.ok() ? *got : got.error().text());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_TRUE(Is(got.error(), ErrInvalid));
    }
  }
}

TEST(Profile, Validity) {
  const Identity a = TestIdentity(1);
  const Identity b = TestIdentity(2);
  struct Case {
    std::string name;
    // A function, so that each profile is built inside the loop, under the trace that names its
    // case.
    std::function<Profile()> make;
    bool valid;
  };
  const Case cases[] = {
      {"as made", [&] { return MakeProfile(a, "Ann", 1); }, true},
      {"name with blanks around", [&] { return MakeProfile(a, " Ann ", 1); }, false},
      {"revision 0", [&] { return MakeProfile(a, "Ann", 0); }, false},
      {"other kind",
       [&] {
         Profile p = MakeProfile(a, "Ann", 1);
         p.Kind = "nickname.v2";
         // Signed again after the change, so the signature matches the altered text and the Kind
         // check is what must refuse the profile.
         Sign(p, a);
         return p;
       },
       false},
      {"member in upper case",
       [&] {
         Profile p = MakeProfile(a, "Ann", 1);
         for (char& c : p.Member) c = static_cast<char>(std::toupper(c));
         // The new signature covers the upper-case ID, which leaves the exact comparison with
         // keyID(Public) to fail.
         Sign(p, a);
         return p;
       },
       false},
      {"signed by another key",
       [&] {
         Profile p = MakeProfile(a, "Ann", 1);
         // Public still holds the key of a, so a signature made by b does not verify against it.
         Sign(p, b);
         return p;
       },
       false},
      {"no public key",
       [&] {
         Profile p = MakeProfile(a, "Ann", 1);
         // valid() has to return false before it dereferences the absent key.
         p.Public.reset();
         return p;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.make().valid(), c.valid);
  }
}

class ProfileStore : public testing::StoreTest {};

TEST_F(ProfileStore, RevisionsAndRelays) {
  Store& s = Open();
  const Identity peer = TestIdentity(2);
  const Identity third = TestIdentity(3);
  const Member pm = peer.Member();
  const std::string id = pm.ID;

  Result<Profile> none = s.Profile(id);
  // A member without a row is no error: the result is an empty profile with revision 0.
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Revision, 0);

  const Profile r5 = MakeProfile(peer, "Five", 5);
  EXPECT_FALSE(s.AcceptProfile(pm, r5));
  EXPECT_EQ(*s.Profile(id), r5);
  EXPECT_FALSE(s.AcceptProfile(pm, MakeProfile(peer, "Three", 3)));  // older: ignored
  EXPECT_EQ(s.Profile(id)->Name, "Five");
  EXPECT_FALSE(s.AcceptProfile(pm, r5));  // same again
  // Revision 5 is already taken by "Five", so another name under the same number is refused,
  // although it is properly signed.
  EXPECT_TRUE(Is(s.AcceptProfile(pm, MakeProfile(peer, "Other", 5)), ErrDenied));
  EXPECT_FALSE(s.AcceptProfile(pm, MakeProfile(peer, "Six", 6)));
  EXPECT_EQ(s.Profile(id)->Name, "Six");
  // Revision 6 replaced revision 5 in the same row.
  EXPECT_EQ(Sqlite(DB(s), "SELECT COUNT(*) FROM profiles;"), "1");

  // A peer relaying another member's valid profile, a key that differs from
  // the manifest's, an invalid profile, and a profile naming self.
  EXPECT_TRUE(Is(s.AcceptProfile(pm, MakeProfile(third, "Relay", 1)), ErrDenied));
  // The ID still matches the profile, so only the comparison of public keys can refuse it.
  Member wrong_key = pm;
  wrong_key.Public = third.Member().Public;
  EXPECT_TRUE(Is(s.AcceptProfile(wrong_key, MakeProfile(peer, "Seven", 7)), ErrDenied));
  // Revision 8 would win over the stored 6, but the leading blank makes the profile invalid before
  // revisions are compared.
  EXPECT_TRUE(Is(s.AcceptProfile(pm, MakeProfile(peer, " Padded", 8)), ErrDenied));
  // Peer and profile agree in ID and key here, which leaves the test against the store's own ID to
  // refuse it.
  EXPECT_TRUE(Is(s.AcceptProfile(s.Self(), MakeProfile(s.Identity(), "Me", 1)), ErrDenied));

  ASSERT_FALSE(s.AcceptProfile(third.Member(), MakeProfile(third, "Third", 1)));
  Result<std::map<std::string, Profile>> all = s.Profiles();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(id).Name, "Six");
  EXPECT_EQ(all->at(third.Member().ID).Name, "Third");

  // One row moved under another member's key spoils the whole read.
  Sqlite(DB(s), "UPDATE profiles SET sealed=(SELECT sealed FROM profiles WHERE member='" + id +
                    "') WHERE member='" + third.Member().ID + "';");
  // The copied bytes hold the peer's profile, sealed under the peer's key and naming the peer, so
  // they cannot pass as the third member's row.
  EXPECT_TRUE(Is(s.Profiles().error(), ErrInvalid));
  EXPECT_TRUE(Is(s.Profile(third.Member().ID).error(), ErrInvalid));
  // Reading a single member touches only that member's row, so the damage elsewhere does not
  // matter.
  EXPECT_TRUE(s.Profile(id).ok());
}

}  // namespace
}  // namespace kestry::chat

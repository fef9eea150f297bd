/*
 * Drives the chat Store through its public calls and then checks the outcome a second way, by
 * running SQL on the database file from outside, reading raw bytes or editing rows behind the
 * store's back. Signed manifests, messages and receipts are built with test identities and passed
 * in, and the expected answer is an exact error kind, a row count or an equal record. Many cases
 * are sequences on one store, where a step relies on the rows left by the steps before it, so
 * reordering calls changes what is tested. Recurring themes are that a repeated write succeeds
 * without a second row, that a refused write leaves nothing behind, and that a damaged row is
 * reported, not skipped.
 */
#include "internal/chat/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/chat/store_test_util.h"
#include "internal/chat/test_util.h"

namespace kestry::chat {
namespace {

using base::Error;
using testing::ConvID;
using testing::MakeManifest;
using testing::MakeMessage;
using testing::Mode;
using testing::NextEpoch;
using testing::ReadFile;
using testing::Sign;
using testing::Sqlite;
using testing::TestIdentity;

namespace fs = std::filesystem;

// Adds nothing to the shared fixture, so the state used below, such as root_, comes from the base
// class.
class Store_ : public testing::StoreTest {};

TEST_F(Store_, FilesModesPragmasAndClose) {
  Store& s = Open();
  const fs::path dir = s.dir();
  EXPECT_EQ(dir.parent_path(), fs::path(root_));
  // A search with rfind from position 0 can match only at the very start, so a result of 0 means
  // the name has this prefix.
  EXPECT_EQ(dir.filename().string().rfind("kestry-chat-ephemeral-", 0), 0u);
  EXPECT_EQ(Mode(s.dir()), 0700);
  EXPECT_EQ(Mode(DB(s)), 0600);
  EXPECT_TRUE(s.Identity().valid());
  EXPECT_EQ(s.Self().ID, s.Identity().Member().ID);
  EXPECT_EQ(Sqlite(DB(s), "PRAGMA user_version;"), "1");
  EXPECT_EQ(Sqlite(DB(s), "PRAGMA journal_mode;"), "wal");
  // The LIKE filter drops the indexes SQLite creates by itself. What remains is an exact list, so
  // a new table or index in the schema has to be added here in name order.
  EXPECT_EQ(Sqlite(DB(s),
                   "SELECT name FROM sqlite_master WHERE type IN ('table','index') AND "
                   "name NOT LIKE 'sqlite_%' ORDER BY name;"),
            "connection_policy\nflags\nmanifests\nmessages\nmessages_conv\nprofiles\nreceipts");
  // Something written so the WAL files exist.
  ASSERT_FALSE(s.SetFlag(ConvID(1), true, false));
  // Checked while the store is still open, because closing the last connection to a WAL database
  // normally removes this file.
  EXPECT_TRUE(fs::exists(DB(s) + "-wal"));

  // An Error converts to true when it holds a failure, so EXPECT_FALSE on a call that returns one
  // means the call succeeded.
  EXPECT_FALSE(s.Close());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(s.Identity().Private.size(), 0u);  // wiped and emptied
  EXPECT_TRUE(s.Identity().Name.empty());
  EXPECT_FALSE(s.Close());  // a second close succeeds
  // After Close every operation reports the closed database.
  EXPECT_TRUE(Is(s.Manifests().error(), ErrDatabaseClosed));
  EXPECT_TRUE(Is(s.Message(std::string(32, 'a')).error(), ErrDatabaseClosed));
  // Flags returns a plain value with no room for an error. When the database cannot be read it
  // answers both paused and left, the restrictive reading, and ConnectionAllowed likewise answers
  // false.
  const Flags f = s.Flags(ConvID(1));
  EXPECT_TRUE(f.paused && f.left);
  EXPECT_FALSE(s.ConnectionAllowed(ConvID(1), std::chrono::system_clock::now()));
}

TEST_F(Store_, OpenStoreIdentityChecksTheIdentityAndKeepsFiles) {
  const std::string dir = root_ + "/plain";
  fs::create_directory(dir);
  Identity broken = TestIdentity(3);
  // One flipped bit in the private key is enough to make the identity inconsistent. The refusal
  // must come before the database is created, which the missing chat.db confirms.
  broken.Private[33] ^= 1;
  EXPECT_TRUE(Is(openStoreIdentity(dir, std::move(broken), Options()).error(), ErrInvalid));
  EXPECT_FALSE(fs::exists(dir + "/chat.db"));
  Result<std::unique_ptr<Store>> s = openStoreIdentity(dir, TestIdentity(3), Options());
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE((*s)->Close());
  EXPECT_TRUE(fs::exists(dir + "/chat.db"));  // not ephemeral: files stay
  EXPECT_TRUE((*s)->Identity().valid());      // nor are its keys wiped
}

TEST_F(Store_, NameOver80BytesLeavesNothingBehind) {
  // 81 bytes is one over the limit and 80, tried below, is the longest name accepted. The root
  // must still be empty in between, so the refused open may not leave its temporary directory.
  Result<std::unique_ptr<Store>> s = OpenEphemeralStore(std::string(81, 'n'), Options());
  EXPECT_TRUE(Is(s.error(), ErrInvalid));
  EXPECT_TRUE(fs::is_empty(root_));
  Result<std::unique_ptr<Store>> ok = OpenEphemeralStore(std::string(80, 'n'), Options());
  EXPECT_TRUE(ok.ok());
}

TEST_F(Store_, DatabaseVersionAboveOneIsRefused) {
  // Version 0 is what SQLite reports for a file where it was never set; such a file is accepted
  // and stamped 1. Version 1 opens unchanged, and 2 is refused. The unrelated table t does not
  // stand in the way of opening.
  for (int version : {0, 1, 2}) {
    SCOPED_TRACE(version);
    const std::string dir = root_ + "/v" + std::to_string(version);
    fs::create_directory(dir);
    Sqlite(dir + "/chat.db",
           "CREATE TABLE t(x); PRAGMA user_version=" + std::to_string(version) + ";");
    Result<std::unique_ptr<Store>> s = openStoreIdentity(dir, TestIdentity(1), Options());
    if (version > 1) {
      EXPECT_TRUE(Is(s.error(), ErrDatabaseVersion));
      EXPECT_EQ(s.error().text(), "CHAT_DATABASE_VERSION");
      // The refused file still says 2, so opening must check the version before it writes its own.
      EXPECT_EQ(Sqlite(dir + "/chat.db", "PRAGMA user_version;"), "2");
    } else {
      ASSERT_TRUE(s.ok()) << s.error().text();
      EXPECT_FALSE((*s)->Close());
      EXPECT_EQ(Sqlite(dir + "/chat.db", "PRAGMA user_version;"), "1");
    }
  }
}

TEST_F(Store_, FlagsTableWithoutArchivedIsUpgraded) {
  const std::string dir = root_ + "/old";
  fs::create_directory(dir);
  const std::string db = dir + "/chat.db";
  // Builds a flags table that lacks the archived column and holds one paused conversation. The row
  // has to survive the upgrade: paused stays 1 and archived reads as false for it.
  Sqlite(db,
         "CREATE TABLE flags(conv TEXT PRIMARY KEY,paused INTEGER NOT NULL DEFAULT 0,"
         "leftchat INTEGER NOT NULL DEFAULT 0,readrow INTEGER NOT NULL DEFAULT 0);"
         "INSERT INTO flags(conv,paused,leftchat) VALUES('c',1,0);");
  Result<std::unique_ptr<Store>> s = openStoreIdentity(dir, TestIdentity(1), Options());
  ASSERT_TRUE(s.ok()) << s.error().text();
  Result<bool> archived = (*s)->Archived("c");
  ASSERT_TRUE(archived.ok());
  EXPECT_FALSE(*archived);
  EXPECT_TRUE((*s)->Flags("c").paused);
  // The first store is closed before the second open because the assignment further down runs
  // openStoreIdentity before it destroys the old store object.
  EXPECT_FALSE((*s)->Close());
  const std::string columns = Sqlite(db, "SELECT name FROM pragma_table_info('flags');");
  // The added column comes last, after the four that were there. Statements that rely on column
  // position would therefore be fragile; the queries here name their columns.
  EXPECT_EQ(columns, "conv\npaused\nleftchat\nreadrow\narchived");
  // A second open leaves the table as it is.
  s = openStoreIdentity(dir, TestIdentity(1), Options());
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE((*s)->Close());
  EXPECT_EQ(Sqlite(db, "SELECT name FROM pragma_table_info('flags');"), columns);
}

TEST_F(Store_, StrayFileMakesCloseReportTheDirectory) {
  Store& s = Open();
  const std::string dir = s.dir();
  { std::ofstream(dir + "/stray") << "x"; }
  // Close deletes its own files first and then fails on the directory, which is not empty. The
  // error text has to contain the path so that whoever reads it can find what was left behind.
  Error err = s.Close();
  EXPECT_TRUE(err);
  EXPECT_NE(err.text().find(dir), std::string::npos);
  EXPECT_FALSE(fs::exists(dir + "/chat.db"));
  EXPECT_FALSE(fs::exists(dir + "/chat.db-wal"));
  EXPECT_TRUE(fs::exists(dir + "/stray"));
}

TEST_F(Store_, SealedRowsOpenOnlyUnderTheirOwnKey) {
  Store& s = Open();
  Result<base::Bytes> sealed = s.seal("key-a", Encode(Receipt{}));
  ASSERT_TRUE(sealed.ok());
  // Sealing adds a fixed 28 bytes to the encoded record. Each of the cut lengths tried below, up
  // to 27, is shorter than that overhead and so cannot hold even an empty record.
  EXPECT_EQ(sealed->size(), Encode(Receipt{}).size() + 28);
  Receipt r;
  EXPECT_FALSE(s.decode("key-a", *sealed, &r));
  // The key string given to seal has to be repeated exactly in decode. This is what ties a sealed
  // value to its row and makes a copy placed elsewhere unreadable.
  EXPECT_TRUE(Is(s.decode("key-b", *sealed, &r), ErrInvalid));
  base::Bytes altered = *sealed;
  // Changing a single bit of the last byte must fail the whole decode instead of yielding a
  // slightly different record.
  altered.back() ^= 1;
  EXPECT_TRUE(Is(s.decode("key-a", altered, &r), ErrInvalid));
  for (size_t n : {0, 11, 12, 27}) {
    EXPECT_TRUE(Is(s.decode("key-a", base::ByteView(*sealed).first(n), &r), ErrInvalid)) << n;
  }
  // Two seals of one value differ (fresh nonce each time).
  EXPECT_NE(*s.seal("key-a", Encode(Receipt{})), *sealed);
}

// Messages to and from self in a conversation with two peers.
struct Conversation {
  Identity owner = TestIdentity(1, "owner");
  Identity peer = TestIdentity(2, "peer");
  Manifest man;
};

// Builds a three-member manifest, signed by the owner, that includes the store's own identity.
// Nothing is written to the store: a test that needs the manifest stored has to call PutManifest
// itself.
Conversation WithSelf(const Store& s, std::string conv = ConvID(1)) {
  Conversation c;
  c.man = MakeManifest(c.owner, {&c.owner, &c.peer, &s.Identity()}, std::move(conv));
  return c;
}

TEST_F(Store_, SealedColumnsHoldNoPlaintext) {
  Store& s = Open();
  Conversation c = WithSelf(s);
  ASSERT_FALSE(s.PutManifest(c.man));
  // The sent body starts with this same marker, so one needle covers both the received and the
  // sent message.
  const std::string body = "PLAINTEXT-MARKER-0123";
  ASSERT_TRUE(s.Receive(c.man, MakeMessage(c.owner, c.man, body, 1)).ok());
  ASSERT_TRUE(s.Send(c.man, body + "-own").ok());
  Profile p = testing::MakeProfile(c.peer, "Nick-Marker", 1);
  ASSERT_FALSE(s.AcceptProfile(c.peer.Member(), p));
  ASSERT_FALSE(s.SetConnectionExpiry(c.man.ID, "1h", std::chrono::system_clock::now()));
  // Look from outside: neither the SQL dump nor the raw files show any
  // record text.
  const std::string dump = Sqlite(DB(s), ".dump");
  // The WAL file is read along with the main file because recently committed pages may exist only
  // there.
  const std::string raw = ReadFile(DB(s)) + ReadFile(DB(s) + "-wal");
  for (const std::string& needle :
       {body, std::string("Nick-Marker"), std::string("\"kind\""), std::string("expiresAt"),
        std::string("Room"), base::Base64StdEncode(*c.owner.Member().Public)}) {
    SCOPED_TRACE(needle);
    EXPECT_EQ(dump.find(needle), std::string::npos);
    // The SQL dump prints blobs as hex, so unsealed text inside a blob would escape the plain
    // search and needs this second one.
    EXPECT_EQ(dump.find(base::HexEncode(base::AsBytes(needle))), std::string::npos);
    EXPECT_EQ(raw.find(needle), std::string::npos);
  }
  // Guards against an empty pass: the searches above mean something only if both messages really
  // are in the database.
  EXPECT_EQ(Sqlite(DB(s), "SELECT COUNT(*) FROM messages;"), "2");
}

TEST_F(Store_, BlobCopiedOntoAnotherRowIsRefused) {
  Store& s = Open();
  Conversation c = WithSelf(s);
  Conversation d = WithSelf(s, ConvID(2));
  ASSERT_FALSE(s.PutManifest(c.man));
  ASSERT_FALSE(s.PutManifest(d.man));
  Message a = MakeMessage(c.owner, c.man, "first", 1);
  Message b = MakeMessage(c.owner, c.man, "second", 2);
  ASSERT_TRUE(s.Receive(c.man, a).ok());
  ASSERT_TRUE(s.Receive(c.man, b).ok());
  ASSERT_FALSE(s.SetConnectionExpiry(c.man.ID, "1h", std::chrono::system_clock::now()));
  ASSERT_FALSE(s.SetConnectionExpiry(d.man.ID, "permanent", std::chrono::system_clock::now()));
  // Establishes that the connection is allowed before the tampering, so the refusal afterwards can
  // only come from the swapped blob.
  EXPECT_TRUE(s.ConnectionAllowed(d.man.ID, std::chrono::system_clock::now()));

  // Copies valid sealed values between rows of the same table. They were sealed by this very
  // store, so only the binding to the row's own key can expose them.
  Sqlite(DB(s), "UPDATE messages SET sealed=(SELECT sealed FROM messages WHERE id='" + a.ID +
                    "') WHERE id='" + b.ID +
                    "';"
                    "UPDATE connection_policy SET sealed=(SELECT sealed FROM connection_policy "
                    "WHERE conv='" +
                    c.man.ID + "') WHERE conv='" + d.man.ID + "';");
  EXPECT_TRUE(Is(s.Message(b.ID).error(), ErrInvalid));
  // The source row was left alone and must still open: damage to one message does not spread to
  // its neighbours.
  Result<Message> still = s.Message(a.ID);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(*still, a);
  EXPECT_TRUE(Is(s.ConnectionPolicy(d.man.ID).error(), ErrInvalid));
  // An unreadable policy counts as not allowed, even though the original one was permanent.
  EXPECT_FALSE(s.ConnectionAllowed(d.man.ID, std::chrono::system_clock::now()));

  // A manifest row under another conversation's key fails every chain read.
  Sqlite(DB(s), "UPDATE manifests SET sealed=(SELECT sealed FROM manifests WHERE conv='" +
                    c.man.ID + "') WHERE conv='" + d.man.ID + "';");
  EXPECT_TRUE(Is(s.Manifests().error(), ErrInvalid));
  // The third conversation has nothing to do with the damaged row, yet the put is refused: a write
  // does not step over a chain that fails to open.
  EXPECT_TRUE(Is(s.PutManifest(MakeManifest(c.owner, {&c.owner}, ConvID(3))), ErrInvalid));
}

TEST_F(Store_, ManifestRowWhoseEpochDisagreesWithItsColumnIsRefused) {
  Store& s = Open();
  Conversation c = WithSelf(s);
  ASSERT_FALSE(s.PutManifest(c.man));
  // The epoch column is stored in the clear next to the sealed manifest, which still says 1. The
  // two must agree, or the column could be edited to reorder a chain.
  Sqlite(DB(s), "UPDATE manifests SET epoch=2;");
  EXPECT_TRUE(Is(s.Manifests().error(), ErrInvalid));
}

TEST_F(Store_, ChainRule) {
  Store& s = Open();
  const Identity owner = TestIdentity(1);
  const Identity b = TestIdentity(2);
  const Identity c = TestIdentity(3);
  const std::string conv = ConvID(9);
  const Manifest e1 = MakeManifest(owner, {&owner}, conv);
  const Manifest e2 = NextEpoch(e1, owner, {&owner, &b});
  const Manifest e3 = NextEpoch(e2, owner, {&owner, &b, &c});
  Manifest e1_other = MakeManifest(owner, {&owner, &b}, conv);
  Manifest e2_other = NextEpoch(e1, owner, {&owner, &c});
  // The altered manifests from here on are signed again after the change, so that the broken chain
  // rule itself is tested and not a bad signature. Here the previous hash is taken over the
  // unsigned form of epoch 1 instead of the signed one.
  Manifest e2_unsigned_prev = e2;
  e2_unsigned_prev.Previous = e1.Unsigned().Hash();
  Sign(e2_unsigned_prev, owner);
  // Both the owner field and the signature move to the new member, which makes the manifest
  // consistent in itself. It is refused because the owner differs from that of epoch 1.
  Manifest e2_new_owner = NextEpoch(e1, b, {&owner, &b});
  e2_new_owner.Owner = b.Member().ID;
  Sign(e2_new_owner, b);
  Manifest e2_new_kind = e2;
  e2_new_kind.Kind = "private";
  Sign(e2_new_kind, owner);
  // Uses another conversation, so its refusal has to leave the chain under test at length 0.
  Manifest e1_with_prev = MakeManifest(owner, {&owner}, ConvID(10), 1, e1.Hash());
  // The one variant that is deliberately not signed again, so its signature no longer matches its
  // contents.
  Manifest e2_broken = e2;
  e2_broken.Name = "changed after signing";

  // One put and its expected effect. A default Error in want means success, and chain_after is the
  // number of epochs stored for conv once the step is done.
  struct Step {
    std::string name;
    Manifest m;
    Error want;
    size_t chain_after;
  };
  // Order matters, as a step meets the chain left by the earlier ones. Epoch 3 is a gap with 0 or
  // 1 epochs stored and succeeds once 2 are there. Sending a stored epoch again succeeds without
  // growing the chain, while a different manifest for a stored epoch is a conflict.
  const Step steps[] = {
      {"epoch 3 before 2", e3, ErrMembershipGap, 0},
      {"epoch 2 before 1", e2, ErrMembershipGap, 0},
      {"epoch 1 with a previous hash", e1_with_prev, ErrInvalid, 0},
      {"epoch 1", e1, Error(), 1},
      {"epoch 1 again", e1, Error(), 1},
      {"another epoch 1", e1_other, ErrMembershipConflict, 1},
      {"epoch 3 after 1", e3, ErrMembershipGap, 1},
      {"previous is the unsigned hash", e2_unsigned_prev, ErrInvalid, 1},
      {"owner changes", e2_new_owner, ErrInvalid, 1},
      {"kind changes", e2_new_kind, ErrInvalid, 1},
      {"invalid signature", e2_broken, ErrInvalid, 1},
      {"epoch 2", e2, Error(), 2},
      {"epoch 2 again", e2, Error(), 2},
      {"another epoch 2", e2_other, ErrMembershipConflict, 2},
      {"epoch 3", e3, Error(), 3},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    Error err = s.PutManifest(st.m);
    if (st.want) {
      EXPECT_TRUE(Is(err, st.want)) << err.text();
      // Stricter than the Is check above: the error must carry exactly the text of the expected
      // one, with nothing added around it.
      EXPECT_EQ(err.text(), st.want.text());
    } else {
      EXPECT_FALSE(err) << err.text();
    }
    Result<Chains> chains = s.Manifests();
    ASSERT_TRUE(chains.ok());
    const size_t n = chains->count(conv) ? chains->at(conv).size() : 0;
    EXPECT_EQ(n, st.chain_after);
  }
  Result<Chains> chains = s.Manifests();
  ASSERT_TRUE(chains.ok());
  EXPECT_EQ(chains->at(conv), (std::vector<Manifest>{e1, e2, e3}));
  // Counts the whole table, so neither the repeats nor the refused manifest of the other
  // conversation may have left a row.
  EXPECT_EQ(Sqlite(DB(s), "SELECT COUNT(*) FROM manifests;"), "3");
}

TEST_F(Store_, SixtyFourConversations) {
  Store& s = Open();
  const Identity owner = TestIdentity(1);
  std::vector<Manifest> firsts;
  // The counter is a uint8_t, so the loop ends only while kMaxConversations is at most 255.
  // ConvID(200) below must also lie outside the range filled here, which caps the limit at 200 for
  // this test.
  for (uint8_t i = 0; i < kMaxConversations; ++i) {
    firsts.push_back(MakeManifest(owner, {&owner}, ConvID(i)));
    ASSERT_FALSE(s.PutManifest(firsts.back())) << int(i);
  }
  Error err = s.PutManifest(MakeManifest(owner, {&owner}, ConvID(200)));
  EXPECT_TRUE(Is(err, ErrConversationLimit));
  EXPECT_EQ(err.text(), "CHAT_CONVERSATION_LIMIT");
  // A new epoch of an existing conversation is not limited, nor a repeat.
  EXPECT_FALSE(s.PutManifest(NextEpoch(firsts[5], owner, {&owner, &s.Identity()})));
  EXPECT_FALSE(s.PutManifest(firsts[0]));
  // Still at the limit: the refused conversation is absent, and the new epoch was added to an
  // existing entry.
  EXPECT_EQ(s.Manifests()->size(), kMaxConversations);
}

TEST_F(Store_, SendMakesSignedMessagesInSequence) {
  TimePoint now = FromUnixNanos(int64_t{1772357405} * 1000000000 + 120000000);
  StoreOptions o = Options();
  // The clock captures a local by reference. It is declared before the store and therefore
  // outlives it.
  o.clock = [&now] { return now; };
  Result<std::unique_ptr<Store>> opened = OpenEphemeralStore("me", o);
  ASSERT_TRUE(opened.ok());
  Store& s = **opened;
  // This manifest is never put into the store; Send works from the one it is handed.
  Conversation c = WithSelf(s);

  Result<Message> m1 = s.Send(c.man, "  hello  ");
  ASSERT_TRUE(m1.ok()) << m1.error().text();
  Result<Message> m2 = s.Send(c.man, "  hello  ");
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(m1->Sequence, 1);
  EXPECT_EQ(m2->Sequence, 2);
  EXPECT_NE(m1->ID, m2->ID);
  EXPECT_EQ(m1->Body, "  hello  ");
  // The clock's 120000000 nanoseconds become .12, with trailing zeros dropped from the fraction.
  EXPECT_EQ(m1->Created, "2026-03-01T09:30:05.12Z");
  EXPECT_EQ(m1->Author, s.Self().ID);
  // Targets are the members other than the author, sorted by ID. The order of the two IDs is not
  // known in advance, hence the sort here.
  std::vector<std::string> want{c.owner.Member().ID, c.peer.Member().ID};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*m1->Targets, want);
  EXPECT_TRUE(m1->valid(c.man));
  EXPECT_EQ(*s.Message(m1->ID), *m1);
  EXPECT_TRUE(s.Receipts(m1->ID)->empty());

  const Manifest alone = MakeManifest(s.Identity(), {&s.Identity()}, ConvID(2));
  // One byte over the limit, only whitespace, and a byte that cannot occur in UTF-8. The 4000-byte
  // body below is the longest accepted.
  for (const std::string& body :
       {std::string(4001, 'x'), std::string(" \n\t "), std::string("bad\xFF")}) {
    EXPECT_TRUE(Is(s.Send(c.man, body).error(), ErrInvalid));
  }
  // Self is the only member of this manifest, so there would be no target left to send to.
  EXPECT_TRUE(Is(s.Send(alone, "anyone?").error(), ErrInvalid));
  EXPECT_TRUE(s.Send(c.man, std::string(4000, 'x')).ok());
  // The refused sends used up no sequence number: the third message that succeeded got 3.
  EXPECT_EQ(Sqlite(DB(s), "SELECT seq FROM messages ORDER BY rowid;"), "1\n2\n3");
}

TEST_F(Store_, ReceiveStoresMessageAndOwnReceiptTogether) {
  Store& s = Open();
  Conversation c = WithSelf(s);
  const Message m = MakeMessage(c.owner, c.man, "hi", 1);
  Result<Receipt> r1 = s.Receive(c.man, m);
  ASSERT_TRUE(r1.ok()) << r1.error().text();
  Result<Receipt> r2 = s.Receive(c.man, m);
  ASSERT_TRUE(r2.ok());
  // Receiving the same message again hands back the first receipt, and the counts below confirm
  // that no second row was written.
  EXPECT_EQ(*r1, *r2);
  EXPECT_EQ(r1->Message, m.ID);
  EXPECT_EQ(r1->Hash, m.Hash());
  EXPECT_EQ(r1->Member, s.Self().ID);
  EXPECT_TRUE(verify(r1->Unsigned(), r1->Signature, s.Self().Public));
  EXPECT_EQ(Sqlite(DB(s), "SELECT COUNT(*) FROM messages; SELECT COUNT(*) FROM receipts;"), "1\n1");
  EXPECT_EQ(*s.Receipts(m.ID), std::vector<Receipt>{*r1});

  // Same ID, another body.
  Message changed = MakeMessage(c.owner, c.man, "other", 1, m.ID);
  EXPECT_TRUE(Is(s.Receive(c.man, changed).error(), ErrInvalid));
  // Not addressed to self.
  const Manifest without = MakeManifest(c.owner, {&c.owner, &c.peer}, ConvID(2));
  // The message is properly signed for its manifest, but self is not a member of it, which gives
  // ErrDenied and not ErrInvalid.
  EXPECT_TRUE(Is(s.Receive(without, MakeMessage(c.owner, without, "x", 1)).error(), ErrDenied));
  // Invalid for the manifest named.
  EXPECT_TRUE(Is(s.Receive(without, m).error(), ErrDenied));
  // Another ID with a stored (conversation, author, sequence): the
  // database's constraint failure, and neither row.
  const Message clash = MakeMessage(c.owner, c.man, "clash", 1);
  Result<Receipt> r = s.Receive(c.man, clash);
  // Error kinds nest: a constraint failure also counts as a database error, but not as a storage
  // one. Callers can therefore tell a clash apart from a failure to store.
  EXPECT_TRUE(Is(r.error(), ErrConstraint)) << r.error().text();
  EXPECT_TRUE(Is(r.error(), ErrDatabase));
  EXPECT_FALSE(Is(r.error(), ErrStorage));
  EXPECT_TRUE(Is(s.Message(clash.ID).error(), ErrNoRow));
  EXPECT_EQ(Sqlite(DB(s), "SELECT COUNT(*) FROM receipts;"), "1");
}

TEST_F(Store_, ReceiveLeavesNoMessageWhenTheReceiptInsertFails) {
  Store& s = Open();
  Conversation c = WithSelf(s);
  // The trigger makes the second half of Receive fail on demand. Message and receipt have to share
  // one transaction, or the message row would remain without its receipt.
  Sqlite(DB(s),
         "CREATE TRIGGER refuse BEFORE INSERT ON receipts BEGIN "
         "SELECT RAISE(ABORT,'receipts refused'); END;");
  const Message m = MakeMessage(c.owner, c.man, "hi", 1);
  Result<Receipt> r = s.Receive(c.man, m);
  ASSERT_FALSE(r.ok());
  // SQLite's own message has to survive into the error text.
  EXPECT_NE(r.error().text().find("receipts refused"), std::string::npos) << r.error().text();
  EXPECT_TRUE(Is(s.Message(m.ID).error(), ErrNoRow));
  EXPECT_EQ(Sqlite(DB(s), "SELECT COUNT(*) FROM messages;"), "0");
  // Once the trigger is gone the same message goes in whole.
  Sqlite(DB(s), "DROP TRIGGER refuse;");
  EXPECT_TRUE(s.Receive(c.man, m).ok());
  EXPECT_EQ(Sqlite(DB(s), "SELECT COUNT(*) FROM messages; SELECT COUNT(*) FROM receipts;"), "1\n1");
}

TEST_F(Store_, PutReceiptRules) {
  Store& s = Open();
  Conversation c = WithSelf(s);
  const Identity outsider = TestIdentity(7);
  Result<Message> sent = s.Send(c.man, "to both");
  ASSERT_TRUE(sent.ok());
  // The signer and the named member are separate arguments so that a case can pair one identity's
  // signature with another's ID.
  auto receipt = [&](const Identity& by, std::string member, std::string hash) {
    Receipt r;
    r.Message = sent->ID;
    r.Hash = std::move(hash);
    r.Member = std::move(member);
    Sign(r, by);
    return r;
  };
  const std::string hash = sent->Hash();
  const Receipt good = receipt(c.peer, c.peer.Member().ID, hash);

  // The message ID is changed without signing again, yet the answer is ErrNoRow and not ErrDenied,
  // so a missing message is reported ahead of a bad signature.
  Receipt unknown = good;
  unknown.Message = std::string(32, 'e');
  EXPECT_TRUE(Is(s.PutReceipt(c.man, unknown), ErrNoRow));

  struct Case {
    std::string name;
    Manifest man;
    Receipt r;
  };
  // The same conversation with the outsider as a member. The message was sent before to owner and
  // peer only, and its targets stay fixed, so joining later gives no right to a receipt for it.
  const Manifest with_outsider =
      MakeManifest(c.owner, {&c.owner, &c.peer, &s.Identity(), &outsider}, c.man.ID);
  // The last two cases use the good receipt with the wrong manifest. The same receipt is accepted
  // right after the loop with c.man, so the manifest alone causes the refusal.
  const Case denied[] = {
      {"member outside the manifest", c.man, receipt(outsider, outsider.Member().ID, hash)},
      {"member not a target", with_outsider, receipt(outsider, outsider.Member().ID, hash)},
      {"self's own receipt is not a target's", c.man, receipt(s.Identity(), s.Self().ID, hash)},
      {"another hash", c.man, receipt(c.peer, c.peer.Member().ID, std::string(64, '0'))},
      {"signed by another key", c.man, receipt(c.owner, c.peer.Member().ID, hash)},
      {"manifest of another epoch", NextEpoch(c.man, c.owner, {&c.owner, &c.peer, &s.Identity()}),
       good},
      {"manifest of another conversation",
       MakeManifest(c.owner, {&c.owner, &c.peer, &s.Identity()}, ConvID(5)), good},
  };
  for (const Case& cs : denied) {
    SCOPED_TRACE(cs.name);
    EXPECT_TRUE(Is(s.PutReceipt(cs.man, cs.r), ErrDenied));
  }
  EXPECT_FALSE(s.PutReceipt(c.man, good));
  EXPECT_FALSE(s.PutReceipt(c.man, good));
  EXPECT_EQ(*s.Receipts(sent->ID), std::vector<Receipt>{good});

  Result<MessagesPage> page = s.Messages(c.man.ID, 0);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->views.size(), 1u);
  // The message has two targets, owner and peer, and one of them has confirmed: 1 of 2.
  EXPECT_EQ(page->views[0].Delivered, 1);
  EXPECT_EQ(page->views[0].Total, 2);
  EXPECT_EQ(page->views[0].ReceivedBy, std::vector<std::string>{c.peer.Member().ID});
  const std::string view_json = Encode(page->views[0]);
  // A view is encoded as the message's own JSON with further fields appended. Cutting the closing
  // brace from the message's encoding leaves exactly the prefix the view must start with.
  EXPECT_EQ(view_json.rfind(Encode(*sent).substr(0, Encode(*sent).size() - 1), 0), 0u);
  EXPECT_NE(view_json.find(",\"delivered\":1,\"total\":2,\"receivedBy\":[\"" + c.peer.Member().ID +
                           "\"]}"),
            std::string::npos);
}

TEST_F(Store_, RecoverOwn) {
  Store& s = Open();
  Conversation c = WithSelf(s);
  EXPECT_TRUE(Is(s.RecoverOwn(c.man, MakeMessage(c.owner, c.man, "not mine", 1)), ErrDenied));
  Message mine = MakeMessage(s.Identity(), c.man, "mine", 4);
  // The body changes but the old signature stays, so the store refuses it even though self is the
  // author.
  Message bad = mine;
  bad.Body = "altered";
  EXPECT_TRUE(Is(s.RecoverOwn(c.man, bad), ErrDenied));
  EXPECT_FALSE(s.RecoverOwn(c.man, mine));
  EXPECT_FALSE(s.RecoverOwn(c.man, mine));
  EXPECT_TRUE(s.Receipts(mine.ID)->empty());
  EXPECT_EQ(*s.Message(mine.ID), mine);
  // Validly signed by self, but it reuses an ID that already holds a different message, hence
  // ErrInvalid and not ErrDenied.
  Message other_body = MakeMessage(s.Identity(), c.man, "other", 9, mine.ID);
  EXPECT_TRUE(Is(s.RecoverOwn(c.man, other_body), ErrInvalid));
  Result<Message> next = s.Send(c.man, "after");
  ASSERT_TRUE(next.ok());
  // The next sequence follows the highest one stored for self, 4, not the number of messages. The
  // refused message with sequence 9 has no influence.
  EXPECT_EQ(next->Sequence, 5);
}

TEST_F(Store_, AnIDTakenByAnotherAuthorKeepsBothMessagesAndTheirReceipts) {
  // One member copies the ID of another's message: whichever comes first,
  // both are stored, each with its own receipts, and the store reopens.
  const std::string dir = root_ + "/taken";
  fs::create_directory(dir);
  Result<std::unique_ptr<Store>> opened = openStoreIdentity(dir, TestIdentity(3), Options());
  ASSERT_TRUE(opened.ok());
  // The loop below points this at the reopened store. The reference s stays bound to the first
  // store, which is destroyed then, so code from the loop on must go through the pointer.
  Store* store = opened->get();
  Store& s = *store;
  Conversation c = WithSelf(s);
  const Manifest pair = MakeManifest(c.peer, {&c.peer, &s.Identity()}, ConvID(2));
  const Message original = MakeMessage(c.owner, c.man, "original", 1);
  const Message taken = MakeMessage(c.peer, c.man, "same id", 1, original.ID);
  // Same author and ID but another conversation: an author can use an ID only once in the whole
  // store, not once per conversation.
  const Message elsewhere = MakeMessage(c.peer, pair, "other conversation", 1, original.ID);
  const Message mine = MakeMessage(s.Identity(), c.man, "mine", 1, original.ID);
  ASSERT_TRUE(s.Receive(c.man, taken).ok());
  // The peer's own ID already names `taken`.
  EXPECT_TRUE(Is(s.Receive(pair, elsewhere).error(), ErrIDHeldByAuthor));
  Result<Receipt> got = s.Receive(c.man, original);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Hash, original.Hash());
  EXPECT_FALSE(s.RecoverOwn(c.man, mine));
  EXPECT_FALSE(s.RecoverOwn(c.man, mine));
  // The same author's second message under one ID is still refused.
  Error again = s.Receive(c.man, MakeMessage(c.owner, c.man, "changed", 2, original.ID)).error();
  // The changed message has sequence 2, so it does not collide on sequence and only the reused ID
  // can refuse it. ErrIDHeldByAuthor also counts as ErrInvalid, so callers testing for either one
  // are served.
  EXPECT_TRUE(Is(again, ErrInvalid));
  EXPECT_TRUE(Is(again, ErrIDHeldByAuthor));
  // Signed again after the change, so the refusal is about the held ID and not about the
  // signature.
  Message own_changed = mine;
  own_changed.Body = "changed";
  Sign(own_changed, s.Identity());
  EXPECT_TRUE(Is(s.RecoverOwn(c.man, own_changed), ErrIDHeldByAuthor));
  // A repeat of the second one returns its receipt without a write.
  Result<Receipt> repeat = s.Receive(c.man, original);
  ASSERT_TRUE(repeat.ok());
  EXPECT_EQ(*repeat, *got);

  // Receipts find their message by hash.
  auto receipt = [&](const Identity& by, const Message& m) {
    Receipt r{m.ID, m.Hash(), by.Member().ID, std::nullopt};
    Sign(r, by);
    return r;
  };
  EXPECT_FALSE(s.PutReceipt(c.man, receipt(c.peer, original)));
  EXPECT_FALSE(s.PutReceipt(c.man, receipt(c.owner, taken)));
  EXPECT_FALSE(s.PutReceipt(c.man, receipt(c.owner, taken)));
  Receipt nowhere = receipt(c.owner, taken);
  // The ID is held but no message under it has this hash, which gives ErrDenied; an unknown ID
  // would give ErrNoRow.
  nowhere.Hash = std::string(64, '0');
  Sign(nowhere, c.owner);
  EXPECT_TRUE(Is(s.PutReceipt(c.man, nowhere), ErrDenied));

  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // The same checks run twice, first on the open store and then after closing and reopening, which
  // shows that the result does not depend on anything kept in memory.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "open" : "reopened");
    Store& now = *store;
    Result<std::vector<Message>> held = now.HeldMessages(original.ID);
    ASSERT_TRUE(held.ok()) << held.error().text();
    // Messages sharing an ID come back in the order they were stored, and Message, which returns
    // just one, gives the first of them.
    EXPECT_EQ(*held, (std::vector<Message>{taken, original, mine}));
    EXPECT_EQ(*now.Message(original.ID), taken);
    // Each received message has self's receipt, written by Receive, plus the one put by its other
    // target. The message by self was recovered and has none.
    EXPECT_EQ(now.ReceiptsOf(original)->size(), 2u);
    EXPECT_EQ(now.ReceiptsOf(taken)->size(), 2u);
    EXPECT_TRUE(now.ReceiptsOf(mine)->empty());
    EXPECT_TRUE(now.HeldMessages(std::string(32, 'e'))->empty());
    Result<MessagesPage> page = now.Messages(c.man.ID, 0);
    ASSERT_TRUE(page.ok()) << page.error().text();
    ASSERT_EQ(page->views.size(), 3u);
    EXPECT_EQ(page->views[0].Body, "same id");
    EXPECT_EQ(sorted(page->views[0].ReceivedBy), sorted({now.Self().ID, c.owner.Member().ID}));
    EXPECT_EQ(page->views[1].Body, "original");
    EXPECT_EQ(sorted(page->views[1].ReceivedBy), sorted({now.Self().ID, c.peer.Member().ID}));
    EXPECT_EQ(page->views[2].Delivered, 0);
    Result<std::vector<Record>> records = now.Records(c.man.ID, 0, 10);
    ASSERT_TRUE(records.ok());
    ASSERT_EQ(records->size(), 3u);
    for (const Record& r : *records) EXPECT_EQ(r.Message.ID, original.ID);
    if (round == 0) {
      // Closed before the next line opens the same directory, since the assignment destroys the
      // old store only after the new one is open.
      ASSERT_FALSE(now.Close());
      opened = openStoreIdentity(dir, TestIdentity(3), Options());
      ASSERT_TRUE(opened.ok()) << opened.error().text();
      store = opened->get();
    }
  }
  // Three messages, and two receipts each for the two received ones, make 4. The repeated
  // receives, receipts and recoveries added no rows.
  EXPECT_EQ(Sqlite(dir + "/chat.db",
                   "SELECT COUNT(*) FROM messages; SELECT COUNT(*) FROM receipts;"
                   "PRAGMA user_version;"),
            "3\n4\n1");
}

TEST_F(Store_, PagingRecordsAndActivity) {
  Store& s = Open();
  Conversation c = WithSelf(s);
  EXPECT_EQ(*s.Activity(c.man.ID), 0);
  std::vector<Message> sent;
  for (int i = 1; i <= 120; ++i) {
    sent.push_back(MakeMessage(c.owner, c.man, "m" + std::to_string(i), i));
    ASSERT_TRUE(s.Receive(c.man, sent.back()).ok());
  }
  EXPECT_EQ(*s.Activity(c.man.ID), 120);
  EXPECT_EQ(*s.Activity(ConvID(77)), 0);

  struct Page {
    int64_t before;
    int64_t first, last, next;
  };
  // A page holds up to 50 messages, oldest first, and next is the row to pass as before for the
  // older page; 0 starts at the newest. With 120 rows: 71 to 120, then 21 to 70, then 1 to 20.
  // Before row 1 nothing is left, so next is 0, and first 0 with last -1 gives the expected size
  // -1 - 0 + 1 = 0.
  const Page pages[] = {{0, 71, 120, 71}, {71, 21, 70, 21}, {21, 1, 20, 1}, {1, 0, -1, 0}};
  for (const Page& p : pages) {
    SCOPED_TRACE(p.before);
    Result<MessagesPage> page = s.Messages(c.man.ID, p.before);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->next, p.next);
    ASSERT_EQ(static_cast<int64_t>(page->views.size()), p.last - p.first + 1);
    for (size_t i = 0; i < page->views.size(); ++i) {
      const MessageView& v = page->views[i];
      // Rows count from 1 and the vector from 0: on the first page, row 71 is sent[70]. The cast
      // compares only the message part of the view.
      EXPECT_EQ(static_cast<const Message&>(v), sent[static_cast<size_t>(p.first - 1) + i]);
      EXPECT_EQ(v.Delivered, 1);  // self's own receipt
      EXPECT_EQ(v.Total, 2);
    }
  }

  struct Limit {
    int64_t after;
    int limit;
    size_t want;
    int64_t first_row;
  };
  // The limit is clamped to the range 1 to 100: 0 and -5 both give one record and 500 gives 100.
  // The after row is excluded, so after 100 the 20 rows from 101 to 120 remain, and after 120
  // none.
  const Limit limits[] = {
      {0, 0, 1, 1},   {0, -5, 1, 1},       {0, 500, 100, 1},
      {0, 32, 32, 1}, {100, 100, 20, 101}, {120, 10, 0, 0},
  };
  for (const Limit& l : limits) {
    SCOPED_TRACE(l.limit);
    Result<std::vector<Record>> recs = s.Records(c.man.ID, l.after, l.limit);
    ASSERT_TRUE(recs.ok());
    ASSERT_EQ(recs->size(), l.want);
    if (l.want > 0) {
      EXPECT_EQ((*recs)[0].Row, l.first_row);
      EXPECT_EQ((*recs)[0].Message, sent[static_cast<size_t>(l.first_row - 1)]);
    }
  }
  EXPECT_EQ(s.Unread(c.man.ID), 120);
}

TEST_F(Store_, FlagsAndUnread) {
  Store& s = Open();
  Conversation c = WithSelf(s);
  Flags none = s.Flags(c.man.ID);
  EXPECT_FALSE(none.paused || none.left);
  EXPECT_EQ(none.read, 0);
  EXPECT_FALSE(*s.Archived(c.man.ID));
  ASSERT_FALSE(s.SetFlag(c.man.ID, true, false));
  EXPECT_TRUE(s.Flags(c.man.ID).paused);
  // SetFlag writes both values at once. Setting left with paused given as false therefore clears
  // the earlier pause; a caller changing one must pass the current value of the other.
  ASSERT_FALSE(s.SetFlag(c.man.ID, false, true));
  Flags f = s.Flags(c.man.ID);
  EXPECT_FALSE(f.paused);
  EXPECT_TRUE(f.left);
  EXPECT_EQ(Sqlite(DB(s), "SELECT conv,paused,leftchat,archived,readrow FROM flags;"),
            c.man.ID + "|0|1|0|0");

  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(s.Receive(c.man, MakeMessage(i == 2 ? c.peer : c.owner, c.man, "x", i)).ok());
  }
  ASSERT_TRUE(s.Send(c.man, "mine").ok());
  ASSERT_TRUE(s.Send(c.man, "mine too").ok());
  // Rows 1 to 3 were received and rows 4 and 5 are self's own, which do not count as unread.
  EXPECT_EQ(s.Unread(c.man.ID), 3);
  EXPECT_EQ(s.Unread(ConvID(50)), 0);
  // The read row counts from outside writers too (nothing here writes it).
  Sqlite(DB(s), "UPDATE flags SET readrow=2;");
  // With the read position at row 2, only row 3 is both later and written by someone else.
  EXPECT_EQ(s.Unread(c.man.ID), 1);
}

TEST_F(Store_, CreateConversationCommitsManifestAndPolicyTogether) {
  Store& s = Open();
  const TimePoint now = FromUnixNanos(int64_t{1000000} * 1000000000);
  const Manifest first = MakeManifest(s.Identity(), {&s.Identity()}, ConvID(1));
  // An expiry of "1d" is not among the accepted choices, whereas "1h" and "permanent" are used
  // successfully in these tests. The next call has a good expiry but starts at epoch 2, and a
  // conversation has to begin with epoch 1.
  EXPECT_TRUE(Is(s.CreateConversation(first, "1d", now), ErrInvalid));
  EXPECT_TRUE(Is(s.CreateConversation(NextEpoch(first, s.Identity(), {&s.Identity()}), "1h", now),
                 ErrInvalid));

  // A policy write that fails takes the manifest with it.
  Sqlite(DB(s),
         "CREATE TRIGGER refuse BEFORE INSERT ON connection_policy BEGIN "
         "SELECT RAISE(ABORT,'policy refused'); END;");
  Error err = s.CreateConversation(first, "1h", now);
  EXPECT_TRUE(Is(err, ErrDatabase)) << err.text();
  EXPECT_TRUE(s.Manifests()->empty());
  Sqlite(DB(s), "DROP TRIGGER refuse;");

  ASSERT_FALSE(s.CreateConversation(first, "1h", now));
  EXPECT_EQ(s.Manifests()->at(first.ID), std::vector<Manifest>{first});
  // The policy holds Unix seconds, the expiry first and the time it was set second: 1000000 plus
  // 3600 for one hour.
  EXPECT_EQ(*s.ConnectionPolicy(first.ID), (ConnectionPolicy{1000000 + 3600, 1000000}));
  // Unlike PutManifest, creating the same conversation twice is a conflict. Otherwise the second
  // call could replace the stored one-hour policy with a permanent one.
  EXPECT_TRUE(Is(s.CreateConversation(first, "permanent", now), ErrMembershipConflict));
  EXPECT_EQ(s.ConnectionPolicy(first.ID)->ExpiresAt, 1000000 + 3600);
}

TEST_F(Store_, ConcurrentReceiveSendAndActivity) {
  Store& s = Open();
  Conversation c = WithSelf(s);
  constexpr int kThreads = 3;
  constexpr int kEach = 8;
  // The threads count failures in an atomic, and the one assertion on it runs after they have been
  // joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kEach; ++i) {
        // Gives each thread its own block of sequences, 1 to 8, 9 to 16 and 17 to 24. Overlapping
        // numbers from one author would fail on the database constraint. The thread index is
        // captured by value because the loop goes on changing it.
        const int seq = t * kEach + i;
        if (!s.Receive(c.man, MakeMessage(c.owner, c.man, "r", seq)).ok()) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kEach; ++i) {
      if (!s.Send(c.man, "s").ok()) ++failures;
    }
  });
  threads.emplace_back([&] {
    int64_t last = 0;
    for (int i = 0; i < 200; ++i) {
      Result<int64_t> a = s.Activity(c.man.ID);
      // Other threads are adding messages meanwhile, so Activity may rise between two reads but
      // must not fall.
      if (!a.ok() || *a < last) ++failures;
      if (a.ok()) last = *a;
      (void)s.Unread(c.man.ID);
      (void)s.Flags(c.man.ID);
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 3 * 8 received plus 8 sent make 32. Only the 24 received ones have a receipt, as the count
  // below checks.
  EXPECT_EQ(*s.Activity(c.man.ID), kThreads * kEach + kEach);
  EXPECT_EQ(Sqlite(DB(s), "SELECT COUNT(*) FROM receipts;"), std::to_string(kThreads * kEach));
}

TEST_F(Store_, TwoStoresFedTheSameRecordsAgree) {
  Store& a = Open("a");
  Store& b = Open("b");
  const TimePoint now = std::chrono::system_clock::now();
  const Identity& ia = a.Identity();
  const Identity& ib = b.Identity();
  const Manifest e1 = MakeManifest(ia, {&ia}, ConvID(1));
  ASSERT_FALSE(a.CreateConversation(e1, "permanent", now));
  const Manifest e2 = NextEpoch(e1, ia, {&ia, &ib});
  ASSERT_FALSE(a.PutManifest(e2));
  // The second store has to be given the chain from its first epoch, although its own identity
  // joins only in the second; starting with e2 would be a membership gap.
  ASSERT_FALSE(b.PutManifest(e1));
  ASSERT_FALSE(b.PutManifest(e2));

  for (int round = 0; round < 3; ++round) {
    Result<Message> ma = a.Send(e2, "from a " + std::to_string(round));
    ASSERT_TRUE(ma.ok());
    // A message goes to the other store, and the receipt that store returns is carried back to the
    // sender. Without this return step the sender's copy would have no receipt and the stores
    // would differ.
    Result<Receipt> rb = b.Receive(e2, *ma);
    ASSERT_TRUE(rb.ok());
    ASSERT_FALSE(a.PutReceipt(e2, *rb));
    Result<Message> mb = b.Send(e2, "from b " + std::to_string(round));
    ASSERT_TRUE(mb.ok());
    Result<Receipt> ra = a.Receive(e2, *mb);
    ASSERT_TRUE(ra.ok());
    ASSERT_FALSE(b.PutReceipt(e2, *ra));
  }
  EXPECT_EQ(*a.Manifests(), *b.Manifests());
  Result<std::vector<Record>> ra = a.Records(e1.ID, 0, 100);
  Result<std::vector<Record>> rb = b.Records(e1.ID, 0, 100);
  ASSERT_TRUE(ra.ok() && rb.ok());
  ASSERT_EQ(ra->size(), 6u);
  ASSERT_EQ(rb->size(), 6u);
  // Hashes are compared as sets, so the final check asks for the same six messages, two for each
  // of three rounds, and not for the same row order.
  std::set<std::string> hashes_a, hashes_b;
  for (size_t i = 0; i < 6; ++i) {
    hashes_a.insert((*ra)[i].Message.Hash());
    hashes_b.insert((*rb)[i].Message.Hash());
    // Every message carries the receipt of its one target in both stores.
    const std::string id = (*ra)[i].Message.ID;
    EXPECT_EQ(*a.Receipts(id), *b.Receipts(id));
    EXPECT_EQ(a.Receipts(id)->size(), 1u);
  }
  EXPECT_EQ(hashes_a, hashes_b);
}

}  // namespace
}  // namespace kestry::chat

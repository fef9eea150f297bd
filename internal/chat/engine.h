// The chat's front object: one Engine over one Store. It creates
// conversations, sends, changes membership, keeps an invitation, and shows
// everything in a Snapshot.
//
//   Engine* e = Engine::NewWithLANStatus(ctx, store.get(), dial, lan, lan_err);
//   e->ShortDial = ...;              // once, before any invitation
//   auto snap = e->Snapshot();
//   e->Close();                      // then the store's owner closes it
//
// Locks: `ops_` serialises Send and the membership changes and is taken
// before the store's lock (each store call takes that inside); `mu_` guards
// the runs, the invitation and the last error for short sections only. The
// two are never held together.
#ifndef KESTRY_INTERNAL_CHAT_ENGINE_H_
#define KESTRY_INTERNAL_CHAT_ENGINE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/chat/conn.h"
#include "internal/chat/invitation.h"
#include "internal/chat/lan.h"
#include "internal/chat/native_dial.h"
#include "internal/chat/records.h"
#include "internal/chat/store.h"
#include "internal/chat/wire.h"
#include "internal/shortpairing/session.h"

namespace kestry::chat {

inline constexpr std::string_view CodeStorageFailed = "CHAT_STORAGE_FAILED";
inline constexpr std::string_view CodeLANUnavailable = "CHAT_LAN_UNAVAILABLE";
inline constexpr std::string_view CodeWordsUnavailable = "CHAT_WORDS_UNAVAILABLE";
inline constexpr std::string_view CodeWordsClosed = "CHAT_WORDS_CLOSED";
inline constexpr std::string_view kDefaultConversationName = "Kestry";
inline constexpr std::string_view kInvitationLinkPath = "/sessions";
inline constexpr std::string_view kInvitationFragmentPrefix = "chat.v1.";
inline constexpr size_t kInvitationSecretBytes = 32;
inline constexpr auto kInvitationLifetime = std::chrono::seconds(300);

// One conversation as the snapshot shows it: its latest manifest (member
// names replaced by their nicknames), then the local state.
struct ConversationView : Manifest {
  int64_t ConnectionExpiresAt = 0;
  bool ConnectionExpired = false;
  std::vector<std::string> Online;  // self first, then members online in manifest order
  bool Paused = false;
  bool Archived = false;
  bool Left = false;
  int64_t Unread = 0;
  int64_t activity = 0;  // for sorting only
};

struct Snapshot {
  chat::Member Self;
  std::vector<ConversationView> Conversations;
  std::string Error;
  LANStatus LAN;
};

// {"self":{member},"conversations":[...],"error":"","lan":{...}}; each
// conversation is its manifest's members followed by "connectionExpiresAt",
// "connectionExpired", "online", "paused", "archived", "left" and "unread";
// the LAN status leaves out "listenerFallback" when false and the two
// errors when empty.
std::string Encode(const Snapshot& snapshot);
std::string Encode(const LANStatus& status);

// (context, secret, creator) -> the frame transport of a three-word exchange.
using ShortDialFunc = std::function<base::Result<std::shared_ptr<shortpairing::Transport>>(
    const base::ContextPtr&, base::ByteView secret, bool creator)>;

// Construction settings. Only tests change anything but the origin.
struct EngineOptions {
  // The service site on which invitation links are made and accepted:
  // "https://host", no path.
  std::string invitation_origin = "https://kestry.invalid";
  Clock clock;  // empty: the system clock
  std::chrono::milliseconds invitation_lifetime = kInvitationLifetime;
  std::chrono::milliseconds offer_retry = std::chrono::seconds(2);
  std::chrono::milliseconds creator_linger = std::chrono::seconds(5);
  std::chrono::milliseconds joiner_ready_wait = std::chrono::seconds(10);
  shortpairing::SessionOptions short_session;
  std::chrono::milliseconds session_round = std::chrono::seconds(2);
  std::chrono::milliseconds reconcile_interval = std::chrono::seconds(2);
  std::chrono::milliseconds first_retry = std::chrono::seconds(1);
  std::chrono::milliseconds longest_retry = std::chrono::seconds(60);
  std::chrono::milliseconds native_dial_bound = std::chrono::seconds(15);
  // How a peer run waits out a back-off (the delay plus its jitter); an
  // error ends the run. Empty: a plain wait on the run's context. Tests
  // record the waits and return at once.
  std::function<base::Error(const base::Context&, const std::string& member,
                            std::chrono::milliseconds)>
      retry_sleep;
  // Told, one line each, of a peer's record that a session skipped because
  // it conflicts with a stored one (another author's message under the
  // same ID). Empty: not told anywhere.
  std::function<void(const std::string&)> note;
};

inline constexpr size_t kMaxPeerRuns = 32;

class Engine {
 public:
  // Never fails. `lan` may be null; `lan_error` set means the LAN failed to
  // open. The store must outlive the engine.
  static std::unique_ptr<Engine> NewWithLANStatus(const base::ContextPtr& ctx, Store* store,
                                                  Dial dial, std::shared_ptr<LANSide> lan,
                                                  base::Error lan_error,
                                                  EngineOptions options = {});
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Cancels every task, closes the LAN, waits for the tasks, wipes the
  // invitation secrets. Idempotent.
  void Close();

  // ErrStorage or a policy read's error; on error the snapshot is empty.
  base::Result<chat::Snapshot> Snapshot();
  // Signs and stores self's message (the sessions carry it). A body whose
  // "message" packet could not travel is ErrInvalid before anything is
  // signed or stored.
  base::Result<chat::Message> Send(std::string_view conv, std::string_view body);
  // The store's page, unchanged.
  base::Result<MessagesPage> Messages(std::string_view conv, int64_t before);

  base::Result<InviteView> Invite(std::string_view conv, std::string_view kind,
                                  std::string_view name);
  base::Result<InviteView> InviteWithExpiry(std::string_view conv, std::string_view kind,
                                            std::string_view name, std::string_view expiry);
  base::Result<InviteView> Join(std::string_view input);
  base::Result<InviteView> JoinWithExpiry(std::string_view input, std::string_view expiry);
  // A copy of the live invitation's view; ErrInvalid for any other ID.
  base::Result<InviteView> Invitation(std::string_view id);
  // The typed code to the live invitation's three-word exchange; ErrInvalid
  // when there is none.
  base::Error ConfirmWords(std::string_view id, std::string_view code);

  // Set once right after construction; none disables the three-word flow.
  ShortDialFunc ShortDial;

  // ---- used inside the chat ----
  base::Error RemoveMember(std::string_view conv, std::string_view member);
  base::Result<std::vector<Manifest>> addMember(std::string_view conv, const Member& member);
  base::Result<std::vector<Manifest>> pendingMember(std::string_view conv, const Member& member);
  // The latest manifest, with ErrDenied when the peer may not talk now.
  base::Error allowed(std::string_view conv, std::string_view peer, Manifest* latest = nullptr);
  base::Result<Manifest> latest(std::string_view conv);
  void fail(const base::Error& err);
  LANStatus lanStatus();
  void invitePhase(invitation* in, std::string_view phase, std::string_view code);
  // The invitation handshake over a link dialled with the invitation's
  // secret; the creator adds the joiner, the joiner stores the chain.
  base::Error inviteConnect(const base::ContextPtr& ctx, invitation* in, bool creator);
  // One sync session with a connected member; returns when it ends.
  base::Error session(const base::ContextPtr& ctx, Wire& w, const Member& peer);
  // Handles one packet of a session; an error ends the session.
  base::Error accept(Wire& w, const Member& peer, const Packet& p);
  // One reconcile pass.
  void reconcile();
  // The members with a run now (for tests and the snapshot).
  std::vector<std::string> runningPeers();
  // The three-word exchange on either side.
  base::Error words(const base::ContextPtr& ctx, invitation* in, bool creator);

 private:
  friend struct EngineTestAccess;
  Engine() = default;
  TimePoint now() const { return clock_(); }
  base::Result<Manifest> nextEpoch(const Manifest& latest, std::vector<Member> members);
  // The size of the "message" packet a body would make in `man`, at most.
  size_t messagePacketBound(const Manifest& man, std::string_view body) const;
  base::Result<InviteView> registerInvitation(std::shared_ptr<invitation> in);
  base::Error inviteCreator(Wire& w, const Member& peer, invitation* in, const std::string& conv);
  base::Error inviteJoiner(Wire& w, const Member& peer, invitation* in);
  void offerTask(std::shared_ptr<invitation> in);
  void schedule();
  void runPeer(base::ContextPtr ctx, Member p);
  void joinTask(std::shared_ptr<invitation> in);
  // Runs fn on a thread of its own named `name` (a literal), joined by Close
  // or, once it has ended, by the next spawn or reap. Once Close has begun,
  // fn runs on the caller's thread instead, under an ended context, so
  // callers never hold a lock here.
  void spawn(const char* name, std::function<void()> fn);
  // Joins the threads whose task has ended; the reconcile task calls it
  // after every pass.
  void reap();

  Store* store_ = nullptr;
  Dial dial_;
  std::shared_ptr<LANSide> lan_;
  std::string lan_error_;
  EngineOptions options_;
  Clock clock_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;

  base::Mutex ops_;
  base::Mutex mu_;
  struct peerRun {
    base::CancelFunc cancel;
    bool online = false;
  };
  std::map<std::string, peerRun> runs_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<invitation>> invites_ GUARDED_BY(mu_);
  std::string last_error_ GUARDED_BY(mu_);
  // Members removed at their "leave" whose session still runs: their runs
  // stay until it ends, so the answer reaches them.
  std::set<std::string> answering_ GUARDED_BY(mu_);
  base::TaskGroup tasks_;
  std::once_flag closed_;
};

// Every string of a record from a peer is valid UTF-8: a text that is not
// would come back re-encoded with a different hash.
bool peerText(const Manifest& m);
bool peerText(const Message& m);
bool peerText(const Receipt& r);
bool peerText(const Profile& p);
bool peerText(const Member& m);

}  // namespace kestry::chat

#endif  // KESTRY_INTERNAL_CHAT_ENGINE_H_

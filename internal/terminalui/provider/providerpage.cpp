/*
 * Runs a share from the choice of source to its end. A session's worker thread starts the
 * controller, polls its JSON state, decodes it and pushes snapshots into a queue of two. On the UI
 * side each update is copied into a plain providerPage record, which the key handler and the frame
 * functions read. That record has no lock, so it belongs to one thread; the queue and the
 * mutex-guarded id are what the two sides exchange. Stopping cancels the worker, closes the
 * controller, joins the thread and wipes the invitation.
 */
#include "internal/terminalui/provider/providerpage.h"

#include <algorithm>
#include <array>

#include "internal/base/bytes.h"
#include "internal/base/json.h"
#include "internal/terminalui/common/forms.h"
#include "internal/terminalui/common/frame.h"
#include "internal/terminalui/common/screenpages.h"
#include "internal/terminalui/common/text.h"

namespace kestry::terminalui {
namespace {

namespace json = base::json;

// Some of these texts also serve as markers: applyProviderUpdate() compares the status line with
// kCreating, kWordsConfirmed and kShareApproved to decide whether it may clear it. Set them
// through the constants, or the message will stay on screen.
constexpr std::string_view kCreating = "正在创建邀请…";
constexpr std::string_view kWordsConfirmed = "已确认短语核对，等待双方连接。";
constexpr std::string_view kShareApproved = "已授权本次共享；可随时按 Esc 停止。";
constexpr std::string_view kShareEnded = "邀请或连接已结束。";
constexpr std::string_view kStillCreating = "邀请仍在创建，请稍候";
constexpr std::string_view kChooseSource = "请先选择共享范围。";
constexpr std::string_view kRegionPending = "区域选择未完成，请重试或选择其他范围。";
constexpr std::string_view kDirectNoBitrate = "无压缩模式不使用目标码率。";

// A missing key leaves *out as it was, which is empty for a fresh snapshot. A key with a value of
// another kind, null included, is an error.
base::Error readText(const json::Value& obj, std::string_view key, std::string* out) {
  const json::Value* v = obj.Find(key);
  if (v == nullptr) return {};
  if (v->kind() != json::Value::Kind::kString) return json::ErrInvalid;
  *out = v->AsString();
  return {};
}

// A foreign text on one row.
std::string oneRow(std::string_view text) {
  // Line breaks and tabs that remain after cleaning would upset the one-row layout, so each
  // becomes a single space.
  std::string s = cleanTerminalText(text);
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\t', ' ');
  return s;
}

// Holds references to the rows and the layout, so it must not outlive the frame call that made it.
struct bodyWriter {
  std::vector<frameLine>& rows;
  const providerRows& r;
  // Leaves four cells free and stops growing at 104. Width 80 gives a body of 76 with a margin of
  // 2; width 120 gives 104 with a margin of 8.
  int body() const { return std::min(r.width - 4, 104); }
  std::string margin() const {
    return std::string(static_cast<size_t>(std::max((r.width - body()) / 2, 0)), ' ');
  }
  // A negative k counts from the bottom: with 24 rows, -2 is row 22. A row outside the frame is
  // dropped silently, so a short terminal loses lines but nothing is written out of bounds.
  void set(int k, std::string_view text, bool accented) {
    const int height = static_cast<int>(rows.size());
    const int i = k < 0 ? height + k : k;
    if (i < 0 || i >= height) return;
    frameLine& line = rows[static_cast<size_t>(i)];
    // Starts from an empty line so that no accent from earlier content stays behind.
    line = frameLine{};
    line.text = margin() + fitCells(text, body());
    if (accented) line.style = r.accent;
  }
};

// Must hold before providerSources is indexed; it is false for an empty list even though
// sourceIndex is then 0.
bool sourceInRange(const providerPage& p) {
  return p.sourceIndex >= 0 && p.sourceIndex < static_cast<int>(p.providerSources.size());
}

template <typename T, size_t N>
T cycled(const std::array<T, N>& list, const T& current, int delta, const T& fallback,
         bool* found) {
  for (size_t i = 0; i < N; ++i) {
    if (list[i] == current) {
      *found = true;
      const int n = static_cast<int>(N);
      // The remainder of a negative number is negative in C++, hence the second step. With three
      // entries, index 0 and delta -1, (-1 % 3 + 3) % 3 gives 2, the last entry.
      return list[static_cast<size_t>(((delta + static_cast<int>(i)) % n + n) % n)];
    }
  }
  *found = false;
  return fallback;
}

}  // namespace

// One known member of the wrong type rejects the whole snapshot, so callers never see a
// half-filled one.
base::Result<providerSnapshot> decodeProviderSnapshot(std::string_view text) {
  auto v = json::ReadStrict(text);
  if (!v.ok()) return v.error();
  if (v->kind() != json::Value::Kind::kObject) return json::ErrInvalid;
  providerSnapshot s;
  for (auto [key, out] : {std::pair{"id", &s.ID}, {"phase", &s.Phase}, {"error", &s.Error}}) {
    if (base::Error err = readText(*v, key, out)) return err;
  }
  // Without a pairing object the pairing fields stay empty and the seconds 0; a pairing that is
  // present but not an object is refused.
  if (const json::Value* pairing = v->Find("pairing"); pairing != nullptr) {
    if (pairing->kind() != json::Value::Kind::kObject) return json::ErrInvalid;
    providerPairing& pp = s.Pairing;
    for (auto [key, out] : {std::pair{"phase", &pp.Phase},
                            {"link", &pp.Link},
                            {"words", &pp.Words},
                            {"code", &pp.Code},
                            {"error", &pp.Error}}) {
      if (base::Error err = readText(*pairing, key, out)) return err;
    }
    if (const json::Value* rs = pairing->Find("remainingSeconds"); rs != nullptr) {
      auto n = rs->ToInt64();
      if (!n.ok()) return n.error();
      pp.RemainingSeconds = *n;
    }
  }
  return s;
}

base::Result<std::vector<desktopcapture::Source>> loadProviderSources() {
  return base::Error::New(std::string(kNoLocalCapture));
}

// ---- The share ----

providerSession::providerSession(const base::ContextPtr& ctx,
                                 std::shared_ptr<providerController> controller)
    : controller_(std::move(controller)) {
  // The session gets its own child context, so polling ends when either the caller's context or
  // stop() cancels it.
  std::tie(ctx_, cancel_) = base::WithCancel(ctx);
}

std::unique_ptr<providerSession> providerSession::startProviderWithOptions(
    const base::ContextPtr& ctx, std::unique_ptr<providerController> controller,
    std::string feature, std::string source, int minutes, screenvideo::Options options,
    std::chrono::nanoseconds poll) {
  std::unique_ptr<providerSession> s(new providerSession(ctx, std::move(controller)));
  // The thread keeps a raw pointer to the session. This holds because the session lives on the
  // heap at a fixed address and its destructor joins the thread before any member goes away.
  s->task_ = std::thread([p = s.get(), feature = std::move(feature), source = std::move(source),
                          minutes, options = std::move(options),
                          poll] { p->run(feature, source, minutes, options, poll); });
  return s;
}

// The cancel in stop() ends the poll wait, so the join waits at most for a controller call in
// progress. Destroying a thread that is still joinable would terminate the program.
providerSession::~providerSession() {
  stop();
  if (task_.joinable()) task_.join();
}

void providerSession::run(std::string feature, std::string source, int minutes,
                          screenvideo::Options options, std::chrono::nanoseconds poll) {
  std::string id;
  auto done = [&] {
    // Best effort: the share ends with the controller's Close either way.
    if (!id.empty()) (void)controller_->Stop(id);
    // Closed only after the last publish, so that the reader can still take the final update and
    // then see the end.
    updates_.Close();
    controller_->Close();
  };
  auto started = controller_->StartWithOptions(feature, source, minutes, options);
  if (!started.ok()) {
    publish({std::nullopt, started.error()});
    done();
    return;
  }
  id = *started;
  {
    // From here on approve() and confirmWords() reach the controller; before this they report that
    // the invitation is still being created.
    base::MutexLock lock(mu_);
    id_ = id;
  }
  // The wait comes before the first read too, so the first snapshot arrives one poll interval
  // after the start. Cancellation ends the wait and the loop.
  while (!base::SleepFor(*ctx_, std::chrono::duration_cast<base::Clock::duration>(poll))) {
    auto text = controller_->State(id);
    if (!text.ok()) {
      publish({std::nullopt, text.error()});
      break;
    }
    auto state = decodeProviderSnapshot(*text);
    if (!state.ok()) {
      publish({std::nullopt, state.error()});
      break;
    }
    // Worked out before the publish below, which moves the snapshot away.
    const bool ended = !state->Error.empty() || !state->Pairing.Error.empty() ||
                       state->Phase == "closed" || state->Pairing.Phase == "failed";
    publish({std::move(*state), {}});
    if (ended) break;
  }
  done();
}

// When both places are taken, the oldest update gives way: with A and B waiting, publishing C
// leaves B and C. A snapshot carries the full state, so a dropped one costs only an intermediate
// step. After cancellation nothing more is published.
void providerSession::publish(providerUpdate update) {
  if (ctx_->IsDone()) return;
  // Pushes a copy because the update is needed again if the queue is full. Any other outcome,
  // success included, ends here.
  if (!base::Is(updates_.TryPush(update), base::ErrQueueFull)) return;
  updates_.TryPop();
  if (ctx_->IsDone()) return;
  // Full again only when the UI thread is gone; the update is then moot.
  (void)updates_.TryPush(std::move(update));
}

base::Error providerSession::withID(const std::function<base::Error(const std::string&)>& op) {
  std::string id;
  {
    // The lock covers only the copy of the id. The controller call runs without it, so a slow call
    // does not block the worker's access to the id. The controller must therefore accept calls
    // from the UI thread while the worker polls it.
    base::MutexLock lock(mu_);
    id = id_;
  }
  if (id.empty()) return base::Error::New(std::string(kStillCreating));
  return op(id);
}

base::Error providerSession::approve() {
  return withID([this](const std::string& id) { return controller_->Approve(id); });
}

base::Error providerSession::confirmWords() {
  return withID([this](const std::string& id) { return controller_->ConfirmWords(id, ""); });
}

void providerSession::stop() {
  // Cancels first, so that errors the worker gets from the closed controller are not published as
  // failures. The worker closes the controller again when it finishes, so Close() must tolerate
  // repeated calls. This does not wait for the thread; the destructor does.
  cancel_();
  controller_->Close();
}

// ---- The pages ----

std::string providerResolutionLabel(int64_t height) {
  return height == 0 ? "自动" : std::to_string(height) + "p";
}

std::string providerBitrateLabel(int64_t mbps, std::string_view compression) {
  // Tested before the number, because a rate may still be stored from another mode.
  if (compression == "direct") return "无压缩模式不适用";
  return mbps == 0 ? "自动" : std::to_string(mbps) + " Mbps";
}

// Choosing a concrete value in cases 1 to 4 also turns automatic off, so that the manual choice
// counts. Case 0 is a toggle, for which the direction makes no difference.
std::string cycleProviderOption(providerPage& p, int delta) {
  screenvideo::Options& o = p.providerOptions;
  bool found = false;
  switch (p.sourceOptionIndex) {
    case 0:
      o.Automatic = !o.Automatic;
      break;
    case 1: {
      static const std::array<std::string, 3> kCompressions = {"direct", "light", "extreme"};
      o.Compression = cycled(kCompressions, o.Compression, delta, o.Compression, &found);
      o.Automatic = false;
      break;
    }
    case 2: {
      static constexpr std::array<int64_t, 5> kRates = {20, 30, 50, 60, 120};
      // Wraps at both ends: 120 with +1 gives 20, and 20 with -1 gives 120. A rate not in the
      // list, such as 25, becomes 20.
      o.FPS = cycled(kRates, o.FPS, delta, int64_t{20}, &found);
      o.Automatic = false;
      break;
    }
    case 3: {
      static constexpr std::array<int64_t, 5> kHeights = {0, 720, 1080, 1440, 2160};
      o.MaxHeight = cycled(kHeights, o.MaxHeight, delta, int64_t{0}, &found);
      o.Automatic = false;
      break;
    }
    case 4: {
      // Refuses before anything is changed, so the stored rate and the automatic flag stay as they
      // are.
      if (o.Compression == "direct") return std::string(kDirectNoBitrate);
      static constexpr std::array<int64_t, 7> kRates = {0, 2, 5, 10, 20, 50, 100};
      o.BitrateMbps = cycled(kRates, o.BitrateMbps, delta, int64_t{0}, &found);
      o.Automatic = false;
      break;
    }
    default:
      break;
  }
  return std::string();
}

void moveProviderSelection(providerPage& p, screenPage page, int delta) {
  // An empty list yields 0 instead of a division by zero. Index 0 with -1 among five options gives
  // 4.
  auto wrap = [delta](int index, int n) { return n <= 0 ? 0 : ((index + delta) % n + n) % n; };
  if (page == screenSource) {
    p.sourceIndex = wrap(p.sourceIndex, static_cast<int>(p.providerSources.size()));
  } else if (page == screenSourceOptions) {
    // The count must match the cases of cycleProviderOption() and the rows of
    // frameProviderOptions().
    p.sourceOptionIndex = wrap(p.sourceOptionIndex, 5);
  }
}

void resetProviderOptions(providerPage& p) {
  p.sourceIndex = 0;
  p.providerOptions = screenvideo::Options{};
  p.providerOptions.Compression = "light";
  p.providerOptions.FPS = 30;
  p.providerOptions.Automatic = true;
  p.sourceOptionIndex = 0;
}

screenPage enterProviderSources(const providerPage& p, std::string& status) {
  if (!sourceInRange(p)) {
    status = kChooseSource;
    return screenSource;
  }
  // This entry stands for a region not yet chosen, so it cannot be shared as it is and the list
  // stays open.
  if (p.providerSources[static_cast<size_t>(p.sourceIndex)].ID == "region-select") {
    status = kRegionPending;
    return screenSource;
  }
  return screenSourceOptions;
}

// Every refusal comes before stopProvider(), so a failed attempt leaves a share that is already
// running untouched.
screenPage enterProviderOptions(providerPage& p, const base::ContextPtr& ctx,
                                const providerControllerFactory& factory, bool remote, int minutes,
                                std::string& status) {
  if (!sourceInRange(p)) {
    status = kChooseSource;
    return screenSourceOptions;
  }
  if (base::Error err = p.providerOptions.Validate()) {
    status = safeProviderError(err);
    return screenSourceOptions;
  }
  // Calling an empty std::function throws, so an unset factory is treated like one that returns no
  // controller.
  std::unique_ptr<providerController> controller = factory ? factory() : nullptr;
  if (!controller) {
    status = safeProviderError(kNoLocalCapture);
    return screenSourceOptions;
  }
  // Waits for the old share's thread to finish before the new session starts. A duration of 0
  // minutes then becomes 60.
  stopProvider(p);
  p.provider = providerSession::startProviderWithOptions(
      ctx, std::move(controller), remote ? "remote" : "screen",
      p.providerSources[static_cast<size_t>(p.sourceIndex)].ID, minutes != 0 ? minutes : 60,
      p.providerOptions);
  // Clears the old share's id and phase, which stopProvider() keeps; otherwise the page would
  // describe the previous share until the first update.
  p.providerState = providerSnapshot{};
  p.providerFailed = false;
  status = kCreating;
  return screenProvide;
}

// Can block, since dropping the session joins its thread. It may be called without a share and
// repeatedly. Id, phase and error stay in the record, so test p.provider to learn whether a share
// is running.
void stopProvider(providerPage& p) {
  if (p.provider) {
    p.provider->stop();
    p.provider.reset();
  }
  base::Wipe(p.providerState.Pairing.Link);
  base::Wipe(p.providerState.Pairing.Words);
  base::Wipe(p.providerState.Pairing.Code);
}

bool providerOffersInvitation(const providerPage& p) {
  const providerSnapshot& s = p.providerState;
  return p.provider && (!s.Pairing.Words.empty() || !s.Pairing.Link.empty()) &&
         s.Phase != "active" && s.Phase != "closed" && s.Phase != "failed";
}

void handleProviderKey(providerPage& p, providerPageHost& host, uint8_t key) {
  // Works in every state, with or without a share.
  if (key == 'q') {
    stopProvider(p);
    host.returnHome();
    return;
  }
  if (!p.provider) {
    if (key == 10 || key == 13) host.returnHome();
    return;
  }
  const providerSnapshot& s = p.providerState;
  // Copying stops once the share has failed or closed, even while the session object still exists.
  if (!p.providerFailed && s.Phase != "failed" && s.Phase != "closed") {
    if (key == 'C' || key == 'c') {
      host.requestClipboard(s.Pairing.Words, "三词短码");
      return;
    }
    if (key == 'L' || key == 'l') {
      host.requestClipboard(s.Pairing.Link, "邀请链接");
      return;
    }
  }
  if (key != 'A' && key != 'a') return;
  // The words are asked about before the share itself, so one press of A answers one question.
  // frameProviderShare() tests in the same order, which keeps the prompt and the effect of A in
  // step.
  if (s.Pairing.Phase == "words-approval") {
    const base::Error err = p.provider->confirmWords();
    host.setStatus(err ? safeProviderError(err) : std::string(kWordsConfirmed));
  } else if (s.Phase == "approval") {
    const base::Error err = p.provider->approve();
    host.setStatus(err ? safeProviderError(err) : std::string(kShareApproved));
  }
}

void applyProviderUpdate(providerPage& p, providerPageHost& host, const providerUpdate& u) {
  if (u.state) {
    p.providerState = *u.state;
    const providerSnapshot& s = p.providerState;
    const std::string& status = host.status();
    // Clears only the creation notice; any other message set in the meantime stays.
    if (!s.ID.empty() && status == kCreating) host.setStatus("");
    // The confirmations are dropped once the state shows the next step, so they do not linger
    // beside a newer prompt.
    if ((s.Pairing.Phase == "words-verification" || s.Phase == "approval" || s.Phase == "active") &&
        (host.status() == kWordsConfirmed || host.status() == kShareApproved)) {
      host.setStatus("");
    }
    // The share's own error takes precedence over the pairing's.
    const std::string& failure = !s.Error.empty() ? s.Error : s.Pairing.Error;
    if (!failure.empty()) {
      host.setStatus(safeProviderError(failure));
      p.providerFailed = true;
    }
  }
  if (u.err) {
    host.setStatus(safeProviderError(u.err));
    p.providerFailed = true;
  }
}

void applyProviderEnd(providerPage& p, providerPageHost& host) {
  stopProvider(p);
  // After a failure its reason stays on the status line instead of being replaced by the general
  // end text.
  if (!p.providerFailed) host.setStatus(std::string(kShareEnded));
}

void frameProviderSources(std::vector<frameLine>& rows, const providerPage& p,
                          const providerRows& r) {
  bodyWriter w{rows, r};
  w.set(6, "选择这次允许对方看到的范围 · 会话 " + r.durationLabel, true);
  // Eleven rows are kept for the surroundings. With height 24 there are 13 visible entries;
  // selecting index 15 makes the first one 3, so entries 3 to 15 fill rows 8 to 20 with the
  // selection at the bottom.
  const int visible = std::max(r.height - 11, 1);
  const int first = p.sourceIndex >= visible ? p.sourceIndex - visible + 1 : 0;
  const int n = static_cast<int>(p.providerSources.size());
  for (int i = first, row = 8; i < n && i < first + visible; ++i, ++row) {
    const desktopcapture::Source& s = p.providerSources[static_cast<size_t>(i)];
    std::string text = s.Title;
    if (!s.App.empty()) text += " · " + s.App;
    const bool selected = i == p.sourceIndex;
    w.set(row, std::string(selected ? ">" : " ") + " " + oneRow(text), selected);
  }
  w.set(-2, "  ↑↓ 选范围   Enter 调整画质   Esc 返回", false);
}

void frameProviderOptions(std::vector<frameLine>& rows, const providerPage& p,
                          const providerRows& r) {
  bodyWriter w{rows, r};
  // Without a source in range there is nothing to name; the page's Enter
  // refuses in that case.
  w.set(6,
        sourceInRange(p)
            ? "画面设置 · " + oneRow(p.providerSources[static_cast<size_t>(p.sourceIndex)].Title)
            : std::string("画面设置"),
        true);
  const screenvideo::Options& o = p.providerOptions;
  std::string compression;
  if (o.Compression == "direct") compression = "无压缩";
  if (o.Compression == "light") compression = "轻度压缩";
  if (o.Compression == "extreme") compression = "极限压缩";
  // The order is the meaning of sourceOptionIndex: the row marked here is the one that
  // cycleProviderOption() changes.
  const std::array<std::string, 5> options = {
      std::string("自动调节：") + (o.Automatic ? "开启" : "关闭"),
      "压缩方式：" + compression,
      "目标帧率：" + std::to_string(o.FPS) + " FPS",
      "分辨率上限：" + providerResolutionLabel(o.MaxHeight),
      "目标码率：" + providerBitrateLabel(o.BitrateMbps, o.Compression),
  };
  for (int i = 0; i < 5; ++i) {
    const bool selected = i == p.sourceOptionIndex;
    w.set(8 + i, (selected ? "> " : "  ") + options[static_cast<size_t>(i)], selected);
  }
  w.set(14, "会话有效期：" + r.durationLabel + "；邀请本身短时有效。", false);
  w.set(-2, "  ↑↓ 选设置   ←→ 调整   Enter 创建邀请   Esc 返回来源", false);
}

void frameProviderShare(std::vector<frameLine>& rows, const providerPage& p,
                        const providerRows& r) {
  bodyWriter w{rows, r};
  const providerSnapshot& s = p.providerState;
  // Tested first because the snapshot outlives the session and may still hold an id or an active
  // phase. An empty id after that means no snapshot with an id has arrived yet.
  if (!p.provider) {
    w.set(6, "连接已结束。按 Enter 返回功能列表。", true);
  } else if (s.ID.empty()) {
    w.set(6, "正在检查本机设备并创建邀请…", true);
  } else if (s.Phase == "active") {
    w.set(6, "本次共享已开始。按 Esc 可立即结束。", true);
  } else {
    w.set(6, "邀请已创建；把短语或链接发给要连接的人。", true);
  }
  if (!s.Pairing.Words.empty()) w.set(8, "配对短语：" + oneRow(s.Pairing.Words), true);
  if (!s.Pairing.Link.empty()) {
    w.set(10, "邀请链接（仅本次有效）：", false);
    int row = 11;
    for (const std::string& line : wrapWords(oneRow(s.Pairing.Link), w.body())) {
      // Keeps a long link off the prompt and the key hints. At height 24 it may use rows 11 to 19;
      // row 20 belongs to the prompt.
      if (row >= r.height - 4) break;
      w.set(row++, line, false);
    }
  }
  if (s.Pairing.Phase == "words-approval") {
    w.set(-4, "对方请求短语配对。确认身份后按 A，随后把核对码告诉对方。", true);
  } else if (s.Pairing.Phase == "words-verification") {
    w.set(-4, "请将本机核对码 " + oneRow(s.Pairing.Code) + " 告诉对方，由对方输入完成核对。", true);
  } else if (s.Phase == "approval") {
    // The consent text names mouse and keyboard control only for the remote feature, so r.remote
    // has to match the feature the share was started with.
    w.set(-4,
          std::string("对方已接入。允许本次") + (r.remote ? "屏幕画面和鼠标键盘控制" : "屏幕画面") +
              "？按 A 授权。",
          true);
  } else if (s.Phase != "active") {
    w.set(-4, "正在等待对方加入；预检画面不会发送给对方。", false);
  }
  std::string keys;
  if (!p.provider) {
    keys = "  Enter 返回功能列表";
  } else if (s.Phase == "approval" || s.Pairing.Phase == "words-approval") {
    keys = "  A 确认当前步骤   C 复制短码   L 复制链接   Esc 拒绝并结束";
  } else if (!s.Pairing.Words.empty() || !s.Pairing.Link.empty()) {
    keys = "  C 复制短码   L 复制链接   Esc/q 停止邀请";
  } else {
    keys = "  Esc/q 停止邀请或连接";
  }
  w.set(-2, keys, false);
}

}  // namespace kestry::terminalui

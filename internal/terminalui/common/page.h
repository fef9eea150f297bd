// The page interface of the workspace. Each page family (its own folder and
// library) owns its pages and its state and implements these two
// interfaces; the shell keeps the router from page numbers to pages, the
// input decoder, the loop and the shared rows, and reaches a family only
// through them. Everything here runs on the workspace's one UI thread.
#ifndef KESTRY_INTERNAL_TERMINALUI_COMMON_PAGE_H_
#define KESTRY_INTERNAL_TERMINALUI_COMMON_PAGE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/terminalui/common/frame.h"
#include "internal/terminalui/common/screenpages.h"

namespace kestry::terminalui {

// The period of the loop's ticks, on which frames are drawn.
inline constexpr std::chrono::milliseconds kTick{33};

// What a page reaches of the shell: the shared fields and the shell's own
// moves. The shell implements it; a page holds a reference for its life.
class pageShell {
 public:
  virtual ~pageShell() = default;
  virtual void showPage(screenPage page) = 0;
  // The current page and the terminal's size in cells.
  virtual screenPage page() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // The shared input rows: the form's text and cursor, the running page's
  // typed line. The form's editing moves by whole characters.
  virtual std::string& formInput() = 0;
  virtual size_t& formCursor() = 0;
  virtual std::string& commandInput() = 0;
  virtual void backspaceForm() = 0;
  virtual void moveFormCursor(bool right) = 0;
  // The screen needs drawing again.
  virtual void markDirty() = 0;
  // The home menu's feature; a page may switch it (an invitation of the
  // other kind).
  virtual int feature() const = 0;
  virtual void setFeature(int feature) = 0;
  // The status line.
  virtual const std::string& status() const = 0;
  virtual void setStatus(std::string text) = 0;
  // The lifetime chosen for a new connection, in minutes (0 while none was
  // chosen), and its label.
  virtual int duration() const = 0;
  virtual std::string durationLabel() const = 0;
  // Where sessions run.
  virtual base::ContextPtr context() const = 0;
  // Asks the terminal to copy `value`; `label` names it on the status line.
  virtual void requestClipboard(std::string_view value, std::string_view label) = 0;
  // Ends every back end and goes home.
  virtual void stopAll() = 0;
  virtual void returnHome() = 0;
  // The running page afresh: no status, output, input or scroll.
  virtual void openRunningPage() = 0;
  // What the running page's output area shows has changed.
  virtual void outputChanged() = 0;
  // The workspace's clock.
  virtual base::TimePoint now() const = 0;
  // The host of the service's own invitation links; empty for none.
  virtual const std::string& mainHost() const = 0;
  // The terminal: whether it shows Sixel images and its cell in pixels.
  virtual bool sixelSupported() const = 0;
  virtual int cellWidth() const = 0;
  virtual int cellHeight() const = 0;
  // The next update clears the screen and writes every row anew.
  virtual void clearScreen() = 0;
  // Appends every row of the current page to `out` as on a cleared screen
  // (a page that changed what its rows show while painting).
  virtual void writeRowsAnew(std::string& out) = 0;
  // An update is being written to the terminal, since this time.
  virtual bool renderPending() const = 0;
  virtual base::TimePoint renderStartedAt() const = 0;
  // Runs `finish` (a slow end of a session) on a worker joined at exit.
  virtual void retire(std::function<void()> finish) = 0;
};

// The frame being composed: the shell has drawn the common header (unless
// the page draws its own) and the page fills in its rows.
struct pageFrame {
  int width = 0;
  int height = 0;
  std::string accent;
};

// How the shell finishes the rows after the page: the copy hint, the status
// line (on `statusRow`) and the closing rule, unless the rows are complete.
struct pageFrameEnd {
  bool complete = false;
  bool copyHint = true;
  bool status = true;
  int statusRow = -4;
};

// One page of the workspace, registered for its page number.
class workspacePage {
 public:
  virtual ~workspacePage() = default;
  // Enter and Escape. Escape is back() unless the page takes it as a key.
  virtual void enter() = 0;
  virtual void back() = 0;
  virtual void escape() { back(); }
  // One key byte that the shell does not take itself (not the copy keys,
  // not the interrupt that ends the workspace).
  virtual void key(uint8_t byte) = 0;
  // A cursor or editing key by name ("ArrowUp", "Home", "Delete", ...) and
  // its modifier (1 none, 2 Shift, 5 Ctrl, ...).
  virtual void namedKey(std::string_view name, int modifier) = 0;
  // An SGR mouse report without its "<" and final byte; `pressed` is "M".
  virtual void mouse(std::string_view /*report*/, bool /*pressed*/) {}
  // Whether the common header is the shell's (the home page draws its own).
  virtual bool sharedHeader() const { return true; }
  // The page's rows.
  virtual pageFrameEnd frame(std::vector<frameLine>& rows, const pageFrame& f) const = 0;
  // The header's state label ("设置中", ...).
  virtual std::string statusLabel() const = 0;
  // What the page offers to copy: (words, link), both empty for nothing.
  virtual std::pair<std::string, std::string> invitationCopyContext() const { return {}; }
};

// A page family: the state behind its pages and the updates of its
// sessions.
class pageFamily {
 public:
  virtual ~pageFamily() = default;
  // Its pages, by number; the shell routes to them.
  virtual std::vector<std::pair<screenPage, workspacePage*>> pages() = 0;
  // The queue the loop watches for this family, if a session runs.
  virtual const base::Waitable* updates() { return nullptr; }
  // Takes one update once `updates()` is ready.
  virtual void takeUpdate() {}
  // On every tick of the loop.
  virtual void tick() {}
  // The screen was cleared: nothing the family painted over the rows is
  // shown any more.
  virtual void screenCleared() {}
  // After the rows of every screen update: what the family paints over
  // them (a picture, the terminal cursor); true when a picture went out.
  virtual bool paint(std::string& /*out*/) { return false; }
  // Ends every session of the family at once.
  virtual void stop() = 0;
};

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_COMMON_PAGE_H_

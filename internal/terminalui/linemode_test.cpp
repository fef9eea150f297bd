/*
 * Feeds scripted input to the menu and compares exit code, dispatched words and the exact text on
 * both writers. A fake dispatcher stands in for the commands: it records each call, prints the
 * command's name in brackets and answers with a preset code. As menu, prompt and command output
 * share one string, comparing it also checks their order.
 */
#include "internal/terminalui/linemode.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace kestry::terminalui {
namespace {

// Spelled out again instead of shared with the menu's code, so that a changed byte there fails
// these tests.
constexpr std::string_view kMenu =
    "\n"
    "+----------------------------------+\n"
    "|              Kestry              |\n"
    "|       Terminal workspace         |\n"
    "+----------------------------------+\n"
    "  1  Help             2  Version\n"
    "  3  Diagnostics      4  Signed task\n"
    "  5  Collaboration chat  6  TCP tunnel\n"
    "  7  SSH 连接         0  Exit\n"
    "\n"
    "Select: ";
constexpr std::string_view kArgs = "Arguments (for example: provide --target 192.0.2.10:22): ";

struct Call {
  std::vector<std::string> words;
};

// A dispatcher that records its calls and answers with a code per command.
struct FakeDispatch {
  std::vector<Call> calls;
  // Keyed by the command's first word; a command without an entry answers 0.
  std::map<std::string, int> codes;
  // Bytes the command reads from its input, up to and including a line feed.
  bool readsLine = false;
  std::string lineRead;

  // The returned function holds a pointer to this object, which must therefore outlive the menu
  // run.
  Dispatch fn() {
    return [this](const base::ContextPtr&, const std::vector<std::string>& words,
                  cli::io::Reader* in, cli::io::Writer* out, cli::io::Writer*, const std::string&) {
      calls.push_back({words});
      if (readsLine) {
        // Cleared at once, so the first call alone reads a line and later commands leave the input
        // to the menu.
        readsLine = false;
        uint8_t b;
        for (;;) {
          auto n = in->Read(base::MutableByteView(&b, 1));
          // An error or the end of input also stops the reading, so a missing line feed cannot
          // hang the test.
          if (!n.ok() || *n != 1) break;
          lineRead.push_back(static_cast<char>(b));
          if (b == '\n') break;
        }
      }
      out->WriteString("[" + words[0] + "]").IgnoreError();
      auto it = codes.find(words[0]);
      return it == codes.end() ? 0 : it->second;
    };
  }
};

struct Outcome {
  int code;
  std::string out, err;
};

// The back ends are left empty, so input that opens the chat or SSH dialog has to end it before a
// back end is needed.
Outcome RunMenu(std::string input, FakeDispatch& d, base::ContextPtr ctx = base::Background()) {
  cli::io::MemoryReader mem(std::move(input));
  BufferedReader in(mem);
  cli::io::StringWriter out, err;
  int code = runMenu(ctx, in, &out, &err, d.fn(), "", Backends{});
  return {code, out.Text(), err.Text()};
}

// The expected output of n rounds, since each round that starts prints the menu once.
std::string Menus(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kMenu;
  return s;
}

TEST(LineMenu, MenuBytesAndQuit) {
  FakeDispatch d;
  Outcome o = RunMenu("0\n", d);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, kMenu);
  EXPECT_EQ(o.err, "");
}

// Each row is a whole session. Input that runs out ends with 4, while a final line without a line
// feed still counts: "3" runs diagnostics, and the next read then cancels.
TEST(LineMenu, Choices) {
  struct Row {
    std::string input;
    int code;
    std::vector<std::vector<std::string>> calls;
    std::string out;
    std::string err;
  };
  // The row with 3 has an ideographic space before it and a no-break space after it, so trimming
  // must cover more than ASCII. Its literal is split because the digit 3 would otherwise be taken
  // into the hex escape. In the row starting with 12, four refused lines and the final 0 make five
  // menus.
  const std::vector<Row> rows = {
      {" 2 \n0\n", 0, {{"version"}}, Menus(1) + "[version]" + Menus(1), ""},
      {"1\nq\n", 0, {{"help"}}, Menus(1) + "[help]" + Menus(1), ""},
      {"Q\n", 0, {}, Menus(1), ""},
      {"QUIT\n", 0, {}, Menus(1), ""},
      {"\xe3\x80\x80"
       "3\xc2\xa0\nquit\n",
       0,
       {{"diagnostics"}},
       Menus(1) + "[diagnostics]" + Menus(1),
       ""},
      {"12\n8\na\n\n0\n",
       0,
       {},
       Menus(5),
       "Invalid selection.\nInvalid selection.\nInvalid selection.\nInvalid selection.\n"},
      {"", 4, {}, Menus(1) + "Cancelled.\n", ""},
      {"3", 4, {{"diagnostics"}}, Menus(1) + "[diagnostics]" + Menus(1) + "Cancelled.\n", ""},
      {"4\npreview --definition \"a b.json\"\n",
       0,
       {{"task", "preview", "--definition", "a b.json"}},
       Menus(1) + std::string(kArgs) + "[task]",
       ""},
      {"6\n\n", 0, {{"tunnel"}}, Menus(1) + std::string(kArgs) + "[tunnel]", ""},
      {"6\nprovide \"x\n0\n",
       0,
       {},
       Menus(1) + std::string(kArgs) + Menus(1),
       "Arguments must not contain unmatched quotes.\n"},
      {"4\n", 4, {}, Menus(1) + std::string(kArgs) + "Cancelled.\n", ""},
      // The chat dialog runs on the menu's reader too; here its input ends.
      {"5\n",
       4,
       {},
       Menus(1) + "协作聊天 · 与 Windows 桌面版使用同一聊天协议\n1 创建聊天邀请  2 加入已有聊天  0 "
                  "返回\n选择：",
       ""},
      // The SSH dialog runs on the menu's reader and its code ends the menu.
      {"7\n3\n",
       2,
       {},
       Menus(1) + "\nSSH 连接\n  1 创建邀请   2 加入邀请\n选择：",
       "请选择 1 或 2。\n"},
      {"7\n", 4, {}, Menus(1) + "\nSSH 连接\n  1 创建邀请   2 加入邀请\n选择：", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    FakeDispatch d;
    Outcome o = RunMenu(row.input, d);
    EXPECT_EQ(o.code, row.code);
    // Stops this test on a different number of calls, before the loop below indexes past the end
    // of the recorded ones.
    ASSERT_EQ(d.calls.size(), row.calls.size());
    for (size_t i = 0; i < row.calls.size(); ++i) EXPECT_EQ(d.calls[i].words, row.calls[i]);
    EXPECT_EQ(o.out, row.out);
    EXPECT_EQ(o.err, row.err);
  }
}

// Code 3 from help is reported but the menu comes back, whereas code 2 from the tunnel is reported
// and returned. The input needs no closing 0 for that reason.
TEST(LineMenu, NonZeroCodes) {
  FakeDispatch d;
  d.codes = {{"help", 3}, {"tunnel", 2}};
  Outcome o = RunMenu("1\n6\nprovide\n", d);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, Menus(1) + "[help]Command exited with code 3.\n" + Menus(1) +
                       std::string(kArgs) + "[tunnel]Command exited with code 2.\n");
}

TEST(LineMenu, LongLines) {
  FakeDispatch d;
  // 4096 bytes before the line feed are one (invalid) choice; 4097 are too long,
  // and the rest of that line is not taken for the next one.
  Outcome o = RunMenu(std::string(4096, '1') + "\n" + std::string(4097, '2') + "\n2\n0\n", d);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "Invalid selection.\nInput too long; try again.\n");
  ASSERT_EQ(d.calls.size(), 1u);
  EXPECT_EQ(d.calls[0].words, std::vector<std::string>{"version"});
}

// The waiting "1" would run help if the context were checked later; empty output shows that the
// check precedes even the menu text.
TEST(LineMenu, EndedContextEndsBeforeTheMenu) {
  FakeDispatch d;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  Outcome o = RunMenu("1\n", d, ctx);
  EXPECT_EQ(o.code, 4);
  EXPECT_EQ(o.out, "");
}

// The menu takes "1", the command takes "first", and "2" must still be there for the next round. A
// command input that read ahead into a buffer of its own would swallow it, and version would not
// run.
TEST(LineMenu, TypedAheadLineStaysForTheMenu) {
  FakeDispatch d;
  d.readsLine = true;
  Outcome o = RunMenu("1\nfirst\n2\n0\n", d);
  EXPECT_EQ(d.lineRead, "first\n");
  ASSERT_EQ(d.calls.size(), 2u);
  EXPECT_EQ(d.calls[1].words, std::vector<std::string>{"version"});
  EXPECT_EQ(o.code, 0);
}

}  // namespace
}  // namespace kestry::terminalui

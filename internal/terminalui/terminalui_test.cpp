/*
 * Checks the entry point with in-memory streams, which are not file descriptors, so the valid call
 * lands in the line menu.
 */
#include "internal/terminalui/terminalui.h"

#include <gtest/gtest.h>

#include "internal/terminalui/backends.h"

namespace kestry::terminalui {
namespace {

// Records a failure if reached; the returned 0 alone would look like success.
int NeverCalled(const base::ContextPtr&, const std::vector<std::string>&, cli::io::Reader*,
                cli::io::Writer*, cli::io::Writer*, const std::string&) {
  ADD_FAILURE() << "dispatch called";
  return 0;
}

TEST(TerminalUI, AbsentContextOrCallback) {
  cli::io::MemoryReader in("");
  cli::io::StringWriter out, err;
  EXPECT_EQ(terminalui::Run(nullptr, &in, &out, &err, NeverCalled, "", Backends{}), 2);
  EXPECT_EQ(terminalui::Run(base::Background(), &in, &out, &err, Dispatch(), "", Backends{}), 2);
  EXPECT_EQ(err.Text(), "terminal UI unavailable\nterminal UI unavailable\n");
  EXPECT_EQ(out.Text(), "");
}

TEST(TerminalUI, WithoutATerminalRunsTheLineMenu) {
  // A single q must end the menu with code 0 after the prompt was printed, without dispatching a
  // command.
  cli::io::MemoryReader in("q\n");
  cli::io::StringWriter out, err;
  EXPECT_EQ(terminalui::Run(base::Background(), &in, &out, &err, NeverCalled, "", Backends{}), 0);
  EXPECT_NE(out.Text().find("Select: "), std::string::npos);
  EXPECT_EQ(err.Text(), "");
}

}  // namespace
}  // namespace kestry::terminalui

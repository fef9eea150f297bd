#include "internal/terminalui/linemode.h"

#include <algorithm>
#include <cstring>

#include "internal/base/bytes.h"
#include "internal/terminalui/chat.h"
#include "internal/terminalui/forms.h"
#include "internal/terminalui/text.h"

namespace kestry::terminalui {
namespace {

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

constexpr std::string_view kArgumentsPrompt =
    "Arguments (for example: provide --target 192.0.2.10:22): ";

void put(cli::io::Writer* w, std::string_view text) {
  if (w != nullptr) w->WriteString(text).IgnoreError();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

BufferedReader::BufferedReader(cli::io::Reader& inner, size_t capacity)
    : inner_(inner), buffer_(std::max<size_t>(capacity, 1)) {}

base::Result<size_t> BufferedReader::Read(base::MutableByteView out) {
  if (out.empty()) return size_t{0};
  if (begin_ == end_) {
    // Large reads need not pass through the buffer.
    if (out.size() >= buffer_.size()) return inner_.Read(out);
    auto n = inner_.Read(base::MutableByteView(buffer_.data(), buffer_.size()));
    if (!n.ok()) return n.error();
    if (*n == 0) return size_t{0};
    begin_ = 0;
    end_ = *n;
  }
  const size_t n = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

base::Result<size_t> BufferedReader::ReadContext(const base::Context& ctx,
                                                 base::MutableByteView out) {
  if (begin_ != end_ || out.empty()) return Read(out);
  // Nothing buffered: wait on the reader below so the context can end the
  // wait, and buffer nothing beyond what the caller asked for.
  return inner_.ReadContext(ctx, out);
}

base::Result<std::string_view> BufferedReader::NextPiece(const base::Context* ctx) {
  if (begin_ == end_) {
    const base::MutableByteView room(buffer_.data(), buffer_.size());
    auto n = ctx != nullptr ? inner_.ReadContext(*ctx, room) : inner_.Read(room);
    if (!n.ok()) return n.error();
    begin_ = 0;
    end_ = *n;
    if (*n == 0) return std::string_view();
  }
  const auto* start = reinterpret_cast<const char*>(buffer_.data() + begin_);
  std::string_view avail(start, end_ - begin_);
  const size_t nl = avail.find('\n');
  const size_t take = nl == std::string_view::npos ? avail.size() : nl + 1;
  begin_ += take;
  return avail.substr(0, take);
}

lineResult readLine(BufferedReader& in, const base::Context* ctx) {
  lineResult r;
  std::string collected;
  bool ended_by_line_feed = false;
  for (;;) {
    auto piece = in.NextPiece(ctx);
    if (!piece.ok()) {
      base::Wipe(collected);
      r.ok = false;
      return r;
    }
    if (piece->empty()) break;  // end of input
    if (!r.tooLong) {
      if (collected.size() + piece->size() > kLineBytes + 1) {
        r.tooLong = true;
        base::Wipe(collected);
      } else {
        collected.append(*piece);
      }
    }
    if (piece->back() == '\n') {
      ended_by_line_feed = true;
      break;
    }
  }
  if (!ended_by_line_feed && collected.empty() && !r.tooLong) {
    r.ok = false;
    return r;
  }
  r.ok = true;
  if (ended_by_line_feed && !r.tooLong) {
    collected.pop_back();
    if (!collected.empty() && collected.back() == '\r') collected.pop_back();
  }
  r.value = std::move(collected);
  return r;
}

base::Result<std::vector<std::string>> splitArgs(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool open = false;
  char32_t quote = 0;
  for (size_t i = 0; i < line.size();) {
    char32_t c;
    i += decodeRune(line, i, &c);
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        appendRune(word, c);
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (open) words.push_back(std::move(word));
      word.clear();
      open = false;
    } else if (c == '"' || c == '\'') {
      quote = c;
      open = true;
    } else {
      appendRune(word, c);
      open = true;
    }
  }
  if (quote != 0) return ErrUnmatchedQuote;
  if (open) words.push_back(std::move(word));
  return words;
}

int runMenu(const base::ContextPtr& ctx, BufferedReader& in, cli::io::Writer* out,
            cli::io::Writer* err, const Dispatch& dispatch, const std::string& connect_url,
            const Backends& backends) {
  for (;;) {
    if (ctx->IsDone()) return 4;
    put(out, kMenu);
    lineResult choice_line = readLine(in);
    if (!choice_line.ok) {
      put(out, "Cancelled.\n");
      return 4;
    }
    if (choice_line.tooLong) {
      put(err, "Input too long; try again.\n");
      continue;
    }
    const std::string choice(trimSpace(choice_line.value));
    base::Wipe(choice_line.value);
    const std::string folded = lower(choice);
    if (choice == "0" || folded == "q" || folded == "quit") return 0;
    if (choice.size() != 1 || choice[0] < '1' || choice[0] > '7') {
      put(err, "Invalid selection.\n");
      continue;
    }
    if (choice == "5") return runChatFallback(ctx, in, out, err, backends.openChat);
    if (choice == "7") {
      sshStartOptions options;
      options.factory = backends.newSSHController;
      options.mainHost = mainHost();
      return runFallbackSSH(ctx, in, out, err, options);
    }
    static constexpr const char* kWords[] = {"help", "version", "diagnostics",
                                             "task", "",        "tunnel"};
    std::vector<std::string> words = {kWords[choice[0] - '1']};
    const bool asks_arguments = choice == "4" || choice == "6";
    if (asks_arguments) {
      put(out, kArgumentsPrompt);
      lineResult args_line = readLine(in);
      if (!args_line.ok) {
        put(out, "Cancelled.\n");
        return 4;
      }
      if (args_line.tooLong) {
        put(err, "Input too long; try again.\n");
        continue;
      }
      auto split = splitArgs(args_line.value);
      base::Wipe(args_line.value);
      if (!split.ok()) {
        put(err, "Arguments must not contain unmatched quotes.\n");
        continue;
      }
      for (std::string& w : *split) words.push_back(std::move(w));
    }
    cli::io::OneByteReader single(in);
    const int code = dispatch(ctx, words, &single, out, err, connect_url);
    if (code != 0) put(out, "Command exited with code " + std::to_string(code) + ".\n");
    if (asks_arguments) return code;
  }
}

}  // namespace kestry::terminalui

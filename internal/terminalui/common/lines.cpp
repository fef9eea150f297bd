/*
 * Hands out input in pieces that end at line feeds, joins them into lines, and cuts a line into
 * words. The bytes of buffer_ from begin_ to end_ have been read but not delivered; Read,
 * ReadContext and NextPiece use them up before asking the inner reader, so calls to them can be
 * mixed. readLine is built on NextPiece, while splitArgs works on any text.
 */
#include "internal/terminalui/common/lines.h"

#include <algorithm>
#include <cstring>

#include "internal/terminalui/common/text.h"

namespace kestry::terminalui {

// At least one byte of room is kept, because a read into an empty buffer could only return 0,
// which NextPiece reports as the end of input.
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
  // The returned view points into buffer_ and holds only until the next fill, so a caller copies
  // it before asking again, as readLine does.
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
      // The extra byte is room for the line feed: 4096 bytes and "\n" make 4097 and still fit.
      if (collected.size() + piece->size() > kLineBytes + 1) {
        r.tooLong = true;
        // The loop goes on without collecting, so the next readLine starts after the overlong line
        // and not in its middle.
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
    // A "\r" is removed only in front of a line feed; "cr\r" at the end of input keeps it.
    collected.pop_back();
    if (!collected.empty() && collected.back() == '\r') collected.pop_back();
  }
  r.value = std::move(collected);
  return r;
}

base::Result<std::vector<std::string>> splitArgs(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty word from no word: a pair of quotes sets it without adding a character, so ''
  // yields one empty word while blanks yield none.
  bool open = false;
  char32_t quote = 0;
  for (size_t i = 0; i < line.size();) {
    char32_t c;
    i += decodeRune(line, i, &c);
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        // Inside quotes only the same quote mark is special, so blanks and the other mark are
        // taken literally.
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

}  // namespace kestry::terminalui

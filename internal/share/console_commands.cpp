// The command interpreter of the v2 console: one typed line becomes at most
// one Peer Session v2 operation. Parsing is strict and happens before any
// session call, so a malformed line never reaches the session.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/crypto.h"
#include "internal/protocol/annotation/annotation.h"
#include "internal/protocol/document/document.h"
#include "internal/protocol/whiteboard/whiteboard.h"
#include "internal/share/console_internal.h"
#include "internal/share/share.h"

namespace kestry::share {

namespace {

using peersession::Session;

constexpr uint32_t kMessageBudget = 16384;
constexpr uint32_t kFeatureByteBudget = 65536;  // a log tail, cursor or annotation grant
constexpr uint32_t kStrokeRGBA = 0x222222FF;
constexpr uint32_t kStrokeWidth = 256;
constexpr int kMaximumBundleChunks = 16;
constexpr std::string_view kNotVerified = "NOT_VERIFIED";

// This and the next two builders give either an error or a line. SendBundle can return both, and
// the console then prints its line with the error as the reason.
CommandResult Invalid() { return {std::nullopt, ErrArgumentsInvalid}; }

CommandResult Failed(base::Error err) { return {std::nullopt, std::move(err)}; }

CommandResult Line(ConsoleLine line) { return {std::move(line), base::Error()}; }

ConsoleLine Kind(std::string_view kind) {
  ConsoleLine line;
  line["kind"] = kind;
  return line;
}

ConsoleLine KindWith(std::string_view kind, std::string_view name, std::string value) {
  ConsoleLine line = Kind(kind);
  line[std::string(name)] = std::move(value);
  return line;
}

// ASCII digits only, no sign or blanks, leading zeros allowed, value within
// [min, max].
std::optional<uint32_t> ParseDecimal(std::string_view text, uint64_t min, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Comparing after each digit stops overflow: the callers here pass a max of at most
    // 4294967295, so `value` cannot go beyond 42949672959 and fits in 64 bits. With max 65535,
    // "70000" goes 7, 70, 700, 7000 and fails at 70000. The same limit makes the final cast to 32
    // bits lossless.
    if (value > max) return std::nullopt;
  }
  if (value < min) return std::nullopt;
  return static_cast<uint32_t>(value);
}

constexpr uint64_t kMaxU16 = 65535;
constexpr uint64_t kMaxU32 = 4294967295u;

// Byte length of the white-space character at `pos` (Unicode White_Space,
// as the input reader trims), or 0.
size_t SpaceAt(std::string_view s, size_t pos) {
  // Reads past the end give 0, which matches no byte tested below, so a sequence cut off at the
  // end of the text is not white space. The cast matters because char may be signed, and 0xC2
  // would then compare as a negative number.
  auto at = [&](size_t i) -> uint8_t { return i < s.size() ? static_cast<uint8_t>(s[i]) : 0; };
  uint8_t c = at(pos);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (at(pos + 1) == 0x85 || at(pos + 1) == 0xA0)) return 2;
  if (c == 0xE1 && at(pos + 1) == 0x9A && at(pos + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(pos + 1) == 0x80) {
    uint8_t d = at(pos + 2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && at(pos + 1) == 0x81 && at(pos + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(pos + 1) == 0x80 && at(pos + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// `text` split at runs of white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = SpaceAt(text, i);
    if (n > 0) {
      i += n;
      continue;
    }
    // Moving on one byte at a time is enough: in valid UTF-8 neither a lead byte nor an ASCII
    // blank occurs inside another character. The text " 10  20" gives "10" and "20", both views
    // into `text`.
    size_t start = i;
    while (i < text.size() && SpaceAt(text, i) == 0) ++i;
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Splits at the first `parts - 1` single blanks; the last part keeps the
// rest. Fewer parts when there are fewer blanks.
std::vector<std::string_view> SplitBlanks(std::string_view text, size_t parts) {
  // Unlike Fields, this keeps empty parts and the blanks in the last one. With three parts, "/send
  // ID a  b" gives "/send", "ID" and "a  b", while two blanks after the word would make the second
  // part empty.
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    size_t blank = text.find(' ');
    if (blank == std::string_view::npos) break;
    out.push_back(text.substr(0, blank));
    text = text.substr(blank + 1);
  }
  out.push_back(text);
  return out;
}

CommandResult RequestLine(base::Result<base::Bytes> id, std::string_view kind) {
  if (!id.ok()) return Failed(id.error());
  return Line(KindWith(kind, "requestId", HexID(*id)));
}

struct RequestForm {
  std::string_view word;
  std::string_view kind;
  std::function<base::Result<base::Bytes>(Session&)> call;
};

const std::vector<RequestForm>& RequestForms() {
  static const std::vector<RequestForm> forms = {
      {"/request", "v2-requested", [](Session& s) { return s.RequestMessage(kMessageBudget); }},
      {"/health-request", "v2-health-requested", [](Session& s) { return s.RequestHealth(); }},
      {"/network-request", "v2-network-requested", [](Session& s) { return s.RequestNetwork(); }},
      {"/service-request", "v2-service-requested", [](Session& s) { return s.RequestService(); }},
      {"/log-request", "v2-log-requested",
       [](Session& s) { return s.RequestLog(kFeatureByteBudget); }},
      {"/bundle-request", "v2-bundle-requested", [](Session& s) { return s.RequestBundle(); }},
      {"/cursor-request", "v2-cursor-requested",
       [](Session& s) { return s.RequestCursor(kFeatureByteBudget); }},
      {"/document-request", "v2-document-requested",
       [](Session& s) { return s.RequestDocument(); }},
      {"/whiteboard-request", "v2-whiteboard-requested",
       [](Session& s) { return s.RequestWhiteboard(); }},
  };
  return forms;
}

// `member` names the ID in the result line: "laneId" for cursors, "streamId" for the rest. The
// call takes the ID that was typed and returns the one to print.
struct OpenForm {
  std::string_view word;
  std::string_view kind;
  std::string_view member;
  std::function<base::Result<base::Bytes>(Session&, base::ByteView)> call;
};

const std::vector<OpenForm>& OpenForms() {
  static const std::vector<OpenForm> forms = {
      {"/open", "v2-stream-open", "streamId",
       [](Session& s, base::ByteView g) { return s.OpenMessageStream(g); }},
      {"/health-open", "v2-health-open", "streamId",
       [](Session& s, base::ByteView g) { return s.OpenHealthStream(g); }},
      {"/network-open", "v2-network-open", "streamId",
       [](Session& s, base::ByteView g) { return s.OpenNetworkStream(g); }},
      {"/service-open", "v2-service-open", "streamId",
       [](Session& s, base::ByteView g) { return s.OpenServiceStream(g); }},
      {"/log-open", "v2-log-open", "streamId",
       [](Session& s, base::ByteView g) { return s.OpenLogStream(g); }},
      {"/bundle-open", "v2-bundle-open", "streamId",
       [](Session& s, base::ByteView g) { return s.OpenBundleStream(g); }},
      {"/annotation-open", "v2-annotation-open", "streamId",
       [](Session& s, base::ByteView g) { return s.OpenAnnotationStream(g); }},
      {"/document-open", "v2-document-open", "streamId",
       [](Session& s, base::ByteView g) { return s.OpenDocumentStream(g); }},
      {"/whiteboard-open", "v2-whiteboard-open", "streamId",
       [](Session& s, base::ByteView g) { return s.OpenWhiteboardStream(g); }},
      {"/cursor-open", "v2-cursor-open", "laneId",
       [](Session& s, base::ByteView g) { return s.OpenCursorLane(g); }},
  };
  return forms;
}

// The call reports just success or failure, so the result line repeats the typed ID, encoded again
// from its bytes. /log-poll is not in this table because its call also tells whether a frame was
// sent.
struct CollectForm {
  std::string_view word;
  std::string_view kind;
  std::function<base::Error(Session&, base::ByteView)> call;
};

const std::vector<CollectForm>& CollectForms() {
  static const std::vector<CollectForm> forms = {
      {"/health-collect", "v2-health-sent",
       [](Session& s, base::ByteView id) { return s.CollectHealth(id); }},
      {"/network-collect", "v2-network-sent",
       [](Session& s, base::ByteView id) { return s.CollectNetwork(id); }},
      {"/service-collect", "v2-service-sent",
       [](Session& s, base::ByteView id) { return s.CollectService(id); }},
  };
  return forms;
}

// Keep these words in step with ParseAnnotationCommand: a word missing here falls through to the
// final refusal in RunV2Command, and one missing there is refused by the parser.
bool IsAnnotationEvent(std::string_view word) {
  return word == "/annotation-begin" || word == "/annotation-append" || word == "/annotation-end" ||
         word == "/annotation-undo" || word == "/annotation-clear";
}

CommandResult CursorSend(Session& session, const base::Bytes& lane, std::string_view typed,
                         std::string_view rest) {
  // Bounds the work before the text is split. The longest plain form, "65535 65535 1", is 13
  // bytes, which leaves room for extra blanks and leading zeros.
  if (rest.size() > 32) return Invalid();
  auto fields = Fields(rest);
  if (fields.size() != 3) return Invalid();
  auto x = ParseDecimal(fields[0], 0, kMaxU16);
  auto y = ParseDecimal(fields[1], 0, kMaxU16);
  auto visibility = ParseDecimal(fields[2], 0, 1);
  if (!x || !y || !visibility) return Invalid();
  auto sent = session.SendCursor(lane, *x, *y, *visibility);
  if (!sent.ok()) return Failed(sent.error());
  // A false result is not an error: the cursor was dropped and the kind says so. The lane ID is
  // echoed as typed.
  return Line(KindWith(*sent ? "v2-cursor-sent" : "v2-cursor-dropped-backpressure", "laneId",
                       std::string(typed)));
}

// Draws one straight line from four numbers: "0 0 100 200" becomes the points (0, 0) and (100,
// 200). All four are checked before the operation is built, so a bad one sends nothing.
CommandResult WhiteboardLineCommand(Session& session, const base::Bytes& stream,
                                    std::string_view rest) {
  if (rest.size() > 64) return Invalid();
  auto fields = Fields(rest);
  if (fields.size() != 4) return Invalid();
  uint32_t coords[4];
  for (size_t i = 0; i < 4; ++i) {
    auto v = ParseDecimal(fields[i], 0, kMaxU16);
    if (!v) return Invalid();
    coords[i] = *v;
  }
  protocol::whiteboard::Operation op;
  op.Kind = 1;
  // A fresh random ID makes each line an object of its own, whose versions start by going from 0
  // to 1. If no random bytes can be had, the command ends here and nothing is sent.
  KESTRY_ASSIGN_OR_RETURN(op.ObjectID, base::crypto::RandomBytes(16));
  op.BaseVersion = 0;
  op.NextVersion = 1;
  op.RGBA = kStrokeRGBA;
  op.Width = kStrokeWidth;
  op.Points = {{coords[0], coords[1]}, {coords[2], coords[3]}};
  KESTRY_RETURN_IF_ERROR(session.SendWhiteboard(stream, std::move(op)));
  return Line(Kind("v2-whiteboard-sent"));
}

CommandResult DocumentEdit(Session& session, const base::Bytes& stream, bool insert,
                           std::string_view rest) {
  if (rest.size() > 4200) return Invalid();
  // Split at single blanks and not with Fields, so that blanks inside inserted text survive: "4 0
  // a  b" inserts "a  b" at offset 0. For the same reason a doubled blank between the numbers
  // gives an empty field and is refused.
  auto parts = SplitBlanks(rest, 3);
  if (parts.size() != 3) return Invalid();
  // One below the 32-bit limit, so that the next version, base plus 1, cannot wrap to 0.
  auto base_version = ParseDecimal(parts[0], 0, kMaxU32 - 1);
  auto offset = ParseDecimal(parts[1], 0, kMaxU32);
  if (!base_version || !offset) return Invalid();
  protocol::document::Operation op;
  op.Kind = insert ? 1 : 2;
  op.BaseVersion = *base_version;
  op.NextVersion = *base_version + 1;
  op.OffsetUTF8Bytes = *offset;
  if (insert) {
    op.TextBytes = base::ToBytes(parts[2]);
    base::Error err = session.SendDocument(stream, std::move(op));
    // The session got its own copy; ours is dropped wiped.
    base::Wipe(op.TextBytes);
    if (err) return Failed(err);
  } else {
    // For a deletion the third part must be a byte count alone, so "3 10 5 6" is refused, still
    // before the session is called.
    auto length = ParseDecimal(parts[2], 0, kMaxU32);
    if (!length) return Invalid();
    op.DeleteByteLength = *length;
    KESTRY_RETURN_IF_ERROR(session.SendDocument(stream, std::move(op)));
  }
  return Line(Kind("v2-document-sent"));
}

}  // namespace

// Gives one to three views into `line`, which must stay alive while they are used. Even an empty
// line gives one part, so element 0 can be read unchecked. The console's worker splits the same
// line again after a success to name its action and subject.
std::vector<std::string_view> SplitCommandLine(std::string_view line) {
  return SplitBlanks(line, 3);
}

// Fills `event` after all fields of the command have passed, so on an error it is left as it was.
// The kinds are 1 begin, 2 append, 3 end, 4 undo and 5 clear. Clear is the one command without a
// stroke ID.
base::Error ParseAnnotationCommand(std::string_view word, std::string_view rest,
                                   protocol::annotation::Event* event) {
  if (rest.size() > 128) return ErrArgumentsInvalid;
  auto fields = Fields(rest);
  if (word == "/annotation-clear") {
    if (!fields.empty()) return ErrArgumentsInvalid;
    event->Kind = 5;
    return base::Error();
  }
  if (fields.empty()) return ErrArgumentsInvalid;
  auto stroke = ParseHexID(fields[0]);
  if (!stroke) return ErrArgumentsInvalid;
  if (word == "/annotation-end" || word == "/annotation-undo") {
    if (fields.size() != 1) return ErrArgumentsInvalid;
    event->StrokeID = std::move(*stroke);
    event->Kind = word == "/annotation-end" ? 3 : 4;
    return base::Error();
  }
  if (word == "/annotation-begin") {
    if (fields.size() != 5) return ErrArgumentsInvalid;
    auto x = ParseDecimal(fields[1], 0, kMaxU16);
    auto y = ParseDecimal(fields[2], 0, kMaxU16);
    auto width = ParseDecimal(fields[3], 1, kMaxU16);
    auto rgba = ParseDecimal(fields[4], 0, kMaxU32);
    if (!x || !y || !width || !rgba) return ErrArgumentsInvalid;
    event->StrokeID = std::move(*stroke);
    event->Kind = 1;
    event->Point = {*x, *y};
    event->Width = *width;
    event->RGBA = *rgba;
    return base::Error();
  }
  if (word == "/annotation-append") {
    if (fields.size() != 3) return ErrArgumentsInvalid;
    auto x = ParseDecimal(fields[1], 0, kMaxU16);
    auto y = ParseDecimal(fields[2], 0, kMaxU16);
    if (!x || !y) return ErrArgumentsInvalid;
    event->StrokeID = std::move(*stroke);
    event->Kind = 2;
    event->Points = {{*x, *y}};
    return base::Error();
  }
  return ErrArgumentsInvalid;
}

// Sends chunks until the session says the bundle is complete. The line is updated after each
// success and goes back with the error too: if the third call fails, it says 2 chunks sent and
// complete false. A bundle still incomplete after 16 chunks is also a failure, with all 16
// reported.
CommandResult SendBundle(Session& session, base::ByteView stream_id) {
  ConsoleLine line = Kind("v2-bundle-send");
  line["chunksSent"] = 0;
  line["complete"] = false;
  line["delivery"] = kNotVerified;
  for (int chunk = 1; chunk <= kMaximumBundleChunks; ++chunk) {
    auto complete = session.SendBundleChunk(stream_id);
    if (!complete.ok()) return {std::move(line), complete.error()};
    line["chunksSent"] = chunk;
    line["complete"] = *complete;
    if (*complete) return {std::move(line), base::Error()};
  }
  return {std::move(line), ErrArgumentsInvalid};
}

// Runs on the console's worker thread. The line is split, an ID in second place is decoded, and
// the word is then looked up in the tables and the single cases below. A known word with the wrong
// number of parts is refused before any session call.
CommandResult RunV2Command(Session& session, std::string_view text) {
  const auto parts = SplitCommandLine(text);
  const std::string_view word = parts[0];
  const size_t count = parts.size();
  base::Bytes id;
  // Decoded once for all commands; /bundle-prepare is left out because its second part is a
  // decimal number. With one part `id` stays empty, so a branch that uses it must first require at
  // least two.
  if (count >= 2 && word != "/bundle-prepare") {
    auto decoded = ParseHexID(parts[1]);
    if (!decoded) return Invalid();
    id = std::move(*decoded);
  }

  for (const auto& form : RequestForms()) {
    if (word != form.word) continue;
    if (count != 1) return Invalid();
    return RequestLine(form.call(session), form.kind);
  }
  if (word == "/annotation-request") {
    // Ten digits are enough for 4294967295; the length test refuses longer forms with leading
    // zeros, which ParseDecimal would accept.
    if (count != 3 || parts[2].size() > 10) return Invalid();
    auto generation = ParseDecimal(parts[2], 1, kMaxU32);
    if (!generation) return Invalid();
    return RequestLine(session.RequestAnnotation(id, *generation, kFeatureByteBudget),
                       "v2-annotation-requested");
  }

  if (word == "/approve" || word == "/deny" || word == "/revoke") {
    if (count != 2) return Invalid();
    if (word == "/approve") {
      auto grant = session.ApproveRequest(id);
      if (!grant.ok()) return Failed(grant.error());
      return Line(KindWith("v2-approved", "grantId", HexID(*grant)));
    }
    if (word == "/deny") {
      KESTRY_RETURN_IF_ERROR(session.Deny(id));
      return Line(Kind("v2-denied"));
    }
    KESTRY_RETURN_IF_ERROR(session.Revoke(id));
    return Line(Kind("v2-revoked"));
  }

  for (const auto& form : OpenForms()) {
    if (word != form.word) continue;
    if (count != 2) return Invalid();
    auto opened = form.call(session, id);
    if (!opened.ok()) return Failed(opened.error());
    return Line(KindWith(form.kind, form.member, HexID(*opened)));
  }

  for (const auto& form : CollectForms()) {
    if (word != form.word) continue;
    if (count != 2) return Invalid();
    KESTRY_RETURN_IF_ERROR(form.call(session, id));
    return Line(KindWith(form.kind, "streamId", HexID(id)));
  }
  if (word == "/log-poll") {
    if (count != 2) return Invalid();
    auto sent = session.CollectLog(id);
    if (!sent.ok()) return Failed(sent.error());
    ConsoleLine line = KindWith(*sent ? "v2-log-sent" : "v2-log-no-frame", "streamId", HexID(id));
    line["delivery"] = kNotVerified;
    return Line(std::move(line));
  }

  if (word == "/send") {
    if (count != 3) return Invalid();
    KESTRY_RETURN_IF_ERROR(session.SendMessage(id, parts[2]));
    ConsoleLine line = KindWith("v2-sent", "streamId", std::string(parts[1]));
    line["text"] = parts[2];
    return Line(std::move(line));
  }
  if (word == "/cursor-send") {
    if (count != 3) return Invalid();
    return CursorSend(session, id, parts[1], parts[2]);
  }
  if (word == "/whiteboard-line") {
    if (count != 3) return Invalid();
    return WhiteboardLineCommand(session, id, parts[2]);
  }
  if (word == "/whiteboard-clear") {
    if (count != 2) return Invalid();
    protocol::whiteboard::Operation op;
    // Kind 3 clears the board and needs no other member set; a line uses kind 1.
    op.Kind = 3;
    KESTRY_RETURN_IF_ERROR(session.SendWhiteboard(id, std::move(op)));
    return Line(Kind("v2-whiteboard-sent"));
  }
  if (word == "/document-insert" || word == "/document-delete") {
    if (count != 3) return Invalid();
    return DocumentEdit(session, id, word == "/document-insert", parts[2]);
  }
  if (IsAnnotationEvent(word)) {
    // Two parts are let through because /annotation-clear has nothing after the first ID. For the
    // other words the parser refuses the empty rest, before the session is called.
    if (count != 2 && count != 3) return Invalid();
    protocol::annotation::Event event;
    KESTRY_RETURN_IF_ERROR(
        ParseAnnotationCommand(word, count == 3 ? parts[2] : std::string_view(), &event));
    KESTRY_RETURN_IF_ERROR(session.SendAnnotation(id, std::move(event)));
    return Line(Kind("v2-annotation-sent"));
  }

  if (word == "/bundle-prepare") {
    if (count != 2) return Invalid();
    // At least one of the four low bits has to be set, and no higher one: 0 and 16 are both
    // refused.
    auto mask = ParseDecimal(parts[1], 1, 15);
    if (!mask) return Invalid();
    auto prepared = session.PrepareBundle(*mask);
    if (!prepared.ok()) return Failed(prepared.error());
    auto& d = *prepared;
    ConsoleLine line = Kind("v2-bundle-prepared");
    line["sectionMask"] = d.SectionMask;
    line["documentLength"] = d.DocumentLength;
    line["chunkCount"] = d.ChunkCount;
    line["pendingApproval"] = true;
    // The ID and digest are left out of the line and wiped here, before the prepared value goes
    // out of scope.
    base::Wipe(d.BundleID);
    base::Wipe(d.DocumentDigest);
    return Line(std::move(line));
  }
  if (word == "/bundle-send") {
    if (count != 2) return Invalid();
    return SendBundle(session, id);
  }
  // Unknown words end here. /stop and /bundle-cancel would too, but the console loop takes them
  // before a line is handed to the worker.
  return Invalid();
}

}  // namespace kestry::share

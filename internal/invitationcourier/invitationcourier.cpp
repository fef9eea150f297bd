/*
 * Cuts a text into JSON part messages and joins it again on the far side of a channel. Sending
 * encodes all parts first and then pushes them in order. Receiving pops one message at a time,
 * checks it alone and then against the parts before it, and appends its data. A sent flag and a
 * received flag, each under its own mutex, limit a courier to one text per direction while both
 * directions can run at once.
 */
#include "internal/invitationcourier/invitationcourier.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/thread_annotations.h"
#include "internal/invitationcourier/labels.h"

namespace kestry::invitationcourier {

namespace {

using Kind = base::json::Value::Kind;

bool IsRoute(std::string_view route) {
  return std::find(kRoutes.begin(), kRoutes.end(), route) != kRoutes.end();
}

struct Part {
  uint64_t index = 0;
  uint64_t count = 0;
  std::string data;
};

// One received part message, or nothing when it breaks any rule that does
// not depend on the parts before it.
std::optional<Part> ParsePart(std::string_view message, std::string_view route) {
  // The size is tested before parsing, so an oversized message costs no JSON work.
  if (message.size() > MaxPartMessageBytes) return std::nullopt;
  base::Result<base::json::Value> value =
      base::json::ReadStrict(message, base::json::ReadLimits{MaxPartMessageBytes, 4});
  if (!value.ok() || value->kind() != Kind::kObject) return std::nullopt;
  base::json::ObjectReader reader(*value);
  const base::json::Value* type = reader.Get("type");
  const base::json::Value* part_route = reader.Get("route");
  const base::json::Value* index = reader.Get("index");
  const base::json::Value* count = reader.Get("count");
  const base::json::Value* data = reader.Get("data");
  // Finish must follow all five Get calls, because it fails on members that were not asked for.
  // That is how an extra member such as "x" gets a message refused.
  if (reader.Finish()) return std::nullopt;
  if (type == nullptr || type->kind() != Kind::kString || type->AsString() != kPartType) {
    return std::nullopt;
  }
  if (part_route == nullptr || part_route->kind() != Kind::kString ||
      part_route->AsString() != route) {
    return std::nullopt;
  }
  if (index == nullptr || count == nullptr || data == nullptr || index->kind() != Kind::kNumber ||
      count->kind() != Kind::kNumber || data->kind() != Kind::kString) {
    return std::nullopt;
  }
  base::Result<uint64_t> index_value = index->ToUint64();
  base::Result<uint64_t> count_value = count->ToUint64();
  if (!index_value.ok() || !count_value.ok()) return std::nullopt;
  if (*count_value < 1 || *count_value > MaxParts) return std::nullopt;
  const std::string& text = data->AsString();
  if (text.empty() || text.size() > MaxPartChars || !IsValidText(text)) return std::nullopt;
  return Part{*index_value, *count_value, text};
}

}  // namespace

bool IsValidText(std::string_view text) {
  // An empty text passes here, so the callers test for emptiness themselves.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '!' && c <= '~'; });
}

base::Result<std::vector<std::string>> EncodeParts(std::string_view route, std::string_view text) {
  if (text.empty() || text.size() > MaxTextBytes || !IsValidText(text)) return ErrSendInvalid;
  // Rounds up: 8001 characters give (8001 + 7999) / 8000 = 2 parts, and 65536 give 9, which is
  // exactly MaxParts.
  const size_t count = (text.size() + MaxPartChars - 1) / MaxPartChars;
  std::vector<std::string> parts;
  parts.reserve(count);
  for (size_t index = 0; index < count; ++index) {
    base::json::Value part = base::json::Value::Object();
    part.Add("type", std::string(kPartType))
        .Add("route", std::string(route))
        .Add("index", static_cast<uint64_t>(index))
        .Add("count", static_cast<uint64_t>(count))
        .Add("data", std::string(text.substr(index * MaxPartChars, MaxPartChars)));
    std::string message = base::json::Write(part);
    // Escaping can make a full slice of "<", ">", "&", '"' or '\' far longer
    // than the slice; such a part would be refused by the receiver (or by
    // the channel), so the whole text is refused before anything is sent.
    if (message.size() > MaxPartMessageBytes) return ErrSendInvalid;
    parts.push_back(std::move(message));
  }
  return parts;
}

base::Result<std::unique_ptr<Courier>> Courier::New(std::shared_ptr<Channel> channel,
                                                    std::string_view route) {
  if (!channel || !IsRoute(route)) return ErrConfigurationInvalid;
  return std::unique_ptr<Courier>(new Courier(std::move(channel), std::string(route)));
}

base::Error Courier::Send(const base::Context& ctx, std::string_view text) {
  base::MutexLock lock(send_mu_);
  if (sent_) return ErrSendInvalid;
  // Encoding comes before sent_ is set, so a refused text does not use up the courier's one send.
  KESTRY_ASSIGN_OR_RETURN(std::vector<std::string> parts, EncodeParts(route_, text));
  sent_ = true;  // a failure below does not allow a second attempt
  for (const std::string& part : parts) {
    base::Error err = channel_->Send(ctx, base::AsBytes(part));
    if (err) {
      // The receiver may already hold some parts and would wait for the rest; the send error is
      // returned, whatever closing yields.
      channel_->Close().IgnoreError();
      return err;
    }
  }
  return base::Error();
}

base::Result<std::string> Courier::Receive(const base::Context& ctx) {
  base::MutexLock lock(receive_mu_);
  if (received_) return ErrAlreadyReceived;
  // Set before the first Pop, so a failed receive also counts as the one attempt.
  received_ = true;
  std::string text;
  uint64_t count = 0;
  for (uint64_t expected = 0; expected < MaxParts; ++expected) {
    base::Result<base::SecretBytes> message = channel_->Incoming().Pop(ctx);
    if (!message.ok()) {
      // The input is already over here, so the channel is left open for its owner, unlike in the
      // other failures.
      if (base::Is(message.error(), base::ErrQueueClosed)) return ErrEndOfInput;
      channel_->Close().IgnoreError();
      return message.error();
    }
    std::optional<Part> part = ParsePart(base::AsText(message->view()), route_);
    // Part 0 sets the count and later parts must repeat it. The index must match the loop counter,
    // so a skipped, repeated or reordered part fails at once. The length is tested before
    // appending, so text cannot grow past the limit.
    if (!part || part->index != expected || (expected > 0 && part->count != count) ||
        text.size() + part->data.size() > MaxTextBytes) {
      channel_->Close().IgnoreError();
      return ErrEnvelopeInvalid;
    }
    count = part->count;
    text += part->data;
    // With count 3 this returns after index 2; messages behind the last part stay in the queue.
    if (expected + 1 == count) return text;
  }
  // Unreachable: count is at most MaxParts.
  channel_->Close().IgnoreError();
  return ErrEnvelopeInvalid;
}

// Takes neither mutex, so it can be called while Send or Receive is still holding one.
base::Error Courier::Close() { return channel_->Close(); }

}  // namespace kestry::invitationcourier

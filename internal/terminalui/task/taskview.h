// Reading the printed output of in-process commands back as Chinese views:
// the signed task's JSON blocks and approval prompt, and the tunnel's English
// lines.
//
// Everything here is pure. The output comes from a command, not the user, but
// it is read on every paint, so each reader is bounded: the JSON decoder
// caps nesting at 64 and a deeper value counts as no object.
#ifndef KESTRY_INTERNAL_TERMINALUI_TASK_TASKVIEW_H_
#define KESTRY_INTERNAL_TERMINALUI_TASK_TASKVIEW_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestry::terminalui {

// One decoded JSON value; numbers keep the text they were written as.
struct jsonMember;

struct jsonValue {
  enum Kind { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  std::string text;  // a number's text or a string's value
  std::vector<jsonValue> items;
  std::vector<jsonMember> members;  // in written order

  // The last member of that name, or null.
  const jsonValue* member(std::string_view name) const;
};

// One member of an object: its name and value.
struct jsonMember {
  std::string first;
  jsonValue second;
};

inline constexpr int kJSONMaxDepth = 64;

// Decodes one JSON value starting at `text[pos]` (white space before it is
// allowed); `end` receives the offset just after it. nullopt for malformed
// text or nesting beyond kJSONMaxDepth.
std::optional<jsonValue> decodeJSONAt(std::string_view text, size_t pos, size_t* end);

using taskLabels = std::vector<std::pair<std::string_view, std::string_view>>;

std::string taskValue(std::string_view name, const jsonValue& value);
std::string taskDetails(const jsonValue& object, const taskLabels& labels);
std::string taskPreview(const jsonValue& preview, const jsonValue& outer);
// The phrase the task asks for ("approve " and 16 hex digits), or nullopt.
std::optional<std::string> taskApprovalCommand(std::string_view raw);
std::string taskError(std::string_view raw);
// The task view of the output so far. `running` is the running page;
// `failed` is the result page of a non-zero end code.
std::string taskOutput(std::string_view raw, bool running, bool failed);

enum tunnelStageValue : int {
  tunnelStarting = 0,
  tunnelInvitation = 1,
  tunnelConsent = 2,
  tunnelAnswer = 3,
  tunnelConnecting = 4,
  tunnelActive = 5,
};

// `action` 0 creates, 1 joins.
int tunnelStage(std::string_view output, int action, bool consentSent);
std::string tunnelField(std::string_view raw, std::string_view prefix);
std::string outputLineAfter(std::string_view raw, std::string_view marker);
// `failed` is the result page of a non-zero end code.
std::string tunnelOutput(std::string_view raw, int action, bool consentSent, bool failed);

}  // namespace kestry::terminalui

#endif  // KESTRY_INTERNAL_TERMINALUI_TASK_TASKVIEW_H_

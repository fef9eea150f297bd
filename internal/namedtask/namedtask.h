// Local named tasks: signed definitions of one executable call.
//
// A task definition is a canonical JSON document (see `DefinitionBytes`)
// signed with Ed25519 by a key the local user trusts. A `Registry` verifies
// and keeps definitions; `Resolve` turns a registered definition and its
// parameter values into the exact `Preview` a user confirms; a `Runner` turns
// a confirmed preview into a one-time `Approval` and runs it through the
// platform step, which on this platform starts nothing and answers
// ErrUnsupported.
//
//   auto registry = NewRegistry({{"local-key", public_key}});
//   KESTRY_RETURN_IF_ERROR((*registry)->Register({"local-key", definition, signature}));
//   auto preview = (*registry)->Resolve("backup.run", {{"mode", "fast"}});
//   auto runner = NewRunner(*registry);
//   auto approval = runner->ApproveLocal({{"mode", "fast"}}, *preview);
//   Result result;
//   base::Error err = runner->Run(ctx, *approval, &result);
#ifndef KESTRY_INTERNAL_NAMEDTASK_NAMEDTASK_H_
#define KESTRY_INTERNAL_NAMEDTASK_NAMEDTASK_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/shared_mutex.h"
#include "internal/base/thread_annotations.h"

namespace kestry::namedtask {

inline const base::Error ErrDefinition = base::Error::New("NAMED_TASK_DEFINITION_INVALID");
inline const base::Error ErrSignature = base::Error::New("NAMED_TASK_SIGNATURE_INVALID");
inline const base::Error ErrUnknown = base::Error::New("NAMED_TASK_UNKNOWN");
inline const base::Error ErrArguments = base::Error::New("NAMED_TASK_ARGUMENTS_INVALID");
inline const base::Error ErrVersion = base::Error::New("NAMED_TASK_VERSION_NOT_NEWER");
inline const base::Error ErrBusy = base::Error::New("NAMED_TASK_BUSY");
inline const base::Error ErrApproval = base::Error::New("NAMED_TASK_APPROVAL_INVALID");
// The platform step's own failures: an executable whose content does not
// match ExecutableSHA256, and output beyond MaximumOutputBytes. The step of
// this platform produces neither.
inline const base::Error ErrIdentity = base::Error::New("NAMED_TASK_EXECUTABLE_IDENTITY_INVALID");
inline const base::Error ErrOutputLimit = base::Error::New("NAMED_TASK_OUTPUT_LIMIT");
inline const base::Error ErrUnsupported = base::Error::New("NAMED_TASK_PLATFORM_UNSUPPORTED");

inline constexpr size_t MaxDefinitionBytes = 16384;
inline constexpr size_t MaxKeys = 16;
inline constexpr size_t MaxRegistered = 64;
inline constexpr size_t MaxParameters = 16;
inline constexpr size_t MaxArguments = 64;
inline constexpr size_t MaxEnvironment = 32;
inline constexpr size_t MaxValueBytes = 256;
// "Kestry/local-named-task-definition/v1" and one zero byte: 38 bytes.
inline constexpr std::string_view SignatureDomain{"Kestry/local-named-task-definition/v1\0", 38};

// One element of the argument vector: a literal (Parameter empty) or a
// reference to a declared parameter (Literal absent, written null).
struct Argument {
  std::optional<std::string> Literal;
  std::string Parameter;

  friend bool operator==(const Argument&, const Argument&) = default;
};

struct Parameter {
  std::string Name;
  std::string Kind;  // "enum" or "integer"
  std::optional<std::vector<std::string>> Values;
  int64_t Minimum = 0;
  int64_t Maximum = 0;

  friend bool operator==(const Parameter&, const Parameter&) = default;
};

// The signed document. An absent list or table (nullopt) is written null and
// is a different definition from an empty one, written [] or {}.
struct Definition {
  uint32_t Schema = 0;
  std::string ID;
  uint32_t Version = 0;
  std::string Executable;
  std::string ExecutableSHA256;
  std::optional<std::vector<Argument>> Arguments;
  std::optional<std::vector<Parameter>> Parameters;
  std::string WorkingDirectory;
  std::optional<std::map<std::string, std::string>> Environment;
  uint32_t TimeoutMS = 0;
  uint32_t MaximumOutputBytes = 0;
  std::string Privilege;
  std::string SideEffects;
  std::string Cleanup;

  friend bool operator==(const Definition&, const Definition&) = default;
};

// What Register is given.
struct Envelope {
  std::string KeyID;
  base::Bytes Definition;
  base::Bytes Signature;
};

// The exact resolved action shown to the user before approval.
struct Preview {
  std::string ID;
  uint32_t Version = 0;
  std::array<uint8_t, 32> DefinitionDigest{};  // SHA-256 of the definition bytes
  std::string Executable;
  std::string ExecutableSHA256;
  std::vector<std::string> Arguments;  // resolved
  std::string WorkingDirectory;
  std::map<std::string, std::string> Environment;
  std::chrono::nanoseconds Timeout{0};
  uint32_t MaximumOutputBytes = 0;
  std::string Privilege;
  std::string SideEffects;
  std::string Cleanup;
};

// The outcome of Run.
struct Result {
  bool Started = false;
  uint32_t ExitCode = 0;
  base::Bytes Output;
  bool CleanupVerified = false;
};

using Parameters = std::map<std::string, std::string>;

// The 38-byte domain label followed by `definition`: what the signature covers.
base::Bytes SignatureInput(base::ByteView definition);

// The definition's checks (in a fixed order; the first failure is answered),
// all ErrDefinition, environment failures as "NAMED_TASK_DEFINITION_INVALID:
// environment".
base::Error validate(const Definition& d);

// validate, then the canonical JSON: no white space, members in declared
// order, null for absent lists and tables, environment sorted by key in byte
// order, plain decimal integers, strings escaped as kestry's JSON writer does
// ('<' '>' '&' U+2028 U+2029 escaped). Text that is not valid UTF-8 and
// encodings over MaxDefinitionBytes answer ErrDefinition.
base::Result<std::string> DefinitionBytes(const Definition& d);

// Strict decoding: exactly one JSON object with exactly the members above.
// Decoding alone does not validate or check canonical form (Register does).
base::Result<Definition> DecodeDefinition(std::string_view text);

// True when `value` is acceptable for `p`: at most 256 bytes, no zero byte,
// and one of the enum's values or a canonical decimal integer in range.
bool validValue(const Parameter& p, std::string_view value);

// Field-by-field equality of two previews.
bool samePreview(const Preview& a, const Preview& b);

class Registry {
 public:
  // Register verifies the signature, decodes, requires the canonical form
  // byte for byte, and stores the definition (an id moves only to higher
  // versions; at most 64 ids). Nothing is stored on failure.
  base::Error Register(const Envelope& e);

  // The preview of a registered id with exactly its declared parameters.
  // ErrUnknown for an unregistered id, ErrArguments for missing, extra or
  // invalid parameter values.
  base::Result<Preview> Resolve(std::string_view id, const Parameters& params) const;

 private:
  friend base::Result<std::shared_ptr<Registry>> NewRegistry(
      const std::map<std::string, base::Bytes>& keys);
  friend class Runner;
  Registry() = default;
  struct Entry {
    Definition definition;
    std::array<uint8_t, 32> digest{};
  };
  base::Result<Preview> ResolveLocked(std::string_view id, const Parameters& params) const
      KESTRY_THREAD_ATTR(requires_shared_capability(mu_));
  // The registered digest of `id`; the caller holds mu_ (shared or exclusive).
  std::optional<std::array<uint8_t, 32>> DigestLocked(std::string_view id) const
      KESTRY_THREAD_ATTR(requires_shared_capability(mu_));

  // Readers share it; a registration takes it alone.
  mutable base::SharedMutex mu_;
  std::map<std::string, base::Bytes> keys_;  // fixed after NewRegistry
  std::map<std::string, Entry, std::less<>> definitions_ GUARDED_BY(mu_);
};

// 1 to 16 keys, each id an identifier and each key 32 bytes; else
// ErrDefinition. The keys are copied.
base::Result<std::shared_ptr<Registry>> NewRegistry(const std::map<std::string, base::Bytes>& keys);

class Runner;

// A one-time permission to run one resolved preview, valid only with the
// runner that issued it. Used at the first Run that presents it, whatever
// that Run's outcome.
class Approval {
 public:
  const Preview& preview() const { return preview_; }

 private:
  friend class Runner;
  Approval(const Runner* owner, Preview preview) : owner_(owner), preview_(std::move(preview)) {}
  const Runner* owner_;
  Preview preview_;
  base::Mutex mu_;
  bool used_ GUARDED_BY(mu_) = false;
};

// The platform step: runs the approved action under `ctx` (whose deadline is
// the preview's timeout). Here it starts nothing, leaves `out` empty and
// answers ErrUnsupported.
base::Error RunPlatform(const base::Context& ctx, const Preview& preview, Result* out);

// The shape of RunPlatform; tests give a runner a step of their own.
using PlatformStep =
    std::function<base::Error(const base::Context& ctx, const Preview& preview, Result* out)>;

// Runs one task at a time for one registry.
class Runner {
 public:
  explicit Runner(std::shared_ptr<const Registry> registry, PlatformStep step = RunPlatform)
      : registry_(std::move(registry)), step_(std::move(step)) {}

  // Resolves the shown preview's id again with `params` and approves it only
  // when the fresh preview equals `shown` field by field (else ErrApproval).
  base::Result<std::shared_ptr<Approval>> ApproveLocal(const Parameters& params,
                                                       const Preview& shown) const;

  // Runs an approval of this runner once. ErrBusy at once when another Run is
  // in progress; ErrApproval for an absent, foreign or used approval or one
  // whose definition is no longer registered with the same digest; the
  // context's error when it has ended; otherwise the platform step's answer.
  // `out` is reset first and holds the platform step's result.
  base::Error Run(const base::ContextPtr& ctx, const std::shared_ptr<Approval>& approval,
                  Result* out);

 private:
  std::shared_ptr<const Registry> registry_;
  PlatformStep step_;
  base::Mutex operation_;  // held by the one Run in progress
};

std::shared_ptr<Runner> NewRunner(std::shared_ptr<const Registry> registry);

// True when the whole text matches ^[a-z][a-z0-9_.-]{0,63}$.
bool IsIdentifier(std::string_view s);
// True when the whole text matches ^[A-Za-z_][A-Za-z0-9_]{0,63}$.
bool IsEnvironmentName(std::string_view s);

}  // namespace kestry::namedtask

#endif  // KESTRY_INTERNAL_NAMEDTASK_NAMEDTASK_H_

/*
 * Checks task definitions, keeps the signed ones in a registry and runs them after approval.
 * Register verifies the signature, decodes the bytes, insists that they are already in canonical
 * form and stores the definition with its digest under its ID. Resolve joins a stored definition
 * with parameter values into a Preview; ApproveLocal resolves again and issues an Approval only if
 * the result equals the preview shown. Run uses up that Approval and compares digests, so a
 * definition replaced since the approval is not run. The registry lock guards the stored
 * definitions, and Run holds it for reading until its step returns.
 */
#include "internal/namedtask/namedtask.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <utility>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace kestry::namedtask {

namespace {

constexpr size_t kMaxPathBytes = 4096;
// Five minutes: 300000 ms / 1000 = 300 seconds.
constexpr uint32_t kMaxTimeoutMS = 300000;
constexpr uint32_t kMaxOutputBytes = 1048576;
constexpr size_t kMaxDescriptionBytes = 1024;
constexpr size_t kMaxLiteralBytes = 1024;
constexpr size_t kMaxEnumValues = 32;
constexpr size_t kMaxEnvironmentValueBytes = 4096;

// A zero byte is legal in a string_view but would end the text early wherever it is handed on as a
// C string.
bool HasZero(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Judges the text alone, without touching the file system. The test for empty comes first because
// p[0] needs at least one byte.
bool ValidPath(std::string_view p) {
  return !p.empty() && p[0] == '/' && p.size() <= kMaxPathBytes && !HasZero(p);
}

template <typename T>
size_t CountOf(const std::optional<std::vector<T>>& list) {
  // An absent list counts as zero, so the limits treat null and [] alike.
  return list ? list->size() : 0;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Accepts 1 to 64 bytes of ASCII, starting with a lowercase letter: build-2.x passes, while 2build
// and Build do not.
bool IsIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 64 || !IsLower(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) {
    return IsLower(c) || IsDigit(c) || c == '_' || c == '.' || c == '-';
  });
}

bool IsEnvironmentName(std::string_view s) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || IsLower(c) || c == '_'; };
  if (s.empty() || s.size() > 64 || !letter(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return letter(c) || IsDigit(c); });
}

base::Bytes SignatureInput(base::ByteView definition) {
  // The domain goes in front with no separator or length added, so a signer has to build exactly
  // the same bytes. A signature over the bare definition does not verify.
  base::Bytes out(SignatureDomain.begin(), SignatureDomain.end());
  out.insert(out.end(), definition.begin(), definition.end());
  return out;
}

// Returns at the first rule broken. DefinitionBytes calls this, and Register stores nothing that
// DefinitionBytes refused, so ResolveLocked can rely on these rules.
base::Error validate(const Definition& d) {
  if (d.Schema != 1 || !IsIdentifier(d.ID)) return ErrDefinition;
  if (d.Version == 0) return ErrDefinition;
  if (!ValidPath(d.Executable) || !ValidPath(d.WorkingDirectory)) return ErrDefinition;
  {
    auto digest = base::HexDecode(d.ExecutableSHA256);
    // Encoding the digest again and comparing allows a single spelling for each digest; 32 bytes
    // make 64 hex characters.
    if (!digest.ok() || digest->size() != 32 || base::HexEncode(*digest) != d.ExecutableSHA256) {
      return ErrDefinition;
    }
  }
  if (d.TimeoutMS < 1 || d.TimeoutMS > kMaxTimeoutMS) return ErrDefinition;
  if (d.MaximumOutputBytes < 1 || d.MaximumOutputBytes > kMaxOutputBytes) return ErrDefinition;
  if (d.Privilege != "current-user") return ErrDefinition;
  if (d.SideEffects.empty() || d.SideEffects.size() > kMaxDescriptionBytes) return ErrDefinition;
  if (d.Cleanup.empty() || d.Cleanup.size() > kMaxDescriptionBytes) return ErrDefinition;
  if (CountOf(d.Parameters) > MaxParameters || CountOf(d.Arguments) > MaxArguments ||
      (d.Environment && d.Environment->size() > MaxEnvironment)) {
    return ErrDefinition;
  }

  // Holds views into the strings of d, which outlive the set.
  std::set<std::string_view> declared;
  if (d.Parameters) {
    for (const Parameter& p : *d.Parameters) {
      if (!IsIdentifier(p.Name) || declared.count(p.Name)) return ErrDefinition;
      declared.insert(p.Name);
      if (p.Kind == "enum") {
        const size_t n = CountOf(p.Values);
        // The lower bound also protects the loop below: an absent list counts as 0 and is refused
        // before it is dereferenced.
        if (n < 1 || n > kMaxEnumValues) return ErrDefinition;
        std::set<std::string_view> seen;
        for (const std::string& v : *p.Values) {
          if (v.size() > MaxValueBytes || HasZero(v) || !seen.insert(v).second) {
            return ErrDefinition;
          }
        }
        // validValue ignores the bounds of an enum, so they are pinned to zero and cannot carry a
        // meaningless difference.
        if (p.Minimum != 0 || p.Maximum != 0) return ErrDefinition;
      } else if (p.Kind == "integer") {
        // Equal bounds are allowed and leave one acceptable value.
        if (CountOf(p.Values) != 0 || p.Minimum > p.Maximum) return ErrDefinition;
      } else {
        return ErrDefinition;
      }
    }
  }

  std::set<std::string_view> referenced;
  if (d.Arguments) {
    for (const Argument& a : *d.Arguments) {
      if (a.Literal) {
        // An argument is either a literal or a reference; one with both is refused.
        if (!a.Parameter.empty() || a.Literal->size() > kMaxLiteralBytes || HasZero(*a.Literal)) {
          return ErrDefinition;
        }
      } else {
        // An empty reference fails here too, since no declared name is empty.
        if (!declared.count(a.Parameter)) return ErrDefinition;
        referenced.insert(a.Parameter);
      }
    }
  }
  // Referenced names are a subset of the declared ones, so equal sizes mean that each parameter is
  // used. With a and b declared and a used twice, 1 differs from 2 and the definition is refused.
  if (referenced.size() != declared.size()) return ErrDefinition;

  if (d.Environment) {
    std::set<std::string> upper;
    for (const auto& [name, value] : *d.Environment) {
      // Names that differ only in case collide: Path and PATH both become PATH, and the second
      // insert fails.
      if (!IsEnvironmentName(name) || !upper.insert(Upper(name)).second ||
          value.size() > kMaxEnvironmentValueBytes || HasZero(value)) {
        return base::WithDetail(ErrDefinition, "environment");
      }
    }
  }
  return base::Error();
}

// Treats a kind other than enum as an integer, which holds because validate admits just those two.
bool validValue(const Parameter& p, std::string_view value) {
  if (value.size() > MaxValueBytes || HasZero(value)) return false;
  if (p.Kind == "enum") {
    if (!p.Values) return false;
    return std::find(p.Values->begin(), p.Values->end(), value) != p.Values->end();
  }
  int64_t n = 0;
  const char* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(value.data(), end, n);
  // The whole text must be consumed: 12x stops at the x and is refused. Empty text and numbers
  // beyond int64 come back as an error code.
  if (ec != std::errc() || ptr != end) return false;
  // Only the canonical text of the number: no "+", no leading zeros, no "-0".
  if (std::to_string(n) != value) return false;
  return n >= p.Minimum && n <= p.Maximum;
}

// Compares the fields that ResolveLocked fills. A field added there must be added here as well, or
// ApproveLocal would miss a change in it.
bool samePreview(const Preview& a, const Preview& b) {
  return a.ID == b.ID && a.Version == b.Version && a.DefinitionDigest == b.DefinitionDigest &&
         a.Executable == b.Executable && a.ExecutableSHA256 == b.ExecutableSHA256 &&
         a.WorkingDirectory == b.WorkingDirectory && a.Timeout == b.Timeout &&
         a.MaximumOutputBytes == b.MaximumOutputBytes && a.Privilege == b.Privilege &&
         a.SideEffects == b.SideEffects && a.Cleanup == b.Cleanup && a.Arguments == b.Arguments &&
         a.Environment == b.Environment;
}

// ---- Registry ----

base::Result<std::shared_ptr<Registry>> NewRegistry(
    const std::map<std::string, base::Bytes>& keys) {
  if (keys.empty() || keys.size() > MaxKeys) return ErrDefinition;
  for (const auto& [id, key] : keys) {
    if (!IsIdentifier(id) || key.size() != 32) return ErrDefinition;
  }
  auto registry = std::shared_ptr<Registry>(new Registry());
  // Set before the registry is handed out, which is what lets Register read the keys without the
  // lock.
  registry->keys_ = keys;
  return registry;
}

base::Error Registry::Register(const Envelope& e) {
  if (e.Definition.empty() || e.Definition.size() > MaxDefinitionBytes) return ErrDefinition;
  // The signature check, the decoding and the digest all work on this one copy. It must also
  // outlive the text view taken from it below.
  const base::Bytes definition = e.Definition;
  const base::Bytes signature = e.Signature;

  // keys_ never changes after NewRegistry, so it is read without the lock.
  auto key = keys_.find(e.KeyID);
  if (key == keys_.end() || key->second.size() != 32) return ErrSignature;
  // Comes before decoding, so the JSON reader sees only bytes signed by a known key.
  if (signature.size() != 64 ||
      !base::crypto::Ed25519Verify(key->second, SignatureInput(definition), signature)) {
    return ErrSignature;
  }

  const std::string_view text = base::AsText(definition);
  KESTRY_ASSIGN_OR_RETURN(Definition decoded, DecodeDefinition(text));
  auto canonical = DefinitionBytes(decoded);
  if (!canonical.ok()) return canonical.error();
  // The signed bytes must equal their own canonical encoding, so a definition has one accepted
  // text and one digest.
  if (*canonical != text) return ErrDefinition;

  base::WriterLock lock(mu_);
  auto it = definitions_.find(decoded.ID);
  if (it != definitions_.end()) {
    // Versions must rise: with 3 stored, 2 and 3 give ErrVersion and 4 replaces it. A replacement
    // adds no entry, so the limit on the number of definitions applies to new IDs only.
    if (decoded.Version <= it->second.definition.Version) return ErrVersion;
  } else if (definitions_.size() >= MaxRegistered) {
    return ErrDefinition;
  }
  Entry entry{std::move(decoded), base::crypto::Sha256(definition)};
  // Read from the entry because decoded has been moved from, and copied because the entry is
  // itself moved in the next call.
  const std::string id = entry.definition.ID;
  definitions_.insert_or_assign(id, std::move(entry));
  return base::Error();
}

base::Result<Preview> Registry::Resolve(std::string_view id, const Parameters& params) const {
  base::ReaderLock lock(mu_);
  return ResolveLocked(id, params);
}

// The caller must hold mu_. The preview is built from copies, so it stays valid after the lock is
// released.
base::Result<Preview> Registry::ResolveLocked(std::string_view id, const Parameters& params) const {
  auto it = definitions_.find(id);
  if (it == definitions_.end()) return ErrUnknown;
  const Definition& d = it->second.definition;

  const size_t declared = CountOf(d.Parameters);
  // Together with the lookup of each declared name below, equal counts rule out unknown names: two
  // declared, two given and both found leaves no room for an extra one.
  if (params.size() != declared) return ErrArguments;
  std::map<std::string_view, const Parameter*> by_name;
  if (d.Parameters) {
    for (const Parameter& p : *d.Parameters) {
      auto given = params.find(p.Name);
      if (given == params.end() || !validValue(p, given->second)) return ErrArguments;
      by_name[p.Name] = &p;
    }
  }

  Preview out;
  out.ID = d.ID;
  out.Version = d.Version;
  out.DefinitionDigest = it->second.digest;
  out.Executable = d.Executable;
  out.ExecutableSHA256 = d.ExecutableSHA256;
  if (d.Arguments) {
    for (const Argument& a : *d.Arguments) {
      // Each argument stays a single element, whatever spaces its value has. The lookup cannot
      // fail, since validate requires references to be declared and the loop above found each
      // declared name.
      out.Arguments.push_back(a.Literal ? *a.Literal : params.at(a.Parameter));
    }
  }
  out.WorkingDirectory = d.WorkingDirectory;
  if (d.Environment) out.Environment = *d.Environment;
  out.Timeout = std::chrono::milliseconds(d.TimeoutMS);
  out.MaximumOutputBytes = d.MaximumOutputBytes;
  out.Privilege = d.Privilege;
  out.SideEffects = d.SideEffects;
  out.Cleanup = d.Cleanup;
  return out;
}

// The caller must hold mu_; the digest is returned by value.
std::optional<std::array<uint8_t, 32>> Registry::DigestLocked(std::string_view id) const {
  auto it = definitions_.find(id);
  if (it == definitions_.end()) return std::nullopt;
  return it->second.digest;
}

// ---- Runner ----

std::shared_ptr<Runner> NewRunner(std::shared_ptr<const Registry> registry) {
  return std::make_shared<Runner>(std::move(registry));
}

base::Result<std::shared_ptr<Approval>> Runner::ApproveLocal(const Parameters& params,
                                                             const Preview& shown) const {
  // Resolves against the definitions as they are now, so a definition replaced since the preview
  // was shown leads to ErrApproval. The approval then keeps this fresh preview, not the caller's
  // copy.
  KESTRY_ASSIGN_OR_RETURN(Preview fresh, registry_->Resolve(shown.ID, params));
  if (!samePreview(fresh, shown)) return ErrApproval;
  return std::shared_ptr<Approval>(new Approval(this, std::move(fresh)));
}

base::Error Runner::Run(const base::ContextPtr& ctx, const std::shared_ptr<Approval>& approval,
                        Result* out) {
  *out = Result();
  // Does not wait: a second Run during the first gets ErrBusy, and its approval is still unused.
  if (!operation_.try_lock()) return ErrBusy;
  base::MutexLock operation(operation_, std::adopt_lock);
  if (approval == nullptr || approval->owner_ != this) return ErrApproval;
  {
    base::MutexLock lock(approval->mu_);
    if (approval->used_) return ErrApproval;
    // Marked under the lock, so two calls cannot both use the approval. This happens before the
    // context and digest checks, so a run refused by those still spends it.
    approval->used_ = true;
  }
  if (ctx == nullptr) return ErrApproval;
  if (ctx->IsDone()) return ctx->Err();

  // Held to the end, so the definition cannot be replaced while it runs.
  base::ReaderLock registry_lock(registry_->mu_);
  const Preview& preview = approval->preview();
  // Needs the registry lock taken above. Because that lock is kept, the digest compared here stays
  // current while the step runs, and Register waits meanwhile.
  auto digest = registry_->DigestLocked(preview.ID);
  if (!digest || *digest != preview.DefinitionDigest) return ErrApproval;

  auto [child, cancel] = base::WithTimeout(ctx, preview.Timeout);
  // The error is kept until the child context has been cancelled, so cancelling also follows a
  // failed step.
  base::Error err = step_(*child, preview, out);
  cancel();
  return err;
}

}  // namespace kestry::namedtask

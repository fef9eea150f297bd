// Keys, fingerprints and the remote-exit error.
#include <cstring>
#include <string_view>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/sshterminal/sshterminal.h"

namespace kestry::sshterminal {
namespace {

// Reads one SSH "string" (a 4-byte big-endian length and the bytes).
bool ReadString(base::ByteView& in, base::ByteView* out) {
  if (in.size() < 4) return false;
  uint32_t n = base::GetUint32(in.data());
  if (n > in.size() - 4) return false;
  *out = in.subspan(4, n);
  in = in.subspan(4 + n);
  return true;
}

// Appends one SSH "string".
void AppendString(base::Bytes& out, base::ByteView data) {
  base::AppendUint32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

constexpr const char kExitPrefix[] = "TERMINAL_REMOTE_EXIT_";
constexpr const char kEd25519[] = "ssh-ed25519";
constexpr size_t kSeedSize = 32;

}  // namespace

base::Error NewExitError(uint32_t status) {
  return base::WrapText(kExitPrefix + std::to_string(status), {ErrRemoteExit});
}

std::optional<uint32_t> ExitStatusOf(const base::Error& err) {
  if (!base::Is(err, ErrRemoteExit)) return std::nullopt;
  const std::string& text = err.text();
  size_t at = 0;
  while ((at = text.find(kExitPrefix, at)) != std::string::npos) {
    size_t p = at + sizeof(kExitPrefix) - 1;
    uint64_t v = 0;
    size_t digits = 0;
    while (p < text.size() && text[p] >= '0' && text[p] <= '9' && digits < 10) {
      v = v * 10 + uint64_t(text[p] - '0');
      ++p;
      ++digits;
    }
    if (digits > 0 && v <= 0xffffffffu) return static_cast<uint32_t>(v);
    at = p;
  }
  return std::nullopt;
}

base::Result<PublicKey> PublicKey::Parse(base::ByteView wire) {
  base::ByteView in = wire;
  base::ByteView type;
  if (!ReadString(in, &type) || type.empty()) {
    return base::WithDetail(ErrArguments, "malformed public key");
  }
  PublicKey key;
  key.type_ = std::string(base::AsText(type));
  if (key.IsEd25519()) {
    base::ByteView point;
    if (!ReadString(in, &point) || point.size() != 32 || !in.empty()) {
      return base::WithDetail(ErrArguments, "malformed ssh-ed25519 key");
    }
  }
  key.wire_.assign(wire.begin(), wire.end());
  return key;
}

std::string PublicKey::Fingerprint() const {
  auto digest = base::crypto::Sha256(wire_);
  std::string b64 = base::Base64StdEncode(digest);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::string PublicKey::AuthorizedLine() const { return type_ + " " + base::Base64StdEncode(wire_); }

base::Result<Signer> Signer::FromSeed(base::ByteView seed) {
  if (seed.size() != kSeedSize) return base::WithDetail(ErrArguments, "not an Ed25519 seed");
  KESTRY_ASSIGN_OR_RETURN(base::Bytes point, base::crypto::Ed25519PublicKey(seed));
  base::Bytes wire;
  AppendString(wire, base::AsBytes(std::string_view(kEd25519)));
  AppendString(wire, point);
  Signer s;
  KESTRY_ASSIGN_OR_RETURN(s.public_, PublicKey::Parse(wire));
  s.seed_ = std::make_shared<const base::SecretBytes>(seed);
  return s;
}

base::Result<base::Bytes> Signer::Sign(base::ByteView message) const {
  if (!seed_) return ErrArguments;
  return base::crypto::Ed25519Sign(seed_->view(), message);
}

base::Result<base::SecretBytes> Signer::ExportOpenSSH() const {
  if (!seed_) return ErrArguments;
  // The unencrypted "openssh-key-v1" container: one key, no cipher, no KDF,
  // an empty comment, and the private section padded to the 8-byte block of
  // the "none" cipher. Every buffer that holds the seed is sized up front,
  // so that no copy of it is left behind by a reallocation, and wiped.
  base::ByteView point = base::ByteView(public_.Wire()).subspan(public_.Wire().size() - 32);
  base::Bytes check(4);
  KESTRY_RETURN_IF_ERROR(base::crypto::RandomFill(check));
  base::SecretBytes priv;
  {
    base::Bytes b;
    b.reserve(256);
    b.insert(b.end(), check.begin(), check.end());
    b.insert(b.end(), check.begin(), check.end());
    AppendString(b, base::AsBytes(std::string_view(kEd25519)));
    AppendString(b, point);
    base::AppendUint32(b, 64);
    b.insert(b.end(), seed_->view().begin(), seed_->view().end());
    b.insert(b.end(), point.begin(), point.end());
    base::AppendUint32(b, 0);  // comment
    for (uint8_t pad = 1; b.size() % 8 != 0; ++pad) b.push_back(pad);
    priv = base::SecretBytes(std::move(b));
  }
  base::Bytes body;
  body.reserve(512);
  static constexpr char kMagic[] = "openssh-key-v1";
  body.insert(body.end(), kMagic, kMagic + sizeof(kMagic));  // with its NUL
  AppendString(body, base::AsBytes(std::string_view("none")));
  AppendString(body, base::AsBytes(std::string_view("none")));
  AppendString(body, base::ByteView());
  base::AppendUint32(body, 1);
  AppendString(body, public_.Wire());
  AppendString(body, priv.view());
  std::string b64 = base::Base64StdEncode(body);
  base::Wipe(body);
  std::string text;
  text.reserve(b64.size() + b64.size() / 70 + 80);
  text += "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t at = 0; at < b64.size(); at += 70) {
    text.append(b64, at, 70);
    text += '\n';
  }
  text += "-----END OPENSSH PRIVATE KEY-----\n";
  base::Wipe(b64);
  base::SecretBytes out(base::AsBytes(text));
  base::Wipe(text);
  return out;
}

base::Result<Signer> GenerateKey() {
  auto seed = base::crypto::Ed25519GenerateSeed();
  if (!seed.ok())
    return base::WithDetail(base::Error::New("TERMINAL_KEY_GENERATION_FAILED"),
                            seed.error().text());
  return Signer::FromSeed(seed->view());
}

}  // namespace kestry::sshterminal

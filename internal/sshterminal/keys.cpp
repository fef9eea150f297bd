// Keys, fingerprints and the remote-exit error.
#include <libssh/libssh.h>

#include <cstring>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/sshterminal/libssh_glue.h"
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

constexpr const char kExitPrefix[] = "TERMINAL_REMOTE_EXIT_";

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

base::Result<Signer> Signer::FromRaw(ssh_key_struct* key) {
  Signer s;
  s.key_ = std::shared_ptr<ssh_key_struct>(key, [](ssh_key_struct* k) { ssh_key_free(k); });
  if (ssh_key_type(key) != SSH_KEYTYPE_ED25519 || ssh_key_is_private(key) != 1) {
    return base::WithDetail(ErrArguments, "not an Ed25519 private key");
  }
  KESTRY_ASSIGN_OR_RETURN(std::string wire, glue::PublicWire(key));
  KESTRY_ASSIGN_OR_RETURN(s.public_, PublicKey::Parse(base::AsBytes(wire)));
  return s;
}

base::Result<base::SecretBytes> Signer::ExportOpenSSH() const {
  if (!key_) return ErrArguments;
  char* text = nullptr;
  if (ssh_pki_export_privkey_base64(key_.get(), nullptr, nullptr, nullptr, &text) != SSH_OK ||
      text == nullptr) {
    return base::Error::New("TERMINAL_KEY_INVALID");
  }
  base::SecretBytes out(base::AsBytes(text));
  base::Wipe(base::MutableByteView(reinterpret_cast<uint8_t*>(text), std::strlen(text)));
  ssh_string_free_char(text);
  return out;
}

base::Result<Signer> GenerateKey() {
  glue::PrepareThread();
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK || key == nullptr) {
    return base::Error::New("TERMINAL_KEY_GENERATION_FAILED");
  }
  return Signer::FromRaw(key);
}

}  // namespace kestry::sshterminal

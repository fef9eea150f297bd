// Byte containers and secret-holding buffers.
#ifndef KESTRY_INTERNAL_BASE_BYTES_H_
#define KESTRY_INTERNAL_BASE_BYTES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestry::base {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using MutableByteView = std::span<uint8_t>;

inline ByteView AsBytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view AsText(ByteView b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Overwrites with zeros in a way the compiler keeps (OPENSSL_cleanse).
void Wipe(MutableByteView b);
void Wipe(Bytes& b);  // zeros, then clears
void Wipe(std::string& s);
template <size_t N>
void Wipe(std::array<uint8_t, N>& a) {
  Wipe(MutableByteView(a));
}

// Constant-time equality of two byte strings (false for different sizes).
bool ConstantTimeEqual(ByteView a, ByteView b);

// Owned bytes that are wiped on destruction, on Wipe() and before being
// replaced. Move-only, so a secret has one owner.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : data_(n, 0) {}
  explicit SecretBytes(ByteView b) : data_(b.begin(), b.end()) {}
  explicit SecretBytes(Bytes&& b) : data_(std::move(b)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : data_(std::move(o.data_)) { o.data_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      Wipe();
      data_ = std::move(o.data_);
      o.data_.clear();
    }
    return *this;
  }
  ~SecretBytes() { Wipe(); }

  void Wipe() { ::kestry::base::Wipe(data_); }
  // An explicit copy; the copy is a secret of its own.
  SecretBytes Clone() const { return SecretBytes(view()); }

  uint8_t* data() { return data_.data(); }
  const uint8_t* data() const { return data_.data(); }
  size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  ByteView view() const { return ByteView(data_); }
  MutableByteView mutable_view() { return MutableByteView(data_); }
  uint8_t& operator[](size_t i) { return data_[i]; }
  uint8_t operator[](size_t i) const { return data_[i]; }

 private:
  Bytes data_;
};

}  // namespace kestry::base

#endif  // KESTRY_INTERNAL_BASE_BYTES_H_

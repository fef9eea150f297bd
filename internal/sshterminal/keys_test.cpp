#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/sshterminal/sshterminal.h"

namespace kestry::sshterminal {
namespace {

base::Bytes FromBase64(const char* text) {
  auto b = base::Base64StdDecode(text);
  EXPECT_TRUE(b.ok());
  return b.ok() ? *b : base::Bytes();
}

TEST(PublicKeyTest, FingerprintAndAuthorizedLine) {
  // The key 00 01 .. 1f; its fingerprint as OpenSSH's ssh-keygen -l prints it.
  const char* b64 = "AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f";
  auto key = PublicKey::Parse(FromBase64(b64));
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_TRUE(key->IsEd25519());
  EXPECT_EQ(key->Wire().size(), 51u);
  EXPECT_EQ(key->Fingerprint(), "SHA256:ZkAslGjFiUHdGf/WUL8rQvkib4PTvQatUV0OUQSncCA");
  EXPECT_EQ(key->AuthorizedLine(), std::string("ssh-ed25519 ") + b64);
}

TEST(PublicKeyTest, ParseTable) {
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
    bool ed25519;
  } cases[] = {
      {"ed25519",
       "0000000b7373682d65643235353139"
       "00000020" +
           std::string(64, '1'),
       true, true},
      {"short point",
       "0000000b7373682d65643235353139"
       "0000001f" +
           std::string(62, '1'),
       false, false},
      {"trailing byte",
       "0000000b7373682d65643235353139"
       "00000020" +
           std::string(66, '1'),
       false, false},
      {"rsa framing",
       "000000077373682d727361"
       "00000001"
       "23",
       true, false},
      {"empty", "", false, false},
      {"length past end", "000000ff7373", false, false},
      {"empty type", "00000000", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wire = base::HexDecode(c.hex);
    ASSERT_TRUE(wire.ok());
    auto key = PublicKey::Parse(*wire);
    EXPECT_EQ(key.ok(), c.ok);
    if (key.ok()) {
      EXPECT_EQ(key->IsEd25519(), c.ed25519);
    } else {
      EXPECT_TRUE(base::Is(key.error(), ErrArguments));
    }
  }
}

TEST(SignerTest, GeneratedKeysAreFreshEd25519) {
  auto a = GenerateKey();
  auto b = GenerateKey();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->Public().IsEd25519());
  EXPECT_EQ(a->Public().Wire().size(), 51u);
  EXPECT_FALSE(a->Public() == b->Public());
  auto pem = a->ExportOpenSSH();
  ASSERT_TRUE(pem.ok());
  EXPECT_EQ(std::string(base::AsText(pem->view())).rfind("-----BEGIN OPENSSH PRIVATE KEY-----", 0),
            0u);
}

TEST(ExitErrorTest, TextAndStatus) {
  base::Error e = NewExitError(3);
  EXPECT_EQ(e.text(), "TERMINAL_REMOTE_EXIT_3");
  EXPECT_TRUE(base::Is(e, ErrRemoteExit));
  EXPECT_EQ(ExitStatusOf(e), 3u);
  EXPECT_EQ(ExitStatusOf(base::Join(base::Error::New("x"), NewExitError(4294967295u))),
            4294967295u);
  EXPECT_EQ(ExitStatusOf(ErrExitMissing), std::nullopt);
  EXPECT_EQ(ExitStatusOf(base::Error()), std::nullopt);
}

TEST(SizeTest, Validity) {
  EXPECT_TRUE((Size{1, 1}).valid());
  EXPECT_TRUE((Size{1000, 1000}).valid());
  EXPECT_FALSE((Size{0, 24}).valid());
  EXPECT_FALSE((Size{1001, 40}).valid());
  EXPECT_FALSE((Size{80, 0}).valid());
}

}  // namespace
}  // namespace kestry::sshterminal

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/base/encoding.h"
#include "internal/sshterminal/sshterminal.h"
#include "internal/sshterminal/testing.h"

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

TEST(SignerTest, SeedGivesKnownKeyAndSignature) {
  // RFC 8032, section 7.1, test 1 (the empty message).
  auto seed = base::HexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ASSERT_TRUE(seed.ok());
  auto signer = Signer::FromSeed(*seed);
  ASSERT_TRUE(signer.ok()) << signer.error().text();
  EXPECT_EQ(base::HexEncode(signer->Public().Wire()),
            "0000000b7373682d65643235353139"
            "00000020d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = signer->Sign(base::ByteView());
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(base::HexEncode(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  for (size_t n : {0, 31, 33, 64}) {
    EXPECT_TRUE(base::Is(Signer::FromSeed(base::Bytes(n, 1)).error(), ErrArguments)) << n;
  }
  EXPECT_TRUE(base::Is(Signer().Sign(base::ByteView()).error(), ErrArguments));
  EXPECT_TRUE(base::Is(Signer().ExportOpenSSH().error(), ErrArguments));
}

TEST(SignerTest, ExportedKeyReadsBackInOpenSSH) {
  // ssh-keygen derives the public line from the private-key file alone.
  auto dir = testing::TempDir::Make();
  ASSERT_TRUE(dir.ok());
  auto key = GenerateKey();
  ASSERT_TRUE(key.ok());
  auto pem = key->ExportOpenSSH();
  ASSERT_TRUE(pem.ok());
  const std::string path = (*dir)->path() + "/id";
  ASSERT_FALSE(testing::WriteFile(path, base::AsText(pem->view()), 0600));
  const std::string out_path = (*dir)->path() + "/out";
  Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  auto pid = testing::Spawn({"/usr/bin/ssh-keygen", "-y", "-f", path}, -1, out.get(), -1);
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  out.Reset();
  EXPECT_EQ(testing::WaitExit(*pid), 0);
  std::ifstream in(out_path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), key->Public().AuthorizedLine() + "\n");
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

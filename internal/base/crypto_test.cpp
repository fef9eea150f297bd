/*
 * Holds the crypto wrappers to known answers, to the openssl command's HKDF, and to their own
 * rules on sizes, tampering and reuse. Inputs are mostly written as hex or built from byte
 * patterns, and results are turned back into hex so that a mismatch prints readably. Most tests
 * assert that a call succeeded before they dereference its result, then go on with non-fatal
 * checks. The GCM tests share one table and pick entries by index. The comparison with the command
 * also needs a shell and a writable temp directory.
 */
#include "internal/base/crypto.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/encoding.h"

namespace kestry::base::crypto {
namespace {

// Bad hex records a failure and yields empty bytes, so the calling test runs on. EXPECT is used
// because the ASSERT macros return without a value and cannot stand in a function that returns
// Bytes.
Bytes H(std::string_view hex) {
  auto b = HexDecode(hex);
  EXPECT_TRUE(b.ok()) << hex;
  return b.ok() ? *b : Bytes();
}
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) {
  return HexEncode(ByteView(a));
}
Bytes Repeat(uint8_t b, size_t n) { return Bytes(n, b); }
Bytes Range(uint8_t first, uint8_t last) {  // inclusive
  Bytes b;
  // The counter is an int so that a last of 0xff ends the loop; a uint8_t would wrap from 255 to 0
  // and never pass it. Range(0x00, 0x0c) gives 13 bytes, and a first above last gives none.
  for (int v = first; v <= last; ++v) b.push_back(uint8_t(v));
  return b;
}

TEST(CryptoTest, Sha) {
  EXPECT_EQ(Hex(Sha256(AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(Sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(Sha512(AsBytes("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

// RFC 4231 test cases 1, 2, 3 and 6. Checked with e.g.
//   printf 'Hi There' | openssl dgst -sha256 -mac HMAC
//     -macopt hexkey:0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b
TEST(CryptoTest, HmacRfc4231) {
  struct Case {
    Bytes key;
    Bytes data;
    std::string sha256;
    std::string sha512;
  };
  // The first three keys, of 20, 4 and 20 bytes, are shorter than a block and get padded. The
  // 131-byte key is longer than both SHA-256's 64-byte block and SHA-512's 128-byte one, so both
  // digests take the branch of HmacKey::Init that hashes the key first.
  const Case kCases[] = {
      {Repeat(0x0b, 20), ToBytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {ToBytes("Jefe"), ToBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {Repeat(0xaa, 20), Repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39"
       "bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
      {Repeat(0xaa, 131), ToBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Hex(HmacSha256(c.key, c.data)), c.sha256);
    EXPECT_EQ(Hex(HmacSha512(c.key, c.data)), c.sha512);
  }
  // An empty key is a valid HMAC key:
  //   python3 -c "import hmac,hashlib;print(hmac.new(b'',b'',hashlib.sha256).hexdigest())"
  EXPECT_EQ(Hex(HmacSha256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// RFC 5869 test cases 1-3. Checked with e.g.
//   openssl kdf -keylen 42 -kdfopt digest:SHA256
//     -kdfopt hexkey:0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b
//     -kdfopt hexsalt:000102030405060708090a0b0c -kdfopt hexinfo:f0f1f2f3f4f5f6f7f8f9 HKDF
// and the same with -kdfopt mode:EXTRACT_ONLY for the PRK.
TEST(CryptoTest, HkdfRfc5869) {
  struct Case {
    Bytes ikm, salt, info;
    std::string prk, okm;
  };
  // The outputs are 42, 82 and 42 bytes, so the expansion ends in a partial block: 82 is 32 + 32 +
  // 18. The second case's 80-byte salt also exceeds the 64-byte block, and the third leaves out
  // both salt and info.
  const Case kCases[] = {
      {Repeat(0x0b, 22), Range(0x00, 0x0c), Range(0xf0, 0xf9),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Range(0x00, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff),
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Repeat(0x0b, 22),
       {},
       {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : kCases) {
    Digest32 prk = HkdfExtractSha256(c.salt, c.ikm);
    EXPECT_EQ(Hex(prk), c.prk);
    // Two hex digits make one byte, so the expected string sets the length asked for: 84 digits
    // give 42 bytes.
    Bytes okm(c.okm.size() / 2);
    ASSERT_TRUE(HkdfSha256(c.ikm, c.salt, c.info, MutableByteView(okm)).ok());
    EXPECT_EQ(HexEncode(okm), c.okm);
    Bytes expanded(okm.size());
    // Expanding the PRK extracted above must give the same bytes as the one-call form, which ties
    // the three entry points together.
    ASSERT_TRUE(HkdfExpandSha256(prk, c.info, MutableByteView(expanded)).ok());
    EXPECT_EQ(expanded, okm);
  }
}

TEST(CryptoTest, HkdfSha512IsExtractThenExpand) {
  // openssl kdf -keylen 64 -kdfopt mode:EXTRACT_ONLY -kdfopt digest:SHA512
  //   -kdfopt hexkey:0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b
  //   -kdfopt hexsalt:000102030405060708090a0b0c HKDF
  const Bytes ikm = Repeat(0x0b, 22), salt = Range(0x00, 0x0c), info = Range(0xf0, 0xf9);
  Digest64 prk = HkdfExtractSha512(salt, ikm);
  EXPECT_EQ(Hex(prk),
            "665799823737ded04a88e47e54a5890bb2c3d247c7a4254a8e61350723590a26"
            "c36238127d8661b88cf80ef802d57e2f7cebcf1e00e083848be19929c61b4237");
  // Extraction is a plain HMAC with the salt as key and the input key material as data, which is
  // why the salt comes first here too.
  EXPECT_EQ(Hex(prk), Hex(HmacSha512(salt, ikm)));
  // 42 bytes is less than one 64-byte SHA-512 block, so this output is a single truncated block.
  Bytes okm(42), expanded(42);
  ASSERT_TRUE(HkdfSha512(ikm, salt, info, MutableByteView(okm)).ok());
  ASSERT_TRUE(HkdfExpandSha512(prk, info, MutableByteView(expanded)).ok());
  EXPECT_EQ(okm, expanded);
  // openssl kdf -keylen 42 -kdfopt digest:SHA512 -kdfopt hexkey:0b..0b (22 bytes)
  //   -kdfopt hexsalt:000102030405060708090a0b0c -kdfopt hexinfo:f0f1f2f3f4f5f6f7f8f9 HKDF
  EXPECT_EQ(HexEncode(okm),
            "832390086cda71fb47625bb5ceb168e4c8e26a1a16ed34d9fc7fe92c1481579338da362cb8d9f925d7cb");
}

TEST(CryptoTest, HkdfRefusesTooLongOutput) {
  // HKDF numbers its blocks with one byte starting at 1, which allows 255 blocks. With 32-byte
  // blocks that is 8160 bytes, so 8161 must be refused, while exactly 8160 ends with the counter
  // at 255.
  Bytes out(255 * 32 + 1, 0x55);
  Error err = HkdfExpandSha256(Repeat(1, 32), {}, MutableByteView(out));
  EXPECT_TRUE(Is(err, ErrCrypto));
  Bytes max(255 * 32);
  EXPECT_TRUE(HkdfExpandSha256(Repeat(1, 32), {}, MutableByteView(max)).ok());
}

// The same derivations as the openssl command's HKDF, over keys shorter and
// longer than a digest block, absent and long salts and info, and outputs
// of one byte to the 255-block maximum. Skipped where the command is absent.
TEST(CryptoTest, HkdfMatchesOpensslCommand) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  // Every command line, run at once by one shell; each prints one line.
  std::vector<std::string> commands, ours;
  // Queues one command line together with our own result for it; nothing is compared yet. Both
  // vectors grow by one entry per call, so an index names the same derivation in each, and the
  // final loop depends on that. The result is copied out as hex here, so the caller's buffer need
  // not outlive the call.
  auto expect = [&](const char* digest, const char* mode, ByteView key, ByteView salt,
                    ByteView info, size_t length, ByteView got) {
    std::string cmd = "openssl kdf -keylen " + std::to_string(length) +
                      " -kdfopt digest:" + digest + " -kdfopt mode:" + mode +
                      " -kdfopt hexkey:" + HexEncode(key);
    // An empty salt or info is expressed by leaving the option out.
    if (!salt.empty()) cmd += " -kdfopt hexsalt:" + HexEncode(salt);
    if (!info.empty()) cmd += " -kdfopt hexinfo:" + HexEncode(info);
    commands.push_back(cmd + " HKDF");
    ours.push_back(std::string(digest) + " " + mode + " key " + std::to_string(key.size()) +
                   " length " + std::to_string(length) + ": " + HexEncode(got));
  };
  struct Case {
    size_t key, salt, info, length;
  };
  // The sizes sit around block edges. A 129-byte key is one past SHA-512's block, and 65 bytes of
  // output is one past two SHA-256 blocks and one past a single SHA-512 block. The last case takes
  // SHA-256 to its limit of 255 blocks, which is 127.5 blocks for SHA-512, so that run ends on
  // half a block.
  const Case kCases[] = {
      {32, 0, 0, 1},
      {129, 200, 1, 65},
      {200, 1, 300, 1000},
      {1, 128, 129, 255 * 32},
  };
  uint8_t seed = 1;
  for (const Case& c : kCases) {
    // Range needs the last value to stay within 255, or the cast wraps and the key gets the wrong
    // length. The seeds run 1, 18, 35, 52, so the highest last value is 35 + 200 - 1 = 234. Check
    // this sum when adding a case or changing the step of 17.
    const Bytes key = Range(seed, uint8_t(seed + c.key - 1));
    // Salt and info get different fill bytes, so swapping the two arguments would change the
    // result.
    const Bytes salt = Repeat(uint8_t(seed + 0x40), c.salt);
    const Bytes info = Repeat(uint8_t(seed + 0x80), c.info);
    seed = uint8_t(seed + 17);
    Bytes out(c.length), expanded(c.length), out512(c.length), expanded512(c.length);
    ASSERT_TRUE(HkdfSha256(key, salt, info, MutableByteView(out)).ok());
    // The raw key serves as the PRK here, so expansion is also tried with PRKs that are not
    // digest-sized, down to a single byte.
    ASSERT_TRUE(HkdfExpandSha256(key, info, MutableByteView(expanded)).ok());
    ASSERT_TRUE(HkdfSha512(key, salt, info, MutableByteView(out512)).ok());
    ASSERT_TRUE(HkdfExpandSha512(key, info, MutableByteView(expanded512)).ok());
    expect("SHA256", "EXTRACT_AND_EXPAND", key, salt, info, c.length, out);
    expect("SHA256", "EXPAND_ONLY", key, {}, info, c.length, expanded);
    expect("SHA512", "EXTRACT_AND_EXPAND", key, salt, info, c.length, out512);
    expect("SHA512", "EXPAND_ONLY", key, {}, info, c.length, expanded512);
    // The temporary digest lives until the end of this statement, which is long enough because the
    // helper turns it into hex before returning.
    expect("SHA256", "EXTRACT_ONLY", key, salt, {}, 32, HkdfExtractSha256(salt, key));
    expect("SHA512", "EXTRACT_ONLY", key, salt, {}, 64, HkdfExtractSha512(salt, key));
  }
  std::string script = "d=$(mktemp -d) || exit 1\n";
  for (size_t i = 0; i < commands.size(); ++i) {
    // Each command runs in the background and writes to a file named by its index, so the order in
    // which they finish does not matter. Error output goes to the same file, and a failing command
    // then shows its message in the comparison.
    script += commands[i] + " >$d/" + std::to_string(i) + " 2>&1 &\n";
  }
  // After the wait, the files are read back in index order. Deleting colons and newlines and then
  // echoing one newline leaves exactly one line per command, even if its output was wrapped or
  // empty.
  script += "wait\nfor i in $(seq 0 " + std::to_string(commands.size() - 1) +
            "); do tr -d ':\\n' <$d/$i; echo; done\nrm -rf \"$d\"\n";
  std::string path = ::testing::TempDir() + "/hkdf_openssl.sh";
  {
    FILE* w = std::fopen(path.c_str(), "w");
    ASSERT_NE(w, nullptr);
    std::fputs(script.c_str(), w);
    // The file has to be closed before the shell starts, since buffered text might not have
    // reached it yet.
    std::fclose(w);
  }
  FILE* r = popen(("sh " + path).c_str(), "r");
  ASSERT_NE(r, nullptr);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, r)) > 0) text.append(buf, n);
  // On a normal run this is the status of the closing rm, or 1 when mktemp failed. A failed
  // openssl command is caught by the line comparison instead.
  EXPECT_EQ(pclose(r), 0);
  std::remove(path.c_str());
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    // A last line without a newline is still taken, and pos then moves past the end and stops the
    // loop. Text that does end in a newline adds no empty extra line.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  // The counts must agree before the loop below indexes both vectors together.
  ASSERT_EQ(lines.size(), commands.size()) << text;
  for (size_t i = 0; i < commands.size(); ++i) {
    std::string theirs = lines[i];
    // HexEncode gives lowercase digits, so the command's output is lowered to match. The cast is
    // needed because tolower is undefined for negative char values.
    for (char& ch : theirs) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    // Keeps the part up to and including the colon and space, such as "SHA256 EXPAND_ONLY key 32
    // length 1: ", so that both sides carry the same label and a mismatch names its case.
    const std::string label = ours[i].substr(0, ours[i].find(": ") + 2);
    EXPECT_EQ(ours[i], label + theirs) << commands[i];
  }
}

// Well-known PBKDF2-HMAC-SHA256 vectors in the RFC 6070 layout. Checked with
//   openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:password
//     -kdfopt salt:salt -kdfopt iter:1 PBKDF2
TEST(CryptoTest, Pbkdf2Sha256) {
  struct Case {
    std::string password, salt;
    uint32_t iterations;
    std::string dk;
  };
  // The 40-byte result needs a second 32-byte block and uses 8 bytes of it. The last case has a
  // zero byte inside both password and salt, so its strings are built with explicit lengths; a
  // call that stopped at the zero would derive something else.
  const Case kCases[] = {
      {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
      {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
      {"password", "salt", 4096,
       "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
       "89b69d0516f829893c696226650a8687"},
  };
  for (const Case& c : kCases) {
    Bytes dk(c.dk.size() / 2);
    ASSERT_TRUE(
        Pbkdf2Sha256(AsBytes(c.password), AsBytes(c.salt), c.iterations, MutableByteView(dk)).ok());
    EXPECT_EQ(HexEncode(dk), c.dk);
  }
  Bytes dk(32);
  // Zero iterations are turned down before OpenSSL is called.
  EXPECT_TRUE(Is(Pbkdf2Sha256(AsBytes("p"), AsBytes("s"), 0, MutableByteView(dk)), ErrCrypto));
}

// Test cases 13, 14 and 16 (AES-256) of the GCM paper submitted to NIST.
struct GcmCase {
  std::string key, nonce, aad, plaintext, ciphertext, tag;
};
// Other tests use entry 2 by index, so keep its place. It is the one with associated data, 20
// bytes of it, and its 60-byte plaintext ends in a partial block: 3 * 16 + 12.
const GcmCase kGcmCases[] = {
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(CryptoTest, AesGcmVectorsOneShot) {
  for (const GcmCase& c : kGcmCases) {
    auto sealed = AesGcmSeal(H(c.key), H(c.nonce), H(c.aad), H(c.plaintext));
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(HexEncode(*sealed), c.ciphertext + c.tag);
    auto opened = AesGcmOpen(H(c.key), H(c.nonce), H(c.aad), *sealed);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(HexEncode(*opened), c.plaintext);
  }
}

TEST(CryptoTest, AesGcmKeyedContextReusedAcrossFramesAndDirections) {
  const GcmCase& c = kGcmCases[2];
  auto gcm = AesGcm::New(H(c.key));
  ASSERT_TRUE(gcm.ok());
  const Bytes pt = H(c.plaintext), nonce = H(c.nonce), aad = H(c.aad);
  // Seal and Open alternate on one context, and each call sets only the nonce and direction while
  // the key schedule stays. Identical output in all three rounds shows that nothing carries over
  // from the call before.
  for (int round = 0; round < 3; ++round) {
    Bytes out(pt.size() + kAesGcmTagSize);
    ASSERT_TRUE(gcm->Seal(nonce, aad, pt, MutableByteView(out)).ok());
    EXPECT_EQ(HexEncode(out), c.ciphertext + c.tag);
    Bytes back(pt.size());
    ASSERT_TRUE(gcm->Open(nonce, aad, out, MutableByteView(back)).ok());
    EXPECT_EQ(back, pt);
  }
  // Another nonce under the same key gives another ciphertext.
  Bytes other_nonce = nonce;
  other_nonce[11] ^= 1;
  Bytes out(pt.size() + kAesGcmTagSize);
  ASSERT_TRUE(gcm->Seal(other_nonce, aad, pt, MutableByteView(out)).ok());
  EXPECT_NE(HexEncode(out), c.ciphertext + c.tag);
  // In place, both ways.
  Bytes buf = pt;
  // The buffer grows from 60 to 76 bytes to make room for the tag. Seal then reads the first 60
  // and writes all 76 from the same address.
  buf.resize(pt.size() + kAesGcmTagSize);
  ASSERT_TRUE(gcm->Seal(nonce, aad, ByteView(buf).first(pt.size()), MutableByteView(buf)).ok());
  EXPECT_EQ(HexEncode(buf), c.ciphertext + c.tag);
  // Input and output overlap again: 76 bytes are read and the plaintext lands on the first 60.
  ASSERT_TRUE(gcm->Open(nonce, aad, buf, MutableByteView(buf).first(pt.size())).ok());
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + pt.size()), pt);
}

TEST(CryptoTest, AesGcmTamperIsAuthenticationFailureWithOutputZeroed) {
  const GcmCase& c = kGcmCases[2];
  auto gcm = AesGcm::New(H(c.key));
  ASSERT_TRUE(gcm.ok());
  const Bytes sealed = H(c.ciphertext + c.tag), nonce = H(c.nonce), aad = H(c.aad);
  struct Tamper {
    const char* what;
    size_t sealed_byte;  // SIZE_MAX: tamper the aad instead
  };
  // The sealed message is 76 bytes, with ciphertext at 0 to 59 and the tag at 60 to 75. Size minus
  // 17 is therefore the last ciphertext byte, 59, and size minus 16 the first tag byte, 60.
  const Tamper kTampers[] = {{"ciphertext", 0},
                             {"ciphertext end", sealed.size() - 17},
                             {"tag first", sealed.size() - 16},
                             {"tag last", sealed.size() - 1},
                             {"aad", SIZE_MAX}};
  for (const Tamper& t : kTampers) {
    SCOPED_TRACE(t.what);
    // Fresh copies on each pass keep the changes from adding up, so every failure comes from one
    // flipped bit.
    Bytes s = sealed, a = aad;
    if (t.sealed_byte == SIZE_MAX) {
      a[0] ^= 0x80;
    } else {
      s[t.sealed_byte] ^= 0x01;
    }
    // Filling with 0xee makes the zero check below meaningful: Open decrypts into the buffer
    // before it can judge the tag, and has to wipe it afterwards.
    Bytes out(sealed.size() - kAesGcmTagSize, 0xee);
    Error err = gcm->Open(nonce, a, s, MutableByteView(out));
    EXPECT_TRUE(Is(err, ErrAuthentication));
    EXPECT_EQ(out, Bytes(out.size(), 0));
    auto one_shot = AesGcmOpen(H(c.key), nonce, a, s);
    ASSERT_FALSE(one_shot.ok());
    EXPECT_TRUE(Is(one_shot.error(), ErrAuthentication));
  }
  // The context still works after a failure.
  Bytes out(sealed.size() - kAesGcmTagSize);
  ASSERT_TRUE(gcm->Open(nonce, aad, sealed, MutableByteView(out)).ok());
  EXPECT_EQ(HexEncode(out), c.plaintext);
  // Shorter than a tag, and a wrong nonce.
  auto short_open = AesGcmOpen(H(c.key), nonce, aad, Bytes(15));
  // 15 bytes must be refused before the tag size is subtracted, because 15 - 16 would wrap to a
  // huge unsigned length.
  EXPECT_TRUE(Is(short_open.error(), ErrAuthentication));
  Bytes wrong_nonce = nonce;
  wrong_nonce[0] ^= 1;
  EXPECT_TRUE(Is(gcm->Open(wrong_nonce, aad, sealed, MutableByteView(out)), ErrAuthentication));
}

TEST(CryptoTest, AesGcmRejectsBadSizes) {
  // 16 bytes is a proper AES-128 key length, but this class accepts 32 only.
  EXPECT_TRUE(Is(AesGcm::New(Bytes(16)).error(), ErrKeySize));
  EXPECT_TRUE(Is(AesGcmSeal(Bytes(31), Bytes(12), {}, {}).error(), ErrKeySize));
  auto gcm = AesGcm::New(Bytes(32));
  ASSERT_TRUE(gcm.ok());
  Bytes out(20);
  // The output size would fit here, 4 + 16 = 20, so the 8-byte nonce is the sole cause. In the
  // next call the nonce is right and 5 + 16 = 21 is one byte too many.
  EXPECT_TRUE(Is(gcm->Seal(Bytes(8), {}, Bytes(4), MutableByteView(out)), ErrCrypto));
  EXPECT_TRUE(Is(gcm->Seal(Bytes(12), {}, Bytes(5), MutableByteView(out)), ErrCrypto));
  // A moved-from context refuses work instead of crashing.
  AesGcm moved = std::move(*gcm);
  EXPECT_TRUE(Is(gcm->Seal(Bytes(12), {}, Bytes(4), MutableByteView(out)), ErrCrypto));
  // The move took the keyed state along, so the new owner can still seal, here filling the 20-byte
  // buffer exactly.
  EXPECT_TRUE(moved.Seal(Bytes(12), {}, Bytes(4), MutableByteView(out)).ok());
}

// RFC 8032 section 7.1, tests 1-3.
TEST(CryptoTest, Ed25519Rfc8032) {
  struct Case {
    std::string seed, public_key, message, signature;
  };
  // The messages are 0, 1 and 2 bytes long, so signing an empty message is covered as well.
  const Case kCases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Case& c : kCases) {
    auto pub = Ed25519PublicKey(H(c.seed));
    ASSERT_TRUE(pub.ok());
    EXPECT_EQ(HexEncode(*pub), c.public_key);
    auto sig = Ed25519Sign(H(c.seed), H(c.message));
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(HexEncode(*sig), c.signature);
    EXPECT_TRUE(Ed25519Verify(*pub, H(c.message), *sig));
    Bytes bad_sig = *sig;
    bad_sig[63] ^= 0x01;
    EXPECT_FALSE(Ed25519Verify(*pub, H(c.message), bad_sig));
    Bytes bad_msg = H(c.message);
    // A trailing zero byte must break the signature too; for the first case this turns an empty
    // message into a one-byte one.
    bad_msg.push_back(0);
    EXPECT_FALSE(Ed25519Verify(*pub, bad_msg, *sig));
  }
}

TEST(CryptoTest, Ed25519GeneratedKeysAndMalformedInputs) {
  auto seed = Ed25519GenerateSeed();
  ASSERT_TRUE(seed.ok());
  EXPECT_EQ(seed->size(), 32u);
  auto pub = Ed25519PublicKey(seed->view());
  ASSERT_TRUE(pub.ok());
  auto sig = Ed25519Sign(seed->view(), AsBytes("hello"));
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(Ed25519Verify(*pub, AsBytes("hello"), *sig));
  // Wrong lengths give false rather than an error, and are caught before a key object is built.
  EXPECT_FALSE(Ed25519Verify(ByteView(*pub).first(31), AsBytes("hello"), *sig));
  EXPECT_FALSE(Ed25519Verify(*pub, AsBytes("hello"), ByteView(*sig).first(63)));
  EXPECT_FALSE(Ed25519Verify({}, AsBytes("hello"), {}));
  EXPECT_TRUE(Is(Ed25519Sign(Bytes(31), {}).error(), ErrKeySize));
  // Only the 32-byte seed is taken as a private key; a 64-byte one is a size error, not cut short.
  EXPECT_TRUE(Is(Ed25519PublicKey(Bytes(64)).error(), ErrKeySize));
}

// RFC 7748 section 6.1.
TEST(CryptoTest, X25519Rfc7748) {
  const Bytes alice = H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = H("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = X25519PublicKey(alice);
  auto bob_pub = X25519PublicKey(bob);
  ASSERT_TRUE(alice_pub.ok());
  ASSERT_TRUE(bob_pub.ok());
  EXPECT_EQ(HexEncode(*alice_pub),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(HexEncode(*bob_pub),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  auto k1 = X25519(alice, *bob_pub);
  auto k2 = X25519(bob, *alice_pub);
  ASSERT_TRUE(k1.ok());
  ASSERT_TRUE(k2.ok());
  EXPECT_EQ(HexEncode(k1->view()),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(HexEncode(k2->view()), HexEncode(k1->view()));
}

TEST(CryptoTest, X25519RefusesLowOrderPointsAndBadSizes) {
  const Bytes priv = H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // The all-zero point and the point of order 1 give an all-zero secret.
  EXPECT_TRUE(Is(X25519(priv, Bytes(32, 0)).error(), ErrCrypto));
  Bytes one(32, 0);
  // X25519 coordinates are little-endian, so setting byte 0 encodes the number 1.
  one[0] = 1;
  EXPECT_TRUE(Is(X25519(priv, one).error(), ErrCrypto));
  // Sizes are checked before any key is built, hence ErrKeySize here and not the ErrCrypto of a
  // failed derivation.
  EXPECT_TRUE(Is(X25519(Bytes(31), Bytes(32, 9)).error(), ErrKeySize));
  EXPECT_TRUE(Is(X25519(priv, Bytes(33, 9)).error(), ErrKeySize));
}

TEST(CryptoTest, RandomBytes) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws match with a chance of 2^-256, so an equal pair points to a
  // broken generator.
  EXPECT_NE(*a, *b);
  // For zero bytes the fill loop never runs, and the result is an empty success rather than an
  // error.
  auto empty = RandomBytes(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace kestry::base::crypto

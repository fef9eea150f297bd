// An independent TLS peer for this unit's tests: the openssl command line
// as s_client or s_server, with keys and certificates it makes itself.
#ifndef KESTRY_INTERNAL_CHAT_TLS_TEST_UTIL_H_
#define KESTRY_INTERNAL_CHAT_TLS_TEST_UTIL_H_

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/chat/records.h"

extern char** environ;

namespace kestry::chat::testing {

// A child process with a pipe to its standard input and its merged output.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = fdopen(out[0], "r");
  }
  ~Child() {
    Stop();
    if (out_) fclose(out_);
  }
  bool ok() const { return pid_ > 0 && out_ != nullptr; }
  // The next output line without its line feed; false at the end.
  bool Line(std::string* line) {
    line->clear();
    int c;
    while ((c = fgetc(out_)) != EOF && c != '\n') line->push_back(static_cast<char>(c));
    if (c != EOF) seen_ += *line + "\n";
    return c != EOF || !line->empty();
  }
  // Reads lines until one starts with `prefix`; false at the end.
  bool WaitFor(const std::string& prefix, std::string* line) {
    while (Line(line)) {
      if (line->rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Ends the child (its input closed, then a signal) and returns what it
  // printed, all of it.
  std::string Stop() {
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      std::string line;
      while (Line(&line)) {
      }
      int status;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    return seen_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
  std::string seen_;
};

inline bool Run(const std::vector<std::string>& args) {
  Child c(args);
  if (!c.ok()) return false;
  std::string line;
  while (c.Line(&line)) {
  }
  return true;
}

// Key and certificate files of several kinds in a fresh directory.
struct TLSFiles {
  std::string dir;
  std::string ed_key, ed_cert;    // the identity's Ed25519 key
  std::string ed2_cert;           // another Ed25519 certificate
  std::string rsa_key, rsa_cert;  // RSA 2048
  std::string ec_key, ec_cert;    // ECDSA P-256

  // Writes the identity's key as PEM and makes every certificate with the
  // openssl command.
  static TLSFiles Make(const Identity& identity) {
    TLSFiles f;
    char tmpl[] = "/tmp/kestry-chat-tls-XXXXXX";
    f.dir = mkdtemp(tmpl);
    f.ed_key = f.dir + "/ed.key";
    EVP_PKEY* key =
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, identity.Private.data(), 32);
    FILE* out = fopen(f.ed_key.c_str(), "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(out);
    EVP_PKEY_free(key);
    auto cert = [&](const std::string& k, const std::string& c) {
      Run({"openssl", "req", "-new", "-x509", "-key", k, "-subj", "/CN=peer", "-days", "1", "-out",
           c});
    };
    f.ed_cert = f.dir + "/ed.pem";
    cert(f.ed_key, f.ed_cert);
    std::string other = f.dir + "/ed2.key";
    Run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", other});
    f.ed2_cert = f.dir + "/ed2.pem";
    cert(other, f.ed2_cert);
    f.rsa_key = f.dir + "/rsa.key";
    Run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
         f.rsa_key});
    f.rsa_cert = f.dir + "/rsa.pem";
    cert(f.rsa_key, f.rsa_cert);
    f.ec_key = f.dir + "/ec.key";
    Run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
         f.ec_key});
    f.ec_cert = f.dir + "/ec.pem";
    cert(f.ec_key, f.ec_cert);
    return f;
  }
  void Remove() const { std::filesystem::remove_all(dir); }
};

}  // namespace kestry::chat::testing

#endif  // KESTRY_INTERNAL_CHAT_TLS_TEST_UTIL_H_

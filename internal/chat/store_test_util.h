// A per-test temporary directory for stores and a runner for the sqlite3
// command-line tool, which inspects and damages databases from outside.
#ifndef KESTRY_INTERNAL_CHAT_STORE_TEST_UTIL_H_
#define KESTRY_INTERNAL_CHAT_STORE_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "internal/chat/store.h"

namespace kestry::chat::testing {

// Runs `sqlite3 -batch db sql` and returns its standard output; fails the
// test when the tool does.
inline std::string Sqlite(const std::string& db, const std::string& sql) {
  const std::string script = db + ".sql";
  {
    std::ofstream f(script);
    f << sql << "\n";
  }
  const std::string cmd = "sqlite3 -batch '" + db + "' < '" + script + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen";
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  std::filesystem::remove(script);
  EXPECT_EQ(rc, 0) << "sqlite3: " << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline int Mode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = ::testing::TempDir() + "chat-store-XXXXXX";
    ASSERT_NE(::mkdtemp(root_.data()), nullptr);
  }
  void TearDown() override {
    stores_.clear();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  StoreOptions Options() {
    StoreOptions o;
    o.temp_dir = root_;
    return o;
  }

  // An ephemeral store in this test's directory, kept until the test ends.
  Store& Open(std::string name = "device") {
    Result<std::unique_ptr<Store>> s = OpenEphemeralStore(name, Options());
    EXPECT_TRUE(s.ok()) << s.error().text();
    stores_.push_back(std::move(*s));
    return *stores_.back();
  }

  std::string DB(const Store& s) { return s.dir() + "/chat.db"; }

  template <typename T>
  using Result = base::Result<T>;

  std::string root_;
  std::vector<std::unique_ptr<Store>> stores_;
};

}  // namespace kestry::chat::testing

#endif  // KESTRY_INTERNAL_CHAT_STORE_TEST_UTIL_H_

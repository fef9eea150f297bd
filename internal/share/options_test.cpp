/*
 * Checks the option words, the address rules, the consent rule and the exact preview texts by
 * calling the functions directly. Tables of inputs are walked by one loop, with SCOPED_TRACE
 * naming the failing entry in the larger ones. Previews are compared in full, so a change of
 * wording has to be made here as well. RecordingWriter takes the place of the real output: it
 * shows how many writes a function makes and can fail a chosen one, which lets the tests tell
 * ErrOutputFailed from the writer's own error.
 */
#include "internal/share/options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace kestry::share {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A valid address, so that a ParseOptions failure in a test that passes it must come from the
// words. The port also shows that a loopback address may carry one.
const std::string kLocal = "http://127.0.0.1:8080/connect";

// Records every write as one entry; fails the write numbered `fail_at`
// (counting from 1) when set.
class RecordingWriter : public cli::io::Writer {
 public:
  // The count is already 1 when the first write is compared, so the default 0 matches no write and
  // nothing fails.
  explicit RecordingWriter(int fail_at = 0) : fail_at_(fail_at) {}
  base::Error Write(base::ByteView data) override {
    ++count_;
    // A failing write still counts but is not recorded, so `writes` holds just the successful
    // ones.
    if (count_ == fail_at_) return failure;
    writes.emplace_back(base::AsText(data));
    return base::Error();
  }
  // Public so that a test can ask base::Is whether a function returned this error or replaced it
  // with its own.
  const base::Error failure = base::Error::New("write /dev/stdout: broken pipe");
  std::vector<std::string> writes;

 private:
  int fail_at_;
  int count_ = 0;
};

TEST(OptionsParse, NoWordsGiveTheDefaults) {
  base::Result<Options> options = ParseOptions({}, "");
  ASSERT_TRUE(options.ok()) << options.error().text();
  EXPECT_FALSE(options->V2);
  EXPECT_EQ(options->Duration, minutes(10));
  EXPECT_EQ(options->LogCatalog, nullptr);
  EXPECT_EQ(options->ConnectURL, DefaultConnectURL);
  EXPECT_EQ(options->ConnectURL, "https://" + std::string(ConnectPageHost) + "/connect");
}

TEST(OptionsParse, AcceptedWords) {
  struct Case {
    std::vector<std::string> words;
    nanoseconds duration;
    bool v2;
  };
  // The bounds are inclusive: 60s and 30m pass, also when spelled 60000ms, 1800s or 0.5h (0.5 *
  // 3600 = 1800 seconds). Repeating "--expires" is allowed and the last value stays, unlike
  // "--v2", which may appear once.
  const std::vector<Case> cases = {
      {{"--expires", "60s"}, seconds(60), false},
      {{"--expires", "30m"}, minutes(30), false},
      {{"--expires", "1800s"}, minutes(30), false},
      {{"--expires", "90s"}, seconds(90), false},
      {{"--expires", "1m30s"}, seconds(90), false},
      {{"--expires", "0.5h"}, minutes(30), false},
      {{"--expires", "+15m"}, minutes(15), false},
      {{"--expires", "60000ms"}, seconds(60), false},
      {{"--expires", "5m", "--expires", "7m"}, minutes(7), false},
      {{"--allow", "message", "--allow", "message.v1"}, minutes(10), false},
      {{"--v2"}, minutes(10), true},
      {{"--expires", "2m", "--v2", "--allow", "message"}, minutes(2), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    base::Result<Options> options = ParseOptions(c.words, kLocal);
    ASSERT_TRUE(options.ok()) << options.error().text();
    EXPECT_EQ(options->Duration, c.duration);
    EXPECT_EQ(options->V2, c.v2);
    EXPECT_EQ(options->ConnectURL, kLocal);
  }
}

TEST(OptionsParse, RefusedWords) {
  // 59s and 1801s lie one second outside the bounds, while 90500ms and 60.5s lie inside but are
  // not whole seconds. "10" has no unit. A word that needs a value fails when it comes last. The
  // path with a NUL is built with an explicit length of 4, since a plain literal would end at the
  // NUL.
  const std::vector<std::vector<std::string>> cases = {
      {"--expires", "59s"},
      {"--expires", "1801s"},
      {"--expires", "90500ms"},
      {"--expires", "60.5s"},
      {"--expires"},
      {"--expires", "abc"},
      {"--expires", "10"},
      {"--expires", "-60s"},
      {"--expires", ""},
      {"--expires", "5m", "--expires", "59s"},  // the last one counts and is too short
      {"--v2", "--v2"},
      {"--allow", "file"},
      {"--allow", "MESSAGE"},
      {"--allow"},
      {"--diagnostic-log", "/var/log/a.log"},  // needs --v2
      {"--v2", "--diagnostic-log", "/a.log", "--diagnostic-log", "/b.log"},
      {"--v2", "--diagnostic-log", "relative/a.log"},
      {"--v2", "--diagnostic-log", ""},
      {"--v2", "--diagnostic-log"},
      {"--v2", "--diagnostic-log", std::string("/a\0b", 4)},
      {"--unknown"},
      {"join"},
      {"--V2"},
      {"-v2"},
      {""},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(testing::PrintToString(words));
    base::Result<Options> options = ParseOptions(words, kLocal);
    ASSERT_FALSE(options.ok());
    EXPECT_TRUE(base::Is(options.error(), ErrArgumentsInvalid)) << options.error().text();
  }
}

TEST(OptionsParse, DiagnosticLogBuildsCleanedCatalog) {
  // The path comes out cleaned: "//" collapses, "." disappears and "x/.." cancels out, which
  // leaves "/var/log/kestry.log".
  base::Result<Options> options =
      ParseOptions({"--v2", "--diagnostic-log", "/var//log/./x/../kestry.log"}, kLocal);
  ASSERT_TRUE(options.ok()) << options.error().text();
  ASSERT_NE(options->LogCatalog, nullptr);
  EXPECT_EQ(options->LogCatalog->PathOf(1), "/var/log/kestry.log");
  // The one file has number 1; a number with no file gives an empty path.
  EXPECT_EQ(options->LogCatalog->PathOf(2), "");
  EXPECT_TRUE(options->V2);

  // The order of the words does not matter.
  options = ParseOptions({"--diagnostic-log", "/tmp/a.log", "--v2"}, kLocal);
  ASSERT_TRUE(options.ok()) << options.error().text();
  EXPECT_EQ(options->LogCatalog->PathOf(1), "/tmp/a.log");
}

TEST(OptionsParse, ConnectURLErrorIsPassedOnUnchanged) {
  // Loopback hosts are accepted with http alone, so https makes this address fail although its
  // path is the right one.
  base::Result<Options> options = ParseOptions({}, "https://127.0.0.1/connect");
  ASSERT_FALSE(options.ok());
  EXPECT_TRUE(base::Is(options.error(), ErrConnectURLInvalid));
  EXPECT_FALSE(base::Is(options.error(), ErrArgumentsInvalid));
  EXPECT_EQ(options.error().text(), "SHARE_CONNECT_URL_INVALID");

  // Bad words are reported before the address is looked at.
  options = ParseOptions({"--bogus"}, "https://127.0.0.1/connect");
  ASSERT_FALSE(options.ok());
  EXPECT_TRUE(base::Is(options.error(), ErrArgumentsInvalid));
}

// Ties the build setting to the address rules: a KESTRY_CONNECT_PAGE_HOST with a port in it, such
// as "host:8443", would make the default address invalid and fail here.
TEST(OptionsConnectURL, DefaultIsValid) { EXPECT_TRUE(ValidateConnectURL(DefaultConnectURL).ok()); }

TEST(OptionsConnectURL, Accepted) {
  const std::string host(ConnectPageHost);
  std::string upper = host;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> cases = {
      "http://127.0.0.1:8080/connect",
      "http://127.0.0.1/connect",
      "http://127.9.8.7:1/connect",
      "http://LOCALHOST/connect",
      "http://localhost:65535/connect",
      "http://[::1]/connect",
      "http://[::1]:9000/connect",
      "http://[0:0:0:0:0:0:0:1]/connect",
      "http://[::ffff:127.0.0.1]:80/connect",
      "HTTP://127.0.0.1/connect",
      "http://127.0.0.1/connect?",
      "http://127.0.0.1/connect#",
      "http://127.0.0.1/conn%65ct",
      "https://" + host + "/connect",
      "https://" + upper + "/connect",
      "HTTPS://" + host + "/connect",
  };
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(ValidateConnectURL(url).ok());
  }
}

TEST(OptionsConnectURL, Refused) {
  const std::string host(ConnectPageHost);
  const std::vector<std::string> cases = {
      "",
      "connect",
      "/connect",
      "127.0.0.1/connect",
      "https://127.0.0.1/connect",
      "https://localhost/connect",
      "https://" + host + ":443/connect",
      "https://" + host + ":/connect",
      "https://" + host + "/connect/",
      "https://" + host + "/connect?x=1",
      "https://" + host + "/connect#frag",
      "https://user@" + host + "/connect",
      "https://@" + host + "/connect",
      "https://" + host + "/Connect",
      "https://" + host + "/",
      "https://" + host,
      "https://other.example/connect",
      "https://" + host + ".evil.example/connect",
      "http://" + host + "/connect",
      "http://127.0.0.1/connect/",
      "http://127.0.0.1/connect?a",
      "http://127.0.0.1/connect#x6.v1.abc",
      "http://user:pw@127.0.0.1/connect",
      "http://@127.0.0.1/connect",
      "http://example.com/connect",
      "http://10.0.0.1/connect",
      "http://128.0.0.1/connect",
      "http://[::2]/connect",
      "http://[::127.0.0.1]/connect",
      "http://[::1%25lo]/connect",
      "http://::1/connect",
      "http://[::1/connect",
      "http://127.0.0.1:80a/connect",
      "http://127.0.0.1:-1/connect",
      "http://127.0.0.01/connect",
      "http://0x7f.0.0.1/connect",
      "http://localhost./connect",
      "http://%6cocalhost/connect",
      "http://127.0.0.1/connect%zz",
      "http://127.0.0.1/connect%2",
      "http://127.0.0.1/connect%2F",
      "http:///connect",
      "http:127.0.0.1/connect",
      "ftp://127.0.0.1/connect",
      "ws://127.0.0.1/connect",
      "1http://127.0.0.1/connect",
      "://127.0.0.1/connect",
      std::string("http://127.0.0.1/connect\n"),
      std::string("http://127.0.0.1/con\x7fnect"),
      std::string("http://127.0.0.1/connect\0", 25),
  };
  for (const std::string& url : cases) {
    SCOPED_TRACE(url);
    base::Error err = ValidateConnectURL(url);
    EXPECT_TRUE(base::Is(err, ErrConnectURLInvalid)) << err.text();
  }
}

TEST(OptionsConnectURL, ParseAndWriteBack) {
  base::Result<URL> url = ParseURL("HTTP://u@[::1]:8080/conn%65ct?#f%2Eg");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->Scheme, "http");
  EXPECT_TRUE(url->HasUser);
  EXPECT_EQ(url->UserInfo, "u");
  EXPECT_EQ(url->Host, "[::1]:8080");
  EXPECT_EQ(url->Hostname, "::1");
  EXPECT_TRUE(url->HasPort);
  EXPECT_EQ(url->Port, "8080");
  EXPECT_EQ(url->RawPath, "/conn%65ct");
  EXPECT_EQ(url->Path, "/connect");
  EXPECT_TRUE(url->HasQuery);
  EXPECT_EQ(url->RawQuery, "");
  EXPECT_TRUE(url->HasFragment);
  // %2E is 2 * 16 + 14 = 46, the full stop.
  EXPECT_EQ(url->Fragment, "f.g");
  // This is not the input again: the scheme is now lower case and the fragment decoded, while the
  // path keeps its %65 because String writes RawPath.
  EXPECT_EQ(url->String(), "http://u@[::1]:8080/conn%65ct?#f.g");
}

TEST(OptionsLoopback, Hosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f00:2", true},
      {"", false},
      {"localhost.", false},
      {"localhost6", false},
      {"example.com", false},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"0.0.0.0", false},
      {"::", false},
      {"::2", false},
      {"::127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"[::1]", false},
      {"127.1", false},
      {"127.0.0.01", false},
      {"::1%lo", false},
      {" 127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback);
  }
}

TEST(OptionsConsent, Answers) {
  for (const char* yes : {"y", "Y", "yes", "YES", "Yes", "yEs"}) {
    EXPECT_TRUE(IsConsentYes(yes)) << yes;
  }
  // Stripping white space is the caller's task, so " y" and "y " count as no, as does an empty
  // line.
  for (const char* no : {"", "n", "N", "no", "yy", "ye", "yess", " y", "y ", "ja", "true", "1"}) {
    EXPECT_FALSE(IsConsentYes(no)) << no;
  }
}

TEST(OptionsPreview, DurationText) {
  EXPECT_EQ(FormatShareDuration(minutes(10)), "10m0s");
  EXPECT_EQ(FormatShareDuration(seconds(90)), "1m30s");
  EXPECT_EQ(FormatShareDuration(seconds(60)), "1m0s");
  EXPECT_EQ(FormatShareDuration(minutes(30)), "30m0s");
  EXPECT_EQ(FormatShareDuration(seconds(1799)), "29m59s");
}

TEST(OptionsPreview, InitiatorLineChat) {
  base::Result<Options> options = ParseOptions({}, kLocal);
  ASSERT_TRUE(options.ok());
  // The five values appear in template order; the plaintext bound is 16 * 1024 * 1024 = 16777216.
  EXPECT_EQ(InitiatorPreview(*options),
            "Temporary Kestry share request\n"
            "profile: message.v1\n"
            "resource: empty.v1\n"
            "duration: 10m0s\n"
            "max streams: 1\n"
            "max application plaintext: 16777216 bytes\n"
            "max frame bytes: 16384\n"
            "connect page: http://127.0.0.1:8080/connect\n"
            "No service or persistent device record will be installed.\n"
            "Approve this exact temporary grant? [y/N]: ");
  RecordingWriter out;
  ASSERT_TRUE(WriteInitiatorPreview(out, *options).ok());
  // One write for the whole text and no second one: the note belongs to v2 mode.
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_EQ(out.writes[0], InitiatorPreview(*options));
}

TEST(OptionsPreview, InitiatorV2WithNote) {
  base::Result<Options> options =
      ParseOptions({"--v2", "--expires", "90s"}, "http://LOCALHOST:9/connect");
  ASSERT_TRUE(options.ok());
  RecordingWriter out;
  ASSERT_TRUE(WriteInitiatorPreview(out, *options).ok());
  ASSERT_EQ(out.writes.size(), 2u);
  EXPECT_EQ(out.writes[0],
            "Temporary Kestry share request\n"
            "profile: message.v1\n"
            "resource: empty.v1\n"
            "duration: 1m30s\n"
            "max streams: 1\n"
            "max encrypted record bytes: 16384 bytes\n"
            "max frame bytes: 16384\n"
            "connect page: http://LOCALHOST:9/connect\n"
            "No service or persistent device record will be installed.\n"
            "Allow this temporary connection (no message grant yet)? [y/N]: ");
  EXPECT_EQ(out.writes[1],
            "Peer Session v2: connection consent only. Each message grant requires a separate "
            "/approve action after its exact preview.\n");
  // The prompt line continues with the note.
  const std::string text = out.writes[0] + out.writes[1];
  EXPECT_NE(text.find("[y/N]: Peer Session v2: connection consent only."), std::string::npos);
}

TEST(OptionsPreview, PercentInAddressIsPrintedAsIs) {
  // Options is filled by hand because ParseOptions would refuse this address: its path is not
  // "/connect" and "%s" is no valid escape. The "%s" and "%d" in it would be taken as directives
  // if the preview scanned the text it substitutes.
  Options options;
  options.ConnectURL = "http://127.0.0.1/%s%d%%";
  const std::string text = InitiatorPreview(options);
  EXPECT_NE(text.find("connect page: http://127.0.0.1/%s%d%%\n"), std::string::npos);
}

TEST(OptionsPreview, WriteFailures) {
  base::Result<Options> line = ParseOptions({}, kLocal);
  base::Result<Options> v2 = ParseOptions({"--v2"}, kLocal);
  ASSERT_TRUE(line.ok() && v2.ok());
  {
    RecordingWriter out(1);
    base::Error err = WriteInitiatorPreview(out, *line);
    EXPECT_TRUE(base::Is(err, ErrOutputFailed));
    EXPECT_EQ(err.text(), "SHARE_OUTPUT_FAILED");
  }
  {
    RecordingWriter out(1);
    EXPECT_TRUE(base::Is(WriteInitiatorPreview(out, *v2), ErrOutputFailed));
    EXPECT_TRUE(out.writes.empty());  // no note after a failed preview
  }
  {
    // In v2 mode the second write is the note; its failure is passed on as the writer's own error,
    // unlike a failure of the preview.
    RecordingWriter out(2);
    base::Error err = WriteInitiatorPreview(out, *v2);
    EXPECT_TRUE(base::Is(err, out.failure));
    EXPECT_FALSE(base::Is(err, ErrOutputFailed));
  }
  {
    RecordingWriter out(1);
    // The joiner's path has no error of its own, so even a failed first write returns what the
    // writer reported.
    base::Error err = WriteJoinerPreview(out, 0);
    EXPECT_TRUE(base::Is(err, out.failure));
  }
}

TEST(OptionsPreview, Joiner) {
  // 2026-01-02T03:04:05.999Z: the fraction is dropped.
  const int64_t expires = 1767323045999;
  EXPECT_EQ(FormatExpiry(expires), "2026-01-02T03:04:05Z");
  EXPECT_EQ(JoinerPreview(expires),
            "Temporary v2 message connection\n"
            "resource: empty.v1\n"
            "max encrypted record bytes per grant: 16384\n"
            "expires: 2026-01-02T03:04:05Z\n"
            "No grant is approved by connecting. Allow connection? [y/N]: ");
  RecordingWriter out;
  ASSERT_TRUE(WriteJoinerPreview(out, expires).ok());
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_EQ(out.writes[0], JoinerPreview(expires));
  EXPECT_EQ(FormatExpiry(0), "1970-01-01T00:00:00Z");
}

TEST(OptionsPreview, ApprovalSummaries) {
  EXPECT_EQ(InitiatorApprovalSummary(minutes(10)),
            "Temporary peer connection \u00b7 10m0s. Each feature requires separate approval.");
  EXPECT_EQ(InitiatorApprovalSummary(seconds(90)),
            "Temporary peer connection \xC2\xB7 1m30s. Each feature requires separate approval.");
  EXPECT_EQ(JoinerApprovalSummary(1767323045000),
            "Temporary peer connection. Expires 2026-01-02T03:04:05Z. Each feature requires "
            "separate approval.");
}

}  // namespace
}  // namespace kestry::share

/*
 * Pins the exact bytes the JSON writer produces and the inputs that ReadStrict and ObjectReader
 * accept or refuse. The write tests build a Value tree by chaining and compare the whole output
 * string, so a change in spacing, order or escaping shows up. The read tests parse text first,
 * then look at the tree, its integer readings or what an ObjectReader takes from it. Larger sets
 * of inputs sit in tables whose loops label a failing row. The tests share no state and can run in
 * any order.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace kestry::base::json {
namespace {

// Declaring "z" before "a" is what tells the two orders apart. Sorting moves object members only:
// the elements of "list" stay 1, true, "x" in both outputs.
TEST(JsonWriteTest, CompactHasNoWhiteSpaceAndKeepsDeclaredOrder) {
  Value v = Value::Object();
  // Add returns v itself, so the chain fills v in place. Push returns a reference to the temporary
  // array, which lives until the end of the full statement, long enough to be copied into Add's
  // by-value parameter.
  v.Add("type", "kestry.session-hello")
      .Add("z", 1)
      .Add("a", Value::Null())
      .Add("list", Value::Array().Push(1).Push(true).Push("x"))
      .Add("empty", Value::Array())
      .Add("obj", Value::Object());
  EXPECT_EQ(
      Write(v),
      R"({"type":"kestry.session-hello","z":1,"a":null,"list":[1,true,"x"],"empty":[],"obj":{}})");
  WriteOptions sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(
      Write(v, sorted),
      R"({"a":null,"empty":[],"list":[1,true,"x"],"obj":{},"type":"kestry.session-hello","z":1})");
}

TEST(JsonWriteTest, IndentedRecordWithListsAndTrailingNewline) {
  Value v = Value::Object();
  // Literals need Value's const char* constructor: a pointer converts to bool in preference to
  // std::string, so without that overload "1.2.3" would be stored as true.
  v.Add("version", "1.2.3")
      .Add("features", Value::Array().Push("share").Push("tunnel"))
      .Add("network_started", false)
      .Add("none", Value::Array())
      .Add("count", int64_t{-5});
  WriteOptions o;
  o.indent = 2;
  o.trailing_newline = true;
  // Indentation is depth times indent: "share" sits at depth 2 and gets four blanks, while the
  // closing bracket returns to the two blanks of its member.
  EXPECT_EQ(Write(v, o),
            "{\n"
            "  \"version\": \"1.2.3\",\n"
            "  \"features\": [\n"
            "    \"share\",\n"
            "    \"tunnel\"\n"
            "  ],\n"
            "  \"network_started\": false,\n"
            "  \"none\": [],\n"
            "  \"count\": -5\n"
            "}\n");
}

TEST(JsonWriteTest, IndentedNestedObjects) {
  Value preview = Value::Object();
  preview.Add("ID", "backup")
      .Add("DefinitionDigest", Value::Array().Push(0).Push(255))
      .Add("Arguments", Value::Array())
      .Add("Environment", Value::Object().Add("B", "2").Add("A", "<1>"))
      .Add("Nested",
           Value::Object().Add("Inner",
                               Value::Object().Add("Deep", Value::Array().Push(Value::Object()))));
  Value block = Value::Object();
  // Add takes its value by value, so preview is copied into block. Its members carry no
  // indentation of their own; "ID" gets four blanks because it now sits at depth 2.
  block.Add("resolvedAction", preview)
      .Add("timeoutMs", uint64_t{1500})
      .Add("empty", Value::Object());
  WriteOptions o;
  o.indent = 2;
  o.trailing_newline = true;
  // The empty object inside "Deep" is at depth 5 and so gets ten blanks, yet stays on one line.
  // "B" before "A" shows that indenting does not sort, and "<1>" that it does not switch off HTML
  // escaping.
  EXPECT_EQ(Write(block, o),
            "{\n"
            "  \"resolvedAction\": {\n"
            "    \"ID\": \"backup\",\n"
            "    \"DefinitionDigest\": [\n"
            "      0,\n"
            "      255\n"
            "    ],\n"
            "    \"Arguments\": [],\n"
            "    \"Environment\": {\n"
            "      \"B\": \"2\",\n"
            "      \"A\": \"\\u003c1\\u003e\"\n"
            "    },\n"
            "    \"Nested\": {\n"
            "      \"Inner\": {\n"
            "        \"Deep\": [\n"
            "          {}\n"
            "        ]\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"timeoutMs\": 1500,\n"
            "  \"empty\": {}\n"
            "}\n");
  // Top-level arrays, scalars and empty containers.
  EXPECT_EQ(Write(Value::Array().Push(1).Push(Value::Array()), o), "[\n  1,\n  []\n]\n");
  EXPECT_EQ(Write(Value::Object(), o), "{}\n");
  EXPECT_EQ(Write(Value("x"), o), "\"x\"\n");
  // With four blanks per level, null at depth 2 gets eight. Without the trailing newline the
  // output ends right at the closing brace.
  o.indent = 4;
  o.trailing_newline = false;
  EXPECT_EQ(Write(Value::Object().Add("k", Value::Array().Push(Value::Null())), o),
            "{\n    \"k\": [\n        null\n    ]\n}");
}

TEST(JsonWriteTest, NumbersAndNullVersusEmpty) {
  // The smallest int64_t has no positive counterpart in its type, so a writer that negated first
  // and printed the digits afterwards would overflow here.
  EXPECT_EQ(Write(Value(int64_t{INT64_MIN})), "-9223372036854775808");
  EXPECT_EQ(Write(Value(uint64_t{UINT64_MAX})), "18446744073709551615");
  // A plain 0 is exactly an int, so it picks the int constructor, although it could also convert
  // to false or to a null const char*.
  EXPECT_EQ(Write(Value(0)), "0");
  // Raw number text passes through unchanged; it is not evaluated and written as 1500.
  EXPECT_EQ(Write(Value::RawNumber("1.5e3")), "1.5e3");
  EXPECT_EQ(Write(Value()), "null");
  EXPECT_EQ(Write(Value::Array()), "[]");
  // A default value becomes a container when filled.
  Value v;
  v.Add("a", 1);
  EXPECT_EQ(Write(v), R"({"a":1})");
}

TEST(JsonWriteTest, EscapingTable) {
  struct Case {
    std::string in;
    std::string html;   // escape_html on
    std::string plain;  // escape_html off
  };
  // Inputs holding NUL are built with an explicit length, since a const char* would end at the
  // first zero byte. Some literals are split because a hex escape takes in every hex digit after
  // it: "\xffb" would be one escape. In the last row the two bytes of the unfinished sequence are
  // each replaced, while the "a" that interrupts it is kept.
  const Case kCases[] = {
      {"abc", R"("abc")", R"("abc")"},
      {"\"\\", R"("\"\\")", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")", R"("\u000b\u001b")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")",
       R"("<a href='x'>&</a>")"},
      {"/", R"("/")", R"("/")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\xe2\x80\xa7", "\"\xe2\x80\xa7\"", "\"\xe2\x80\xa7\""},  // U+2027 stays
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"",
       "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays
      // Invalid UTF-8: one \ufffd per offending byte.
      {"a\xff"
       "b",
       R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")", R"("\ufffd")"},                                  // truncated
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},                  // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe4\xb8"
       "a",
       R"("\ufffd\ufffda")", R"("\ufffd\ufffda")"},  // cut short
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.html);
    std::string html, plain;
    // AppendQuoted adds to what the string already holds, so each row starts with empty ones. HTML
    // escaping is on by default here.
    AppendQuoted(html, c.in);
    AppendQuoted(plain, c.in, /*escape_html=*/false);
    EXPECT_EQ(html, c.html);
    EXPECT_EQ(plain, c.plain);
    WriteOptions no_html;
    no_html.escape_html = false;
    // The same text goes through Write as well, so both entry points must agree on the escaping
    // with the option on and off.
    EXPECT_EQ(Write(Value(c.in)), c.html);
    EXPECT_EQ(Write(Value(c.in), no_html), c.plain);
  }
  // Keys are escaped the same way.
  EXPECT_EQ(Write(Value::Object().Add("<k>", 1)), R"({"\u003ck\u003e":1})");
}

TEST(JsonReadTest, ReadsNestedValuesKeepingOrderAndNumberText) {
  auto v = ReadStrict(
      " {\"b\": [1, -2, 3.50, 1e3, 18446744073709551616], \"a\": {\"x\": null, \"y\": true},"
      " \"s\": \"\\u00e9\\ud83d\\ude00\\n\"}\r\n\t");
  // Stops the test on a failed parse, before the result is dereferenced below.
  ASSERT_TRUE(v.ok()) << v.error().text();
  ASSERT_EQ(v->kind(), Value::Kind::kObject);
  ASSERT_EQ(v->Members().size(), 3u);
  EXPECT_EQ(v->Members()[0].first, "b");
  EXPECT_EQ(v->Members()[1].first, "a");
  // Refers into the parsed tree, so it is valid only while v lives. The checks on it show numbers
  // kept as written: 3.50 keeps its final zero, and 18446744073709551616, one more than a uint64_t
  // can hold, loses no digit.
  const auto& b = v->Find("b")->Items();
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[0].NumberText(), "1");
  EXPECT_EQ(b[1].NumberText(), "-2");
  EXPECT_EQ(b[2].NumberText(), "3.50");
  EXPECT_EQ(b[3].NumberText(), "1e3");
  EXPECT_EQ(b[4].NumberText(), "18446744073709551616");
  EXPECT_TRUE(v->Find("a")->Find("x")->is_null());
  EXPECT_TRUE(v->Find("a")->Find("y")->AsBool());
  EXPECT_EQ(v->Find("s")->AsString(), "\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_EQ(v->Find("missing"), nullptr);
  EXPECT_EQ(Write(*v),
            R"({"b":[1,-2,3.50,1e3,18446744073709551616],"a":{"x":null,"y":true},"s":"é😀\n"})");
  auto scalar = ReadStrict("\"x\"");
  ASSERT_TRUE(scalar.ok());
  EXPECT_EQ(scalar->AsString(), "x");
}

TEST(JsonReadTest, IntegerReadings) {
  struct Case {
    const char* text;
    bool int_ok;
    int64_t i;
    bool uint_ok;
    uint64_t u;
  };
  // The rows step over each limit by one. 9223372036854775808 is 2^63, too large for int64_t but
  // fine for uint64_t. 1.0 and 1e2 are refused although their values are whole, because the form
  // of the text decides.
  const Case kCases[] = {
      {"0", true, 0, true, 0},
      {"42", true, 42, true, 42},
      {"-1", true, -1, false, 0},
      {"9223372036854775807", true, INT64_MAX, true, uint64_t{INT64_MAX}},
      {"-9223372036854775808", true, INT64_MIN, false, 0},
      {"9223372036854775808", false, 0, true, uint64_t{1} << 63},
      {"-9223372036854775809", false, 0, false, 0},
      {"18446744073709551615", false, 0, true, UINT64_MAX},
      {"18446744073709551616", false, 0, false, 0},
      {"1.0", false, 0, false, 0},
      {"1e2", false, 0, false, 0},
      {"1E2", false, 0, false, 0},
      {"-0.5", false, 0, false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto v = ReadStrict(c.text);
    ASSERT_TRUE(v.ok());
    auto i = v->ToInt64();
    auto u = v->ToUint64();
    EXPECT_EQ(i.ok(), c.int_ok);
    EXPECT_EQ(u.ok(), c.uint_ok);
    // Compares values only when the reading succeeded and was meant to. A wrong outcome has
    // already been reported above, and a failed result must not be dereferenced.
    if (i.ok() && c.int_ok) {
      EXPECT_EQ(*i, c.i);
    }
    if (u.ok() && c.uint_ok) {
      EXPECT_EQ(*u, c.u);
    }
    if (!i.ok()) {
      EXPECT_TRUE(Is(i.error(), ErrInvalid));
    }
  }
  // A string of digits is not a number, so the kind is checked before the text.
  EXPECT_FALSE(Value("1").ToInt64().ok());
  // RawNumber bypasses the reader, so the leading zero has to be refused by ToUint64 itself.
  EXPECT_FALSE(Value::RawNumber("01").ToUint64().ok());
}

TEST(JsonReadTest, RejectsTable) {
  // The default max_depth is 64, so the first string lies exactly on the limit and the second one
  // level beyond it.
  std::string deep_ok, too_deep;
  for (int i = 0; i < 64; ++i) deep_ok += "[";
  for (int i = 0; i < 64; ++i) deep_ok += "]";
  for (int i = 0; i < 65; ++i) too_deep += "[";
  for (int i = 0; i < 65; ++i) too_deep += "]";
  ASSERT_TRUE(ReadStrict(deep_ok).ok());
  // The two quotes count towards the size: 1048575 letters plus 2 make 1048577 bytes, against a
  // default limit of 1048576.
  std::string big = "\"" + std::string((1 << 20) - 1, 'a') + "\"";  // 1 MiB + 1 byte

  struct Case {
    std::string text;
    const char* why;
  };
  // Rows with NUL give their length so the bytes after it reach the reader; "{}\0junk" is 7 bytes.
  // 1e400 follows the number grammar but is larger than a double can hold.
  const Case kCases[] = {
      {"", "empty input"},
      {"   ", "only white space"},
      {R"({"a":1,"a":2})", "duplicate member"},
      {R"({"o":{"k":1,"k":1}})", "duplicate member in a nested object"},
      {R"({"a":1} x)", "trailing garbage"},
      {R"({"a":1}{"b":2})", "two values"},
      {"1 2", "two values"},
      {R"({"a":1},)", "trailing comma after the value"},
      {R"({"a":1,})", "trailing comma in object"},
      {"[1,]", "trailing comma in array"},
      {too_deep, "too deep"},
      {"{\"a\":\"x" + std::string("\xff") + "\"}", "invalid UTF-8 in a string"},
      {"\"\xc0\xaf\"", "overlong UTF-8"},
      {"\"\xed\xa0\x80\"", "encoded surrogate"},
      {R"("\ud800")", "unpaired surrogate escape"},
      {"\"a\nb\"", "raw control character in a string"},
      {"\xef\xbb\xbf{}", "byte order mark"},
      {"{'a':1}", "single quotes"},
      {"{a:1}", "bare name"},
      {"01", "leading zero"},
      {"NaN", "not a JSON literal"},
      {"1e400", "number overflow"},
      {"[1] // c", "comment"},
      {"/* c */ 1", "comment"},
      {std::string("{}\0", 3), "NUL after the value"},
      {std::string("{}\0junk", 7), "NUL then garbage after the value"},
      {std::string("\"a\0\"", 4), "raw NUL in a string"},
      {"\"\\x41\"", "bad escape"},
      {"tru", "truncated literal"},
      {"{\"a\":", "truncated object"},
  };
  for (const Case& c : kCases) {
    auto got = ReadStrict(c.text);
    EXPECT_FALSE(got.ok()) << c.why;
    if (!got.ok()) {
      EXPECT_TRUE(Is(got.error(), ErrInvalid)) << c.why;
    }
  }
  auto big_got = ReadStrict(big);
  EXPECT_FALSE(big_got.ok());
  // The same text passes under a 2 MiB limit, which shows that its size alone caused the refusal.
  ReadLimits roomy;
  roomy.max_bytes = 2 << 20;
  EXPECT_TRUE(ReadStrict(big, roomy).ok());
  // Objects and arrays count towards depth alike and scalars add nothing: [[1]] has depth 2, while
  // a third bracket or brace exceeds the limit.
  ReadLimits shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(ReadStrict("[[1]]", shallow).ok());
  EXPECT_FALSE(ReadStrict("[[[1]]]", shallow).ok());
  EXPECT_FALSE(ReadStrict("{\"a\":{\"b\":{}}}", shallow).ok());
}

TEST(JsonReadTest, EmptyInputWithoutStorageIsRefused) {
  // A default string_view has no storage at all; the reader must not hand
  // its null pointer to memory functions.
  EXPECT_TRUE(Is(ReadStrict(std::string_view()).error(), ErrInvalid));
  // This view has a real pointer and length zero, so both forms of empty input give the same
  // error.
  EXPECT_TRUE(Is(ReadStrict("").error(), ErrInvalid));
}

TEST(JsonObjectReaderTest, ReadsKnownMembers) {
  auto v = ReadStrict(R"({"type":"t","count":7,"delta":-3,"on":true,"extra":null})");
  ASSERT_TRUE(v.ok());
  std::string type;
  uint64_t count = 0;
  int64_t delta = 0;
  bool on = false;
  // Preset so that the optional read of a missing member can be seen to leave it alone.
  std::string absent = "kept";
  // The reader refers to the tree instead of owning it, so v has to outlive r.
  ObjectReader r(*v);
  r.String("type", &type).Uint64("count", &count).Int64("delta", &delta).Bool("on", &on);
  r.String("absent", &absent, /*optional=*/true);
  // Get is the way to read a null member, as String would refuse it. It also marks "extra" as
  // known; without this call Finish would fail.
  const Value* extra = r.Get("extra");
  ASSERT_NE(extra, nullptr);
  EXPECT_TRUE(extra->is_null());
  EXPECT_TRUE(r.Finish().ok());
  EXPECT_EQ(type, "t");
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(delta, -3);
  EXPECT_TRUE(on);
  EXPECT_EQ(absent, "kept");
}

TEST(JsonObjectReaderTest, RejectsTable) {
  struct Case {
    const char* text;
    const char* why;
  };
  // Every case reads the same schema: "s" string, "n" uint64, "i" int64
  // (optional), "b" bool (optional).
  const Case kCases[] = {
      {R"({"s":"x","n":1,"z":0})", "unknown member"},
      {R"({"n":1})", "missing member"},
      {R"({"s":1,"n":1})", "wrong type: number for string"},
      {R"({"s":null,"n":1})", "null for a string"},
      {R"({"s":"x","n":"1"})", "wrong type: string for integer"},
      {R"({"s":"x","n":1.5})", "fraction for an integer"},
      {R"({"s":"x","n":1.0})", "fraction for an integer"},
      {R"({"s":"x","n":1e2})", "exponent for an integer"},
      {R"({"s":"x","n":-1})", "negative for unsigned"},
      {R"({"s":"x","n":18446744073709551616})", "out of range"},
      {R"({"s":"x","n":1,"i":9223372036854775808})", "out of range for int64"},
      {R"({"s":"x","n":1,"b":"true"})", "wrong type for bool"},
      {R"([1])", "not an object"},
  };
  for (const Case& c : kCases) {
    auto v = ReadStrict(c.text);
    // Each text is valid JSON, so the error expected below can come only from the ObjectReader.
    ASSERT_TRUE(v.ok()) << c.text;
    std::string s;
    uint64_t n = 0;
    int64_t i = 0;
    bool b = false;
    ObjectReader r(*v);
    // Nothing is checked between the calls: the first error, even the constructor's for [1], is
    // held until Finish. Optional excuses only absence, so an "i" of 2^63 is still refused.
    r.String("s", &s).Uint64("n", &n).Int64("i", &i, true).Bool("b", &b, true);
    Error err = r.Finish();
    EXPECT_TRUE(Is(err, ErrInvalid)) << c.why;
  }
}

TEST(JsonObjectReaderTest, FirstErrorIsSticky) {
  auto v = ReadStrict(R"({"a":1,"b":"x"})");
  ASSERT_TRUE(v.ok());
  std::string a = "untouched";
  uint64_t b = 99;
  ObjectReader r(*v);
  // Both reads ask for the wrong type, so either could fail. The member name in the error text
  // tells which one was kept.
  r.String("a", &a).Uint64("b", &b);
  Error err = r.Finish();
  ASSERT_TRUE(Is(err, ErrInvalid));
  EXPECT_NE(err.text().find("\"a\""), std::string::npos) << err.text();
  EXPECT_EQ(b, 99u);  // no read after the first error
  EXPECT_EQ(a, "untouched");
  // Finish returns the error the reader already holds, not a new one.
  EXPECT_TRUE(r.status().SameAs(err));
}

}  // namespace
}  // namespace kestry::base::json

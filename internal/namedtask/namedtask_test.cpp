/*
 * Tests the named-task module from signed bytes to a finished run. Definitions are built as
 * structs, written to canonical JSON, signed by a throwaway Ed25519 key, registered, resolved with
 * parameter values into a preview, approved and presented to a runner. One sample definition and
 * its hand-written canonical text anchor most cases: a test copies one of them, changes a single
 * thing and checks which error comes back. The runner tests start from a registry that already
 * holds the sample, and they use either the platform step or a step of their own that blocks until
 * released.
 */
#include "internal/namedtask/namedtask.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/sync.h"

namespace kestry::namedtask {
namespace {

// 64 lower-case hex digits, the form `validate` accepts for ExecutableSHA256. It is not the hash
// of a real file, which does not matter here because no executable is opened.
const std::string kDigest(64, 'a');

// A valid definition that uses both parameter kinds, both argument forms and an environment.
// `kSampleCanonical` is its exact encoding, so a change to any field here needs the same change
// there.
Definition Sample() {
  Definition d;
  d.Schema = 1;
  d.ID = "backup.run";
  d.Version = 3;
  d.Executable = "/usr/bin/backup";
  d.ExecutableSHA256 = kDigest;
  // Literals and references alternate, so order mistakes show up. With mode=full and count=-10
  // this resolves to --mode full -n -10.
  d.Arguments = std::vector<Argument>{
      {"--mode", ""}, {std::nullopt, "mode"}, {"-n", ""}, {std::nullopt, "count"}};
  // Each kind leaves the other's fields at rest: an enum must keep its bounds at 0, and an integer
  // may not list values. Both names are referenced in Arguments, since a declared but unreferenced
  // parameter is refused.
  d.Parameters =
      std::vector<Parameter>{{"mode", "enum", std::vector<std::string>{"fast", "full"}, 0, 0},
                             {"count", "integer", std::nullopt, -10, 10}};
  d.WorkingDirectory = "/var/tmp";
  // Written out of order on purpose: the canonical form sorts by key, so A_B comes before LANG
  // there.
  d.Environment = std::map<std::string, std::string>{{"LANG", "C"}, {"A_B", "x"}};
  d.TimeoutMS = 60000;
  d.MaximumOutputBytes = 65536;
  d.Privilege = "current-user";
  d.SideEffects = "Writes a backup";
  d.Cleanup = "Removes temp files";
  return d;
}

// The smallest valid definition: no parameters, no arguments, no environment.
Definition Bare() {
  // Arguments and Parameters have to go together. Dropping only the parameters would leave
  // references to undeclared names, and dropping only the arguments would leave unreferenced
  // parameters; `validate` refuses both.
  Definition d = Sample();
  d.Arguments.reset();
  d.Parameters.reset();
  d.Environment.reset();
  return d;
}

// The encoding of `Sample()` written by hand rather than produced by `DefinitionBytes`, so the
// encoder is checked against an independent text. The adjacent raw literals join into one line
// with no white space between members.
const char kSampleCanonical[] =
    R"({"schema":1,"id":"backup.run","version":3,"executable":"/usr/bin/backup",)"
    R"("executableSha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("arguments":[{"literal":"--mode","parameter":""},{"literal":null,"parameter":"mode"},)"
    R"({"literal":"-n","parameter":""},{"literal":null,"parameter":"count"}],)"
    R"("parameters":[{"name":"mode","kind":"enum","values":["fast","full"],"minimum":0,)"
    R"("maximum":0},{"name":"count","kind":"integer","values":null,"minimum":-10,"maximum":10}],)"
    R"("workingDirectory":"/var/tmp","environment":{"A_B":"x","LANG":"C"},"timeoutMs":60000,)"
    R"("maximumOutputBytes":65536,"privilege":"current-user","sideEffects":"Writes a backup",)"
    R"("cleanup":"Removes temp files"})";

// A trusted key and what it signs.
struct Signer {
  std::string key_id = "local-key";
  base::SecretBytes seed;
  base::Bytes public_key;

  // Each Signer draws a fresh seed, so two of them hold different keys under the same key_id. The
  // checks use EXPECT because ASSERT macros return from the function and cannot be used in a
  // constructor.
  Signer() {
    auto s = base::crypto::Ed25519GenerateSeed();
    EXPECT_TRUE(s.ok());
    seed = std::move(*s);
    auto p = base::crypto::Ed25519PublicKey(seed.view());
    EXPECT_TRUE(p.ok());
    public_key = *p;
  }
  // Signs the domain label plus the definition, but puts only the definition into the envelope;
  // `Register` has to add the label again when it verifies. The text is not checked here, which
  // lets tests put a valid signature on malformed documents.
  Envelope Sign(std::string_view definition) const {
    base::Bytes bytes = base::ToBytes(definition);
    auto sig = base::crypto::Ed25519Sign(seed.view(), SignatureInput(bytes));
    EXPECT_TRUE(sig.ok());
    return Envelope{key_id, bytes, *sig};
  }
  std::shared_ptr<Registry> NewRegistry() const {
    // The namespace must be spelled out: inside this member an unqualified NewRegistry would find
    // the member itself and not the free function.
    auto r = namedtask::NewRegistry({{key_id, public_key}});
    EXPECT_TRUE(r.ok());
    return *r;
  }
};

// On failure this records a test failure with the error text and returns an empty string, so the
// caller carries on without reading a value that is not there.
std::string Canonical(const Definition& d) {
  auto bytes = DefinitionBytes(d);
  EXPECT_TRUE(bytes.ok()) << bytes.error().text();
  return bytes.ok() ? *bytes : std::string();
}

// ---- canonical form ----

TEST(Canonical, SampleIsWrittenExactly) { EXPECT_EQ(Canonical(Sample()), kSampleCanonical); }

TEST(Canonical, NullAndEmptyStayDistinct) {
  Definition absent = Bare();
  Definition empty = Bare();
  // `emplace()` with no arguments makes the optional hold an empty container, which is written []
  // or {}. In `absent` the optionals hold nothing and are written null.
  empty.Arguments.emplace();
  empty.Parameters.emplace();
  empty.Environment.emplace();
  const std::string a = Canonical(absent);
  const std::string e = Canonical(empty);
  EXPECT_NE(a.find(R"("arguments":null,"parameters":null,)"), std::string::npos) << a;
  EXPECT_NE(a.find(R"("environment":null,)"), std::string::npos) << a;
  EXPECT_NE(e.find(R"("arguments":[],"parameters":[],)"), std::string::npos) << e;
  EXPECT_NE(e.find(R"("environment":{},)"), std::string::npos) << e;

  // Each decodes back to itself, so null and [] survive a round trip.
  auto da = DecodeDefinition(a);
  auto de = DecodeDefinition(e);
  ASSERT_TRUE(da.ok() && de.ok());
  EXPECT_EQ(*da, absent);
  EXPECT_EQ(*de, empty);
  // The two structs must also differ after decoding; otherwise two differently signed documents
  // would turn into the same definition.
  EXPECT_FALSE(*da == *de);
}

TEST(Canonical, Escaping) {
  Definition d = Bare();
  // The bytes e2 80 a8 and e2 80 a9 are U+2028 and U+2029, which must be escaped. The bytes c3 a9
  // are an ordinary two-byte character that must pass through unchanged, as must the slash.
  d.SideEffects =
      std::string("q\" b\\ <a>&b \b\f\n\r\t \x01\x1f \xe2\x80\xa8\xe2\x80\xa9 \xc3\xa9 /");
  const std::string text = Canonical(d);
  // The expected text joins a raw literal with an ordinary one. The second part cannot be raw
  // because it needs the real bytes c3 a9, so its backslashes are doubled to give the escapes for
  // U+2028 and U+2029 literally.
  EXPECT_NE(text.find(R"("sideEffects":"q\" b\\ \u003ca\u003e\u0026b \b\f\n\r\t \u0001\u001f )"
                      "\\u2028\\u2029 \xc3\xa9 /\""),
            std::string::npos)
      << text;
}

TEST(Canonical, RefusesWhatCannotBeCanonical) {
  Definition bad_utf8 = Bare();
  // The byte ff cannot occur anywhere in valid UTF-8.
  bad_utf8.Cleanup = "\xff";
  EXPECT_TRUE(base::Is(DefinitionBytes(bad_utf8).error(), ErrDefinition));

  Definition surrogate = Bare();
  // These three bytes follow the UTF-8 bit pattern but encode U+D800, a surrogate, which UTF-8
  // does not allow. A decoder that checks only lead and continuation bytes would let them through.
  surrogate.Cleanup = "\xed\xa0\x80";
  EXPECT_TRUE(base::Is(DefinitionBytes(surrogate).error(), ErrDefinition));

  // Valid, but longer than MaxDefinitionBytes once encoded.
  Definition big = Bare();
  big.Arguments.emplace();
  // 20 literals of 1000 bytes stay within the per-literal and argument-count limits, yet total
  // 20000 bytes against a maximum of 16384. Only the size check on the encoded text can refuse
  // this.
  for (int i = 0; i < 20; ++i) big.Arguments->push_back({std::string(1000, 'x'), ""});
  EXPECT_TRUE(validate(big).ok());
  EXPECT_TRUE(base::Is(DefinitionBytes(big).error(), ErrDefinition));
}

TEST(Canonical, SignatureInputHasTheDomainLabel) {
  const base::Bytes in = SignatureInput(base::AsBytes("{}"));
  // 38 label bytes plus the 2 bytes of {} make 40. The label is 37 characters and a zero byte at
  // index 37, so the definition starts at index 38.
  ASSERT_EQ(in.size(), 40u);
  EXPECT_EQ(std::string(in.begin(), in.begin() + 37), "Kestry/local-named-task-definition/v1");
  EXPECT_EQ(in[37], 0);
  EXPECT_EQ(in[38], '{');
  EXPECT_EQ(in[39], '}');
}

// ---- validate ----

struct InvalidCase {
  const char* name;
  // Applied to a fresh `Sample()`, and meant to break one rule while leaving the others satisfied,
  // so that a refusal can be traced to that rule.
  std::function<void(Definition&)> mutate;
  bool environment = false;  // the environment form of the error
};

TEST(Validate, SampleAndBareAreValid) {
  EXPECT_TRUE(validate(Sample()).ok());
  EXPECT_TRUE(validate(Bare()).ok());
}

TEST(Validate, RefusesEachRule) {
  // Numeric cases sit one step past their limit, such as a timeout of 300001 or an output size of
  // 1048577. When a limit changes, its case has to move with it or it stops testing the boundary.
  const std::vector<InvalidCase> cases = {
      {"schema 2", [](Definition& d) { d.Schema = 2; }},
      {"id upper", [](Definition& d) { d.ID = "Backup"; }},
      {"id digit first", [](Definition& d) { d.ID = "1backup"; }},
      {"id 65 chars", [](Definition& d) { d.ID = "a" + std::string(64, 'b'); }},
      {"id empty", [](Definition& d) { d.ID = ""; }},
      {"version 0", [](Definition& d) { d.Version = 0; }},
      {"relative executable", [](Definition& d) { d.Executable = "usr/bin/x"; }},
      {"long executable", [](Definition& d) { d.Executable = "/" + std::string(4096, 'x'); }},
      {"zero in executable", [](Definition& d) { d.Executable = std::string("/bin/x\0y", 8); }},
      {"relative workdir", [](Definition& d) { d.WorkingDirectory = "tmp"; }},
      {"upper digest", [](Definition& d) { d.ExecutableSHA256 = std::string(64, 'A'); }},
      {"short digest", [](Definition& d) { d.ExecutableSHA256 = std::string(62, 'a'); }},
      {"non-hex digest", [](Definition& d) { d.ExecutableSHA256 = std::string(64, 'g'); }},
      {"timeout 0", [](Definition& d) { d.TimeoutMS = 0; }},
      {"timeout 300001", [](Definition& d) { d.TimeoutMS = 300001; }},
      {"output 0", [](Definition& d) { d.MaximumOutputBytes = 0; }},
      {"output 1048577", [](Definition& d) { d.MaximumOutputBytes = 1048577; }},
      {"privilege", [](Definition& d) { d.Privilege = "root"; }},
      {"side effects empty", [](Definition& d) { d.SideEffects = ""; }},
      {"cleanup 1025", [](Definition& d) { d.Cleanup = std::string(1025, 'c'); }},
      {"17 parameters",
       [](Definition& d) {
         // The sample has 2 parameters, so 15 more make 17, one over MaxParameters. Each new one
         // is also referenced by an argument, giving 19 arguments of the 64 allowed; without that
         // the unreferenced-parameter rule could cause the refusal instead.
         for (int i = 0; i < 15; ++i) {
           std::string n = "p" + std::to_string(i);
           d.Parameters->push_back({n, "integer", std::nullopt, 0, 1});
           d.Arguments->push_back({std::nullopt, n});
         }
       }},
      {"65 arguments",
       [](Definition& d) {
         while (d.Arguments->size() < 65) d.Arguments->push_back({"x", ""});
       }},
      {"33 environment entries",
       [](Definition& d) {
         // 2 existing entries plus 31 make 33, one over MaxEnvironment.
         for (int i = 0; i < 31; ++i) (*d.Environment)["V" + std::to_string(i)] = "x";
       }},
      {"duplicate parameter", [](Definition& d) { (*d.Parameters)[1].Name = "mode"; }},
      {"parameter not an identifier", [](Definition& d) { (*d.Parameters)[0].Name = "Mode"; }},
      {"enum without values", [](Definition& d) { (*d.Parameters)[0].Values.reset(); }},
      {"enum with 33 values",
       [](Definition& d) {
         // The enum already has "fast" and "full", so 31 more distinct values make 33.
         for (int i = 0; i < 31; ++i) (*d.Parameters)[0].Values->push_back("v" + std::to_string(i));
       }},
      {"enum duplicate value", [](Definition& d) { (*d.Parameters)[0].Values->push_back("fast"); }},
      {"enum long value",
       [](Definition& d) { (*d.Parameters)[0].Values->push_back(std::string(257, 'v')); }},
      {"enum with minimum", [](Definition& d) { (*d.Parameters)[0].Minimum = -1; }},
      {"integer with values",
       [](Definition& d) { (*d.Parameters)[1].Values = std::vector<std::string>{"1"}; }},
      {"integer minimum above maximum", [](Definition& d) { (*d.Parameters)[1].Minimum = 11; }},
      {"unknown kind", [](Definition& d) { (*d.Parameters)[1].Kind = "string"; }},
      {"literal and parameter", [](Definition& d) { (*d.Arguments)[0].Parameter = "mode"; }},
      {"long literal", [](Definition& d) { (*d.Arguments)[0].Literal = std::string(1025, 'x'); }},
      {"zero in literal",
       [](Definition& d) { (*d.Arguments)[0].Literal = std::string("a\0b", 3); }},
      {"undeclared reference", [](Definition& d) { (*d.Arguments)[1].Parameter = "other"; }},
      {"unreferenced parameter", [](Definition& d) { d.Arguments->pop_back(); }},
      {"environment name", [](Definition& d) { (*d.Environment)["1X"] = "x"; }, true},
      {"environment name with dash", [](Definition& d) { (*d.Environment)["A-B"] = "x"; }, true},
      {"environment names differing in case", [](Definition& d) { (*d.Environment)["lang"] = "x"; },
       true},
      {"environment long value",
       [](Definition& d) { (*d.Environment)["X"] = std::string(4097, 'x'); }, true},
  };
  for (const InvalidCase& c : cases) {
    Definition d = Sample();
    c.mutate(d);
    base::Error err = validate(d);
    EXPECT_TRUE(base::Is(err, ErrDefinition)) << c.name << ": " << err.text();
    // Both forms of the error satisfy `base::Is` with ErrDefinition, so only the full text tells
    // an environment failure from the others.
    EXPECT_EQ(err.text(), c.environment ? "NAMED_TASK_DEFINITION_INVALID: environment"
                                        : "NAMED_TASK_DEFINITION_INVALID")
        << c.name;
    // `DefinitionBytes` validates before it encodes, so no invalid definition can get a canonical
    // form that could then be signed.
    EXPECT_TRUE(base::Is(DefinitionBytes(d).error(), ErrDefinition)) << c.name;
  }
}

TEST(Validate, IntegerParameterMayHaveEmptyValues) {
  // An integer parameter may carry null or an empty list; the table above shows that a list with
  // even one value is refused.
  Definition d = Sample();
  (*d.Parameters)[1].Values.emplace();
  EXPECT_TRUE(validate(d).ok());
}

TEST(Validate, Patterns) {
  EXPECT_TRUE(IsIdentifier("a"));
  EXPECT_TRUE(IsIdentifier("a0_.-z"));
  // One leading letter plus 63 more characters is the longest identifier, 64 in total; the next
  // line goes to 65.
  EXPECT_TRUE(IsIdentifier("a" + std::string(63, 'z')));
  EXPECT_FALSE(IsIdentifier("a" + std::string(64, 'z')));
  EXPECT_FALSE(IsIdentifier("_a"));
  EXPECT_FALSE(IsIdentifier("a b"));
  EXPECT_TRUE(IsEnvironmentName("_X1"));
  EXPECT_TRUE(IsEnvironmentName("path"));
  EXPECT_FALSE(IsEnvironmentName("X.Y"));
  EXPECT_FALSE(IsEnvironmentName(""));
  EXPECT_FALSE(IsEnvironmentName("X" + std::string(64, 'Y')));
}

// ---- registry ----

TEST(Registry, NewRegistryChecksKeys) {
  // Any 32 bytes will do for these cases, because no signature is verified with this key.
  const base::Bytes key(32, 7);
  EXPECT_TRUE(NewRegistry({{"k", key}}).ok());
  EXPECT_TRUE(base::Is(NewRegistry({}).error(), ErrDefinition));
  EXPECT_TRUE(base::Is(NewRegistry({{"K", key}}).error(), ErrDefinition));
  EXPECT_TRUE(base::Is(NewRegistry({{"k", base::Bytes(31, 7)}}).error(), ErrDefinition));
  std::map<std::string, base::Bytes> many;
  // 17 keys is one over MaxKeys. Erasing one below leaves 16, which shows that the limit itself is
  // accepted.
  for (int i = 0; i < 17; ++i) many["k" + std::to_string(i)] = key;
  EXPECT_TRUE(base::Is(NewRegistry(many).error(), ErrDefinition));
  many.erase("k0");
  EXPECT_TRUE(NewRegistry(many).ok());
}

TEST(Registry, RegistersTheCanonicalSignedForm) {
  Signer signer;
  auto registry = signer.NewRegistry();
  EXPECT_TRUE(registry->Register(signer.Sign(kSampleCanonical)).ok());
  // -10 is the declared minimum, so this also shows that the range includes its ends.
  auto preview = registry->Resolve("backup.run", {{"mode", "full"}, {"count", "-10"}});
  ASSERT_TRUE(preview.ok()) << preview.error().text();
  EXPECT_EQ(preview->ID, "backup.run");
  EXPECT_EQ(preview->Version, 3u);
  // The digest covers the definition bytes alone, without the domain label that the signature
  // covers.
  EXPECT_EQ(preview->DefinitionDigest, base::crypto::Sha256(base::AsBytes(kSampleCanonical)));
  EXPECT_EQ(preview->Arguments, (std::vector<std::string>{"--mode", "full", "-n", "-10"}));
  EXPECT_EQ(preview->Environment,
            (std::map<std::string, std::string>{{"A_B", "x"}, {"LANG", "C"}}));
  // 60000 ms times 1000000 gives 60000000000 ns.
  EXPECT_EQ(preview->Timeout, std::chrono::nanoseconds(60000000000));
  EXPECT_EQ(preview->MaximumOutputBytes, 65536u);
  EXPECT_EQ(preview->Cleanup, "Removes temp files");
}

TEST(Registry, RefusesNonCanonicalEvenWhenSigned) {
  const std::string canonical = kSampleCanonical;
  // Edits the first occurrence of `from` in a fresh copy of the canonical text. A fragment that is
  // not found is reported, since a case that changed nothing would test nothing.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = canonical;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
    return s;
  };
  // Several of these decode to the same definition as the sample, for example the extra blank, the
  // escaped slash and the unsorted environment, so only the byte-for-byte comparison can refuse
  // them. The schema 4294967297 is 2^32 + 1, which would turn into a valid 1 if it were cut to 32
  // bits.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"extra blank", replace(R"("schema":1)", R"("schema": 1)")},
      {"trailing newline", canonical + "\n"},
      {"reordered members",
       replace(R"({"schema":1,"id":"backup.run",)", R"({"id":"backup.run","schema":1,)")},
      {"escaped letter", replace("Writes a backup", "Writes a \\u0062ackup")},
      {"escaped slash", replace("/var/tmp", "\\/var/tmp")},
      {"upper-case digest", replace(kDigest, std::string(64, 'A'))},
      {"unknown member", replace(R"("cleanup":)", R"("extra":1,"cleanup":)")},
      {"missing member", replace(R"("privilege":"current-user",)", "")},
      {"number with fraction", replace(R"("version":3)", R"("version":3.0)")},
      {"number with exponent", replace(R"("version":3)", R"("version":3e0)")},
      {"schema above 32 bits", replace(R"("schema":1)", R"("schema":4294967297)")},
      {"two values", canonical + canonical},
      {"environment unsorted", replace(R"({"A_B":"x","LANG":"C"})", R"({"LANG":"C","A_B":"x"})")},
      {"string for literal null",
       replace(R"("literal":null,"parameter":"mode")", R"("literal":"","parameter":"mode")")},
      {"null for a text", replace(R"("privilege":"current-user")", R"("privilege":null)")},
      {"invalid definition", replace(R"("timeoutMs":60000)", R"("timeoutMs":0)")},
      {"not an object", "[]"},
  };
  Signer signer;
  for (const auto& [name, text] : cases) {
    // A new registry for each case keeps the cases independent: an earlier registration could
    // otherwise change the answer to ErrVersion.
    auto registry = signer.NewRegistry();
    base::Error err = registry->Register(signer.Sign(text));
    EXPECT_TRUE(base::Is(err, ErrDefinition)) << name << ": " << err.text();
  }
}

TEST(Registry, SignatureFailures) {
  Signer signer;
  Signer other;
  auto registry = signer.NewRegistry();

  Envelope unknown_key = signer.Sign(kSampleCanonical);
  // The signature itself stays valid; the registry simply holds no key under this id.
  unknown_key.KeyID = "someone-else";
  EXPECT_TRUE(base::Is(registry->Register(unknown_key), ErrSignature));

  // Signed by another key, and not even canonical: the signature is checked first.
  EXPECT_TRUE(base::Is(registry->Register(other.Sign(kSampleCanonical)), ErrSignature));
  EXPECT_TRUE(base::Is(registry->Register(other.Sign("not json")), ErrSignature));

  Envelope tampered = signer.Sign(kSampleCanonical);
  // The text ends in s"} so this position is the final s of the cleanup text, and flipping its
  // lowest bit gives r. The document stays canonical and valid, which leaves the signature as the
  // only thing wrong.
  tampered.Definition[tampered.Definition.size() - 3] ^= 1;
  EXPECT_TRUE(base::Is(registry->Register(tampered), ErrSignature));

  Envelope short_signature = signer.Sign(kSampleCanonical);
  // An Ed25519 signature is 64 bytes, so this leaves 63.
  short_signature.Signature.pop_back();
  EXPECT_TRUE(base::Is(registry->Register(short_signature), ErrSignature));

  Envelope no_domain = signer.Sign(kSampleCanonical);
  // The right key signs the right bytes but without the domain label. Accepting this would let a
  // signature made for another purpose pass as a task definition.
  no_domain.Signature =
      *base::crypto::Ed25519Sign(signer.seed.view(), base::AsBytes(kSampleCanonical));
  EXPECT_TRUE(base::Is(registry->Register(no_domain), ErrSignature));

  EXPECT_TRUE(base::Is(registry->Register(signer.Sign("")), ErrDefinition));
  // One byte over MaxDefinitionBytes. Both this and the empty text are correctly signed, so the
  // answer is about the definition and not the signature.
  EXPECT_TRUE(base::Is(registry->Register(signer.Sign(std::string(16385, ' '))), ErrDefinition));
}

TEST(Registry, VersionsOnlyMoveUp) {
  Signer signer;
  auto registry = signer.NewRegistry();
  Definition d = Bare();
  ASSERT_TRUE(registry->Register(signer.Sign(Canonical(d))).ok());
  // An identical document is refused too: the version has to be strictly higher than the stored
  // one, which is 3 here.
  EXPECT_TRUE(base::Is(registry->Register(signer.Sign(Canonical(d))), ErrVersion));
  d.Version = 2;
  EXPECT_TRUE(base::Is(registry->Register(signer.Sign(Canonical(d))), ErrVersion));
  d.Version = 4;
  d.Cleanup = "New cleanup";
  ASSERT_TRUE(registry->Register(signer.Sign(Canonical(d))).ok());
  auto preview = registry->Resolve(d.ID, {});
  ASSERT_TRUE(preview.ok());
  EXPECT_EQ(preview->Version, 4u);
  EXPECT_EQ(preview->Cleanup, "New cleanup");
}

TEST(Registry, AtMost64Ids) {
  Signer signer;
  auto registry = signer.NewRegistry();
  Definition d = Bare();
  for (int i = 0; i < 64; ++i) {
    d.ID = "task-" + std::to_string(i);
    ASSERT_TRUE(registry->Register(signer.Sign(Canonical(d))).ok()) << i;
  }
  d.ID = "task-64";
  // The 65th id is refused with ErrDefinition, and the lookup that follows shows that the failed
  // call stored nothing.
  EXPECT_TRUE(base::Is(registry->Register(signer.Sign(Canonical(d))), ErrDefinition));
  EXPECT_TRUE(base::Is(registry->Resolve("task-64", {}).error(), ErrUnknown));
  // A newer version of a registered id still fits.
  d.ID = "task-0";
  // The id limit counts ids and not registrations, so an update must pass in a full registry. 9 is
  // above the stored version 3.
  d.Version = 9;
  EXPECT_TRUE(registry->Register(signer.Sign(Canonical(d))).ok());
}

// ---- Resolve ----

TEST(Resolve, Parameters) {
  Signer signer;
  auto registry = signer.NewRegistry();
  ASSERT_TRUE(registry->Register(signer.Sign(kSampleCanonical)).ok());
  struct Case {
    Parameters params;
    bool ok;
  };
  // Integers must be in canonical decimal form, so 01, +1 and -0 fail although their values lie
  // between -10 and 10. The pair of mode and other has the right number of entries but a wrong
  // name, so comparing counts alone would not catch it.
  const std::vector<Case> cases = {
      {{{"mode", "fast"}, {"count", "0"}}, true},
      {{{"mode", "fast"}, {"count", "10"}}, true},
      {{{"mode", "fast"}, {"count", "-3"}}, true},
      {{{"mode", "fast"}, {"count", "11"}}, false},
      {{{"mode", "fast"}, {"count", "-11"}}, false},
      {{{"mode", "fast"}, {"count", "01"}}, false},
      {{{"mode", "fast"}, {"count", "+1"}}, false},
      {{{"mode", "fast"}, {"count", "-0"}}, false},
      {{{"mode", "fast"}, {"count", " 1"}}, false},
      {{{"mode", "fast"}, {"count", ""}}, false},
      {{{"mode", "fast"}, {"count", "99999999999999999999"}}, false},
      {{{"mode", "FAST"}, {"count", "1"}}, false},
      {{{"mode", "fast"}}, false},
      {{{"mode", "fast"}, {"count", "1"}, {"extra", "1"}}, false},
      {{{"mode", "fast"}, {"other", "1"}}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    auto preview = registry->Resolve("backup.run", c.params);
    EXPECT_EQ(preview.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(preview.error(), ErrArguments));
    }
  }
  EXPECT_TRUE(base::Is(registry->Resolve("nothing", {}).error(), ErrUnknown));
}

TEST(Resolve, ValidValue) {
  // The full int64_t range: the bounds themselves must parse, and 9223372036854775808, one above
  // the maximum, must fail rather than wrap.
  const Parameter wide{"n", "integer", std::nullopt, INT64_MIN, INT64_MAX};
  EXPECT_TRUE(validValue(wide, "-9223372036854775808"));
  EXPECT_TRUE(validValue(wide, "9223372036854775807"));
  EXPECT_FALSE(validValue(wide, "9223372036854775808"));
  EXPECT_FALSE(validValue(wide, "1.0"));
  EXPECT_FALSE(validValue(wide, "0x1"));
  const Parameter e{"e", "enum", std::vector<std::string>{"a", std::string(256, 'v')}, 0, 0};
  EXPECT_TRUE(validValue(e, std::string(256, 'v')));
  EXPECT_FALSE(validValue(e, std::string(257, 'v')));
  // Two bytes, the letter a and a zero. A comparison that stopped at the zero would see the
  // accepted value "a".
  EXPECT_FALSE(validValue(e, std::string("a\0", 2)));
  EXPECT_FALSE(validValue(e, "b"));
}

// ---- ApproveLocal and Run ----

class RunnerTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a test may register a newer version without
  // affecting the next one.
  void SetUp() override {
    registry_ = signer_.NewRegistry();
    ASSERT_TRUE(registry_->Register(signer_.Sign(kSampleCanonical)).ok());
    auto preview = registry_->Resolve("backup.run", params_);
    ASSERT_TRUE(preview.ok());
    preview_ = *preview;
  }
  Signer signer_;
  std::shared_ptr<Registry> registry_;
  Parameters params_ = {{"mode", "fast"}, {"count", "2"}};
  Preview preview_;
};

TEST_F(RunnerTest, ApproveLocalComparesEveryField) {
  auto runner = NewRunner(registry_);
  auto approval = runner->ApproveLocal(params_, preview_);
  ASSERT_TRUE(approval.ok());
  EXPECT_TRUE(samePreview((*approval)->preview(), preview_));

  // Each mutation changes one field and leaves ID alone. A field added to Preview needs an entry
  // here, or nothing shows that `samePreview` compares it.
  const std::vector<std::pair<const char*, std::function<void(Preview&)>>> mutations = {
      {"Version", [](Preview& p) { p.Version++; }},
      {"DefinitionDigest", [](Preview& p) { p.DefinitionDigest[31] ^= 1; }},
      {"Executable", [](Preview& p) { p.Executable += "x"; }},
      {"ExecutableSHA256", [](Preview& p) { p.ExecutableSHA256[0] = 'b'; }},
      {"WorkingDirectory", [](Preview& p) { p.WorkingDirectory = "/"; }},
      {"Timeout", [](Preview& p) { p.Timeout += std::chrono::nanoseconds(1); }},
      {"MaximumOutputBytes", [](Preview& p) { p.MaximumOutputBytes--; }},
      {"Privilege", [](Preview& p) { p.Privilege = "root"; }},
      {"SideEffects", [](Preview& p) { p.SideEffects.pop_back(); }},
      {"Cleanup", [](Preview& p) { p.Cleanup.back() = 'S'; }},
      {"Arguments element", [](Preview& p) { p.Arguments[1] = "full"; }},
      {"Arguments length", [](Preview& p) { p.Arguments.push_back("x"); }},
      {"Environment value", [](Preview& p) { p.Environment["LANG"] = "D"; }},
      {"Environment size", [](Preview& p) { p.Environment["NEW"] = "1"; }},
  };
  for (const auto& [name, mutate] : mutations) {
    Preview shown = preview_;
    mutate(shown);
    EXPECT_FALSE(samePreview(shown, preview_)) << name;
    EXPECT_TRUE(base::Is(runner->ApproveLocal(params_, shown).error(), ErrApproval)) << name;
  }

  Preview unknown = preview_;
  unknown.ID = "other";
  // `ApproveLocal` looks up the id taken from the shown preview, so a changed ID fails in that
  // lookup with ErrUnknown before there is a fresh preview to compare.
  EXPECT_TRUE(base::Is(runner->ApproveLocal(params_, unknown).error(), ErrUnknown));
  EXPECT_TRUE(base::Is(runner->ApproveLocal({{"mode", "fast"}}, preview_).error(), ErrArguments));
}

TEST_F(RunnerTest, RunOnThisPlatformIsUnsupported) {
  auto runner = NewRunner(registry_);
  auto approval = runner->ApproveLocal(params_, preview_);
  ASSERT_TRUE(approval.ok());
  Result result;
  // Stale values are put in first so that the checks below prove `Run` resets the result even when
  // the step does nothing.
  result.Started = true;
  result.Output = {1, 2};
  base::Error err = runner->Run(base::Background(), *approval, &result);
  EXPECT_TRUE(base::Is(err, ErrUnsupported));
  EXPECT_EQ(err.text(), "NAMED_TASK_PLATFORM_UNSUPPORTED");
  EXPECT_FALSE(result.Started);
  EXPECT_EQ(result.ExitCode, 0u);
  EXPECT_TRUE(result.Output.empty());
  EXPECT_FALSE(result.CleanupVerified);

  // Used once, whatever the outcome.
  EXPECT_TRUE(base::Is(runner->Run(base::Background(), *approval, &result), ErrApproval));
}

TEST_F(RunnerTest, ApprovalIsUsedEvenWhenTheFirstRunFails) {
  auto runner = NewRunner(registry_);
  auto approval = runner->ApproveLocal(params_, preview_);
  ASSERT_TRUE(approval.ok());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The context has ended before `Run` is called, so the step is not reached, yet the approval is
  // spent: the second call, with a live context, gets ErrApproval.
  cancel();
  Result result;
  EXPECT_TRUE(base::Is(runner->Run(ctx, *approval, &result), base::ErrCanceled));
  EXPECT_TRUE(base::Is(runner->Run(base::Background(), *approval, &result), ErrApproval));
}

TEST_F(RunnerTest, ForeignAbsentOrStaleApprovals) {
  auto runner = NewRunner(registry_);
  auto other = NewRunner(registry_);
  Result result;
  EXPECT_TRUE(base::Is(runner->Run(base::Background(), nullptr, &result), ErrApproval));

  // Both runners share one registry, so the preview and digest match and the issuing runner is the
  // only difference.
  auto foreign = other->ApproveLocal(params_, preview_);
  ASSERT_TRUE(foreign.ok());
  EXPECT_TRUE(base::Is(runner->Run(base::Background(), *foreign, &result), ErrApproval));
  // Presenting it to the wrong runner did not use it.
  EXPECT_TRUE(base::Is(other->Run(base::Background(), *foreign, &result), ErrUnsupported));

  // A newer version registered after approval: the digest no longer matches.
  auto stale = runner->ApproveLocal(params_, preview_);
  ASSERT_TRUE(stale.ok());
  Definition d = Sample();
  // Only the version changes, but it is part of the signed bytes, so the stored digest changes and
  // the approval of version 3 no longer matches.
  d.Version = 4;
  ASSERT_TRUE(registry_->Register(signer_.Sign(Canonical(d))).ok());
  EXPECT_TRUE(base::Is(runner->Run(base::Background(), *stale, &result), ErrApproval));
}

TEST_F(RunnerTest, StepRunsUnderTheTimeoutAndSecondRunIsBusy) {
  base::Event entered;
  // Set once but waited on twice, since the second approval runs the same step at the end; the
  // test relies on the event staying set.
  base::Event release;
  base::TimePoint deadline{};
  bool had_deadline = false;
  // The step captures locals by reference and runs on another thread, so those locals must live
  // until that thread is joined.
  auto runner = std::make_shared<Runner>(
      registry_, [&](const base::Context& ctx, const Preview&, Result* out) {
        had_deadline = ctx.Deadline().has_value();
        if (had_deadline) deadline = *ctx.Deadline();
        entered.Set();
        release.Wait();
        out->Started = true;
        return base::Error();
      });
  auto first = runner->ApproveLocal(params_, preview_);
  // Approving the same preview twice gives two separate permissions, each with its own used flag.
  auto second = runner->ApproveLocal(params_, preview_);
  ASSERT_TRUE(first.ok() && second.ok());

  // Taken before the run starts, so the deadline, which is the start plus the sample's 60000 ms,
  // cannot be earlier than this plus 60 seconds.
  const base::TimePoint before = base::Clock::now();
  Result first_result;
  base::Error first_err;
  std::thread t([&] { first_err = runner->Run(base::Background(), *first, &first_result); });
  // Waits until the step is running and the runner is therefore occupied. Without this the call
  // below could go first and block in the step on this thread, with nobody left to set `release`.
  entered.Wait();
  Result second_result;
  EXPECT_TRUE(base::Is(runner->Run(base::Background(), *second, &second_result), ErrBusy));
  release.Set();
  // The join also makes it safe to read what the other thread wrote: first_err, first_result and
  // the deadline.
  t.join();
  EXPECT_TRUE(first_err.ok());
  EXPECT_TRUE(first_result.Started);
  ASSERT_TRUE(had_deadline);
  EXPECT_GE(deadline, before + std::chrono::seconds(60));

  // The busy answer did not use the second approval.
  EXPECT_TRUE(runner->Run(base::Background(), *second, &second_result).ok());
}

TEST_F(RunnerTest, ConcurrentUsesOfOneApprovalLetOneThrough) {
  // Separate runners cannot share an approval, so race one runner's approval
  // on that runner; every loser is either busy or finds it used.
  auto runner = NewRunner(registry_);
  auto approval = runner->ApproveLocal(params_, preview_);
  ASSERT_TRUE(approval.ok());
  // Sized up front so that each thread writes only its own element and the vector is never
  // resized; no lock is needed.
  std::vector<base::Error> errs(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < errs.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      Result r;
      errs[i] = runner->Run(base::Background(), *approval, &r);
    });
  }
  for (auto& t : threads) t.join();
  int through = 0;
  for (const base::Error& e : errs) {
    // ErrUnsupported comes from the platform step, so it marks a call that passed every approval
    // check.
    if (base::Is(e, ErrUnsupported)) {
      ++through;
    } else {
      EXPECT_TRUE(base::Is(e, ErrApproval) || base::Is(e, ErrBusy)) << e.text();
    }
  }
  // Exactly one, not at most one: a busy answer leaves the approval unused, so the first call to
  // get hold of the runner still finds it valid.
  EXPECT_EQ(through, 1);
}

}  // namespace
}  // namespace kestry::namedtask

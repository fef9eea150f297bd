/*
 * Checks that errors compare by identity rather than by text, that wrapping and joining keep the
 * identities of their parts, and that a Result hands its value or its error on through the
 * assigning macro.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace kestry::base {
namespace {

const Error ErrA = Error::New("A_FAILED");
const Error ErrB = Error::New("B_FAILED");

TEST(ErrorTest, EmptyIsSuccess) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(static_cast<bool>(e));
  EXPECT_EQ(e.text(), "");
}

TEST(ErrorTest, IdentityNotText) {
  Error same_text = Error::New("A_FAILED");
  EXPECT_TRUE(Is(ErrA, ErrA));
  EXPECT_FALSE(Is(same_text, ErrA));
  EXPECT_FALSE(Is(Error(), ErrA));
}

TEST(ErrorTest, WrapKeepsBothIdentities) {
  Error w = Wrap(ErrA, ErrB);
  EXPECT_EQ(w.text(), "A_FAILED: B_FAILED");
  EXPECT_TRUE(Is(w, ErrA));
  EXPECT_TRUE(Is(w, ErrB));
  Error deeper = WithDetail(w, "more");
  EXPECT_EQ(deeper.text(), "A_FAILED: B_FAILED: more");
  EXPECT_TRUE(Is(deeper, ErrB));
  EXPECT_TRUE(Wrap(ErrA, Error()).SameAs(ErrA));
}

TEST(ErrorTest, JoinSkipsEmptyAndMatchesEveryPart) {
  EXPECT_TRUE(Join(Error(), Error()).ok());
  EXPECT_TRUE(Join(Error(), ErrA).SameAs(ErrA));
  Error j = Join(ErrA, Error(), ErrB);
  EXPECT_EQ(j.text(), "A_FAILED\nB_FAILED");
  EXPECT_TRUE(Is(j, ErrA));
  EXPECT_TRUE(Is(j, ErrB));
}

Result<int> Half(int v) {
  if (v % 2) return ErrA;
  return v / 2;
}

Error Quarter(int v, int* out) {
  // The macro expands to several statements around a temporary named after the line, so `h` is
  // declared in this scope and two uses can follow each other.
  KESTRY_ASSIGN_OR_RETURN(int h, Half(v));
  KESTRY_ASSIGN_OR_RETURN(*out, Half(h));
  return Error();
}

TEST(ErrorTest, ResultAndMacros) {
  int out = 0;
  EXPECT_TRUE(Quarter(8, &out).ok());
  EXPECT_EQ(out, 2);
  // 6 halves to 3, and halving 3 fails, so the second macro returns before it assigns `*out`.
  EXPECT_TRUE(Is(Quarter(6, &out), ErrA));
  Result<int> r = Half(3);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error().SameAs(ErrA));
}

}  // namespace
}  // namespace kestry::base

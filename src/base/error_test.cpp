#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace rarada::base {
namespace {

const Error& ErrSentinel() {
  static const Error e = Error::New("sentinel happened");
  return e;
}

struct Reasoned {
  std::string reason;
};

TEST(Error, WrapKeepsChainForIsAndAs) {
  Error typed = Error::Typed("bad_thing: sentinel happened", Reasoned{"bad_thing"}, {ErrSentinel()});
  Error wrapped = Wrap("read config", typed);
  EXPECT_EQ(wrapped.Text(), "read config: bad_thing: sentinel happened");
  EXPECT_TRUE(Is(wrapped, ErrSentinel()));
  ASSERT_NE(As<Reasoned>(wrapped), nullptr);
  EXPECT_EQ(As<Reasoned>(wrapped)->reason, "bad_thing");
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

TEST(Error, JoinKeepsEveryCauseInOrderOnItsOwnLine) {
  const Error first = Error::New("close link: Bad file descriptor");
  const Error second = Errorf("close reader: {}", Error::New("inner"));
  EXPECT_FALSE(Join({}));
  EXPECT_FALSE(Join({Error(), Error()}));
  Error joined = Join({first, Error(), second});
  EXPECT_EQ(joined.Text(), "close link: Bad file descriptor\nclose reader: inner");
  EXPECT_TRUE(Is(joined, first));
  EXPECT_TRUE(Is(joined, second));
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  Error same_text = Error::New("sentinel happened");
  EXPECT_FALSE(Is(same_text, ErrSentinel()));
  EXPECT_FALSE(Is(Error(), ErrSentinel()));
}

TEST(Error, ErrorfWrapsEveryErrorArgument) {
  Error other = Error::New("other");
  Error both = Errorf("{}: {}: {}", ErrSentinel(), "x", other);
  EXPECT_EQ(both.Text(), "sentinel happened: x: other");
  EXPECT_TRUE(Is(both, ErrSentinel()));
  EXPECT_TRUE(Is(both, other));
  Error by_text = Errorf("{}", ErrSentinel().Text());
  EXPECT_FALSE(Is(by_text, ErrSentinel()));
}

}  // namespace
}  // namespace rarada::base

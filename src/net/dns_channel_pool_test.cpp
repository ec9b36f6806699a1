#include "net/dns_channel_pool.h"

#include <gtest/gtest.h>

#include "net/libcares_api.h"

namespace rarada::net {
namespace {

// A channel of the library the pool destroys its channels with.
ares_channel NewChannel() {
  auto ares = LoadLibCares();
  EXPECT_TRUE(ares.has_value()) << ares.error().Text();
  (void)(*ares)->ares_library_init(ARES_LIB_INIT_ALL);
  ares_channel channel = nullptr;
  ares_options options{};
  EXPECT_EQ((*ares)->ares_init_options(&channel, &options, 0), ARES_SUCCESS);
  return channel;
}

TEST(DnsChannelPoolTest, LendsAChannelOnlyForItsServerAndOnlyOnce) {
  DnsChannelPool pool(4);
  EXPECT_EQ(pool.Take("192.0.2.53:53"), nullptr);
  ares_channel a = NewChannel();
  ares_channel b = NewChannel();
  pool.Give("192.0.2.53:53", a);
  pool.Give("192.0.2.54:53", b);
  EXPECT_EQ(pool.Take("192.0.2.55:53"), nullptr);
  EXPECT_EQ(pool.Take("192.0.2.54:53"), b);
  EXPECT_EQ(pool.Take("192.0.2.54:53"), nullptr);
  EXPECT_EQ(pool.Idle(), 1u);
  Ares().ares_destroy(b);  // the pool destroys a, which it still holds
}

TEST(DnsChannelPoolTest, AFullPoolDropsTheChannelIdleTheLongest) {
  DnsChannelPool pool(2);
  ares_channel oldest = NewChannel();
  ares_channel middle = NewChannel();
  ares_channel newest = NewChannel();
  pool.Give("192.0.2.1:53", oldest);
  pool.Give("192.0.2.2:53", middle);
  pool.Give("192.0.2.1:53", newest);  // oldest is destroyed here
  EXPECT_EQ(pool.Idle(), 2u);
  EXPECT_EQ(pool.Take("192.0.2.1:53"), newest);
  EXPECT_EQ(pool.Take("192.0.2.1:53"), nullptr);
  Ares().ares_destroy(newest);

  DnsChannelPool none(0);
  none.Give("192.0.2.1:53", NewChannel());
  EXPECT_EQ(none.Idle(), 0u);
}

}  // namespace
}  // namespace rarada::net

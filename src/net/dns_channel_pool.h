// Idle c-ares channels for lookups to one named server, kept so that a
// lookup does not set a channel up (its random source, its options) and
// tear it down again every time. A channel is lent to one lookup at a time
// and only taken back from a lookup that left no query in flight and no
// socket open, so nothing of one lookup is seen by the next; c-ares keeps
// no answers, and each query takes a fresh random id.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

struct ares_channeldata;

namespace rarada::net {

// Enough for the checks of a box that share a handful of resolvers; a
// lookup beyond it sets up a channel of its own.
inline constexpr std::size_t kMaxIdleDnsChannels = 16;

class DnsChannelPool {
 public:
  explicit DnsChannelPool(std::size_t max_idle = kMaxIdleDnsChannels) : max_idle_(max_idle) {}
  ~DnsChannelPool();
  DnsChannelPool(const DnsChannelPool&) = delete;
  DnsChannelPool& operator=(const DnsChannelPool&) = delete;

  // An idle channel set up for `server`, now the caller's; null when none is.
  ares_channeldata* Take(std::string_view server);
  // Keeps `channel`, set up for `server`, for a later lookup; the one idle
  // the longest is destroyed when the pool is full.
  void Give(std::string server, ares_channeldata* channel);
  std::size_t Idle() const;

 private:
  struct Entry {
    std::string server;
    ares_channeldata* channel;
  };
  const std::size_t max_idle_;
  mutable std::mutex mu_;
  std::deque<Entry> idle_;  // the longest idle first
};

}  // namespace rarada::net

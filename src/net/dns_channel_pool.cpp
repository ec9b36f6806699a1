#include "net/dns_channel_pool.h"

#include <algorithm>
#include <optional>

#include "net/libcares_api.h"

namespace rarada::net {

DnsChannelPool::~DnsChannelPool() {
  for (Entry& e : idle_) Ares().ares_destroy(e.channel);
}

ares_channeldata* DnsChannelPool::Take(std::string_view server) {
  std::lock_guard lock(mu_);
  // The most recently used first: its memory is the likeliest to be warm.
  auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const Entry& e) { return e.server == server; });
  if (it == idle_.rend()) return nullptr;
  ares_channeldata* channel = it->channel;
  idle_.erase(std::next(it).base());
  return channel;
}

void DnsChannelPool::Give(std::string server, ares_channeldata* channel) {
  std::optional<Entry> dropped;
  {
    std::lock_guard lock(mu_);
    idle_.push_back({std::move(server), channel});
    if (idle_.size() > max_idle_) {
      dropped = std::move(idle_.front());
      idle_.pop_front();
    }
  }
  if (dropped) Ares().ares_destroy(dropped->channel);
}

std::size_t DnsChannelPool::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace rarada::net

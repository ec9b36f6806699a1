// The runner's seams over the real parts: the zarn client as sender and
// heartbeat sink, the on-disk spool with its cap and gauges.
#pragma once

#include <memory>

#include "report/client.h"
#include "runner/seams.h"
#include "spool/spool.h"

namespace rarada::runner {

// One object for all three client seams; copies of a Client share their
// transport, so holding a copy is cheap.
class ClientSeams final : public Sender, public AgentHeartbeater, public FleetHeartbeater {
 public:
  explicit ClientSeams(report::Client client) : client_(std::move(client)) {}

  base::Expected<report::Ack> Send(const base::Context& ctx, const report::Event& event) override {
    return client_.Send(ctx, event);
  }
  base::Expected<void> AgentHeartbeat(const base::Context& ctx, const report::Event& event,
                                      const std::vector<std::string>& addons) override {
    return client_.AgentHeartbeat(ctx, event, addons);
  }
  base::Expected<void> FleetHeartbeat(const base::Context& ctx, std::int64_t observed_slots,
                                      std::string_view set_version, const report::FleetStats& stats) override {
    return client_.FleetHeartbeat(ctx, observed_slots, set_version, stats);
  }

 private:
  report::Client client_;
};

class SpoolSeams final : public Spool, public SpoolCap, public SpoolGauges {
 public:
  explicit SpoolSeams(std::shared_ptr<spool::Spool> spool) : spool_(std::move(spool)) {}

  base::Expected<void> Add(const report::Event& event) override { return spool_->Add(event); }
  base::Expected<std::vector<spool::Entry>> Peek(int n) override { return spool_->Peek(n); }
  base::Expected<void> Remove(const spool::Entry& entry) override { return spool_->Remove(entry); }
  std::int64_t MaxBytes() const override { return spool_->MaxBytes(); }
  base::Expected<std::int64_t> Bytes() override { return spool_->Bytes(); }
  std::uint64_t Dropped() override { return spool_->Dropped(); }
  base::Expected<std::int64_t> Len() override { return spool_->Len(); }

 private:
  std::shared_ptr<spool::Spool> spool_;
};

}  // namespace rarada::runner

// The Linux source against the real kernel: every test makes a network
// namespace of its own, loads rules into it and works from a thread that
// has entered it, so the host's ruleset is never read or touched.
#include "sensor/nftwatch/linux_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "sensor/nftwatch/canonical.h"
#include "sensor/nftwatch/listing.h"
#include "tests/support/net_namespace.h"

namespace rarada::sensor::nftwatch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs nft command texts through the library on the calling thread (so in
// the namespace that thread is in), each text one commit.
base::Expected<void> Nft(const std::vector<std::string>& commits) {
  std::unique_ptr<nft_ctx, decltype(&nft_ctx_free)> ctx(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
  if (!ctx) return base::Fail("nft_ctx_new");
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  for (const std::string& commit : commits) {
    if (nft_run_cmd_from_buffer(ctx.get(), commit.c_str()) != 0) {
      return base::Fail("nft: " + std::string(nft_ctx_get_error_buffer(ctx.get())));
    }
  }
  return {};
}
base::Expected<void> Nft(const std::string& commit) { return Nft(std::vector<std::string>{commit}); }

// `n` small commits: a table made and taken away again in turn.
std::vector<std::string> Commits(std::size_t n) {
  std::vector<std::string> commits;
  for (std::size_t i = 0; i < n; ++i) commits.push_back(i % 2 == 0 ? "add table ip burst" : "delete table ip burst");
  return commits;
}

std::string Brief(const Object& o) {
  std::string s = o.kind + " " + o.family + " " + o.table;
  if (!o.name.empty()) s += " " + o.name;
  if (!o.parent.empty()) s += " <" + o.parent;
  return s;
}

class LinuxSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = testing::NetNamespace::Create("nftwatch");
    ASSERT_TRUE(ns.has_value()) << ns.error().Text();
    ns_ = std::move(*ns);
  }
  // The test body, on a thread inside the namespace.
  void Inside(const std::function<void()>& body) {
    auto ran = ns_->RunInside(body);
    ASSERT_TRUE(ran.has_value()) << ran.error().Text();
  }

  std::unique_ptr<testing::NetNamespace> ns_;
};

constexpr const char* kRuleset = R"(
table inet filter {
  counter hits { }
  quota budget { over 25 mbytes used 1000 bytes }
  set allowed { type ipv4_addr; elements = { 10.0.0.1, 10.0.0.2 } }
  map verdicts { type ipv4_addr : verdict; elements = { 10.0.0.3 : accept } }
  chain input {
    type filter hook input priority 0; policy accept;
    ip saddr @allowed counter accept comment "allowed hosts"
    ip saddr vmap @verdicts
    tcp dport 22 drop
  }
}
table ip quiet {
  flags dormant
}
)";

TEST_F(LinuxSourceTest, ASnapshotListsEveryObjectWithItsRecord) {
  Inside([] {
    auto empty = ListRuleset();
    ASSERT_TRUE(empty.has_value()) << empty.error().Text();
    EXPECT_THAT(*empty, IsEmpty());

    ASSERT_TRUE(Nft(kRuleset).has_value());
    auto objects = ListRuleset();
    ASSERT_TRUE(objects.has_value()) << objects.error().Text();
    std::vector<std::string> briefs;
    for (const Object& o : *objects) briefs.push_back(Brief(o));
    EXPECT_THAT(briefs, ElementsAre("table inet filter filter", "table ip quiet quiet", "object inet filter hits",
                                    "object inet filter budget", "set inet filter allowed",
                                    "element inet filter <allowed", "element inet filter <allowed",
                                    "map inet filter verdicts", "element inet filter <verdicts",
                                    "chain inet filter input", "rule inet filter <input", "rule inet filter <input",
                                    "rule inet filter <input"));
    const std::vector<Object>& o = *objects;
    // The dormant table's flags come from the kernel, not from the
    // library's printer of them.
    EXPECT_EQ(o[1].spec, R"({"type":".","value":{"flags":1}})");
    EXPECT_EQ(o[8].spec, R"({"type":".","value":["10.0.0.3",{"accept":null}]})");
    EXPECT_THAT(o[9].spec, HasSubstr(R"("type":"nftables.chain")"));
    EXPECT_THAT(o[10].spec, HasSubstr(R"("Comment":"allowed hosts")"));
    EXPECT_THAT(o[10].spec, HasSubstr(R"({"type":"nftables.counter","value":{"bytes":0,"packets":0}})"));
    EXPECT_THAT(o[12].spec, HasSubstr(R"("Comment":"")"));
    EXPECT_THAT(o[12].spec, HasSubstr(R"({"type":"nftables.drop","value":null})"));
  });
}

TEST_F(LinuxSourceTest, ValuesTheKernelCountsMoveTheHashOnlyWithCounters) {
  Inside([] {
    auto hashes = [](const std::string& used) {
      std::vector<std::string> out;
      EXPECT_TRUE(Nft("flush ruleset").has_value());
      auto loaded = Nft(fmt::format(R"(
table ip t {{
  counter c {{ packets {0} bytes {0}; }}
  quota q {{ over 25 mbytes used {0} bytes; }}
  chain c1 {{
    counter packets {0} bytes {0} quota 10 mbytes used {0} kbytes accept
  }}
}})", used));
      EXPECT_TRUE(loaded.has_value()) << loaded.error().Text();
      auto objects = ListRuleset();
      EXPECT_TRUE(objects.has_value()) << objects.error().Text();
      for (bool counters : {false, true}) out.push_back(Canonicalize(*objects, counters)->hash);
      return out;
    };
    const std::vector<std::string> quiet = hashes("0"), busy = hashes("700");
    EXPECT_EQ(quiet[0], busy[0]);
    EXPECT_NE(quiet[1], busy[1]);
  });
}

TEST_F(LinuxSourceTest, EveryCommitGivesOneCleanNotification) {
  Inside([] {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto source = LinuxSource::Open(ctx);
    ASSERT_TRUE(source.has_value()) << source.error().Text();
    const base::Chan<Notification> notes = (*source)->Notifications();
    // A commit that adds and one that takes the same thing away again.
    ASSERT_TRUE(Nft("add table inet t; add chain inet t c").has_value());
    ASSERT_TRUE(Nft("delete table inet t").has_value());
    for (int i = 0; i < 2; ++i) {
      auto note = notes.Recv(base::WithTimeout(ctx, std::chrono::seconds(20)).first);
      ASSERT_TRUE(note.has_value()) << i;
      EXPECT_FALSE(note->err) << note->err.Text();
      EXPECT_FALSE(note->overrun);
    }
    EXPECT_FALSE(notes.TryRecv().has_value());

    EXPECT_TRUE((*source)->Close().has_value());
    EXPECT_TRUE((*source)->Close().has_value());
    EXPECT_TRUE(notes.Closed());
    EXPECT_FALSE(notes.TryRecv().has_value());
    cancel();
  });
}

TEST_F(LinuxSourceTest, AnOverrunIsReportedAndTheStreamGoesOn) {
  Inside([] {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto source = LinuxSource::Open(ctx);
    ASSERT_TRUE(source.has_value()) << source.error().Text();
    // The smallest buffer the kernel allows, and nobody reading the queue:
    // once it holds 64 notifications the kernel has to drop messages.
    int size = 1;
    ASSERT_EQ(::setsockopt((*source)->MonitorFd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
    ASSERT_TRUE(Nft(Commits(LinuxSource::kQueueSize * 2)).has_value());
    const base::Chan<Notification> notes = (*source)->Notifications();
    const base::Context bounded = base::WithTimeout(ctx, std::chrono::seconds(60)).first;
    bool overrun = false;
    while (!overrun) {
      auto note = notes.Recv(bounded);
      ASSERT_TRUE(note.has_value()) << "no overrun reported";
      overrun = note->overrun;
      if (overrun) {
        EXPECT_THAT(note->err.Text(), HasSubstr("No buffer space available"));
      }
    }
    // Past the loss (and with room again, so that the next commit is not
    // lost too) the stream goes on.
    size = 1 << 20;
    ASSERT_EQ(::setsockopt((*source)->MonitorFd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
    while (notes.TryRecv()) {
    }
    ASSERT_TRUE(Nft("add table ip after").has_value());
    bool clean = false;
    while (!clean) {
      auto note = notes.Recv(bounded);
      ASSERT_TRUE(note.has_value()) << "the stream ended after the overrun";
      clean = !note->err && !note->overrun;
    }
    EXPECT_FALSE(notes.Closed());
    cancel();
  });
}

TEST_F(LinuxSourceTest, TheEndOfTheContextStopsAForwarderWaitingForRoom) {
  Inside([] {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto source = LinuxSource::Open(ctx);
    ASSERT_TRUE(source.has_value()) << source.error().Text();
    ASSERT_TRUE(Nft(Commits(LinuxSource::kQueueSize + 2)).has_value());
    const base::Chan<Notification> notes = (*source)->Notifications();
    cancel();
    // The queue closes once the task has stopped; what it held stays
    // readable until then.
    std::size_t drained = 0;
    while (notes.Recv(base::WithTimeout(base::Background(), std::chrono::seconds(20)).first)) ++drained;
    EXPECT_LE(drained, LinuxSource::kQueueSize);
    EXPECT_TRUE(notes.Closed());
    EXPECT_TRUE((*source)->Close().has_value());
  });
}

}  // namespace
}  // namespace rarada::sensor::nftwatch

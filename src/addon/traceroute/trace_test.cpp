#include "addon/traceroute/trace.h"

#include <gtest/gtest.h>

#include "addon/traceroute/path_memory.h"

namespace rarada::addon::traceroute {
namespace {

TEST(ParseHopLineTest, Fields) {
  struct Case {
    std::string line;
    bool hop;
    int number;
    std::string addr;
    std::vector<double> rtts;
  };
  const std::vector<Case> cases = {
      {" 1  10.9.1.2  0.453 ms  0.229 ms  0.202 ms", true, 1, "10.9.1.2", {0.453, 0.229, 0.202}},
      {" 4  * * *", true, 4, "", {}},
      {" 2  gw.example (192.0.2.1)  1.5 ms  2.5 ms", true, 2, "192.0.2.1", {1.5, 2.5}},
      {" 3  192.0.2.1  1.0 ms 192.0.2.9  2.0 ms  *", true, 3, "192.0.2.1", {1.0, 2.0}},
      {" 5  192.0.2.7  3.25 ms !H  *  4.75 ms !H", true, 5, "192.0.2.7", {3.25, 4.75}},
      {" 6  2001:db8::1  0.5 ms", true, 6, "2001:db8::1", {0.5}},
      {"", false, 0, "", {}},
      {"Cannot handle \"host\" cmdline arg", false, 0, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Hop hop;
    ASSERT_EQ(ParseHopLine(c.line, hop), c.hop);
    if (!c.hop) continue;
    EXPECT_EQ(hop.number, c.number);
    EXPECT_EQ(hop.addr, c.addr);
    EXPECT_EQ(hop.rtt_millis, c.rtts);
  }
}

TEST(ParseTraceTest, HeaderInEitherStreamNamesTheTarget) {
  exec::Output output;
  output.std_out = " 1  10.9.1.2  0.4 ms\n 2  10.9.2.2  0.5 ms\n";
  output.std_err = "traceroute to target.example (10.9.2.2), 30 hops max, 60 byte packets\n";
  Trace trace = ParseOutput(output);
  EXPECT_EQ(trace.target, "10.9.2.2");
  ASSERT_EQ(trace.hops.size(), 2u);
  EXPECT_TRUE(trace.Responded());
  EXPECT_TRUE(trace.ReachedTarget());
  EXPECT_EQ(PathKey(HopAddrs(trace)), "10.9.1.2,10.9.2.2");

  // The last parentheses of address characters win; a header that does not
  // match leaves the target as it was; a lone "traceroute" line is no hop.
  Trace odd = ParseTrace(
      "traceroute to x (y) (10.0.0.1), 30 hops max\ntraceroute: warning: something\n 1  * * *\n 2  10.0.0.9  1 ms\n");
  EXPECT_EQ(odd.target, "10.0.0.1");
  EXPECT_FALSE(odd.ReachedTarget());
  EXPECT_EQ(HopAddrs(odd), (std::vector<std::string>{"*", "10.0.0.9"}));

  Trace silent = ParseTrace("traceroute to 10.0.0.1 (10.0.0.1)\n 1  * * *\n 2  * * *\n");
  EXPECT_FALSE(silent.Responded());
  EXPECT_FALSE(silent.ReachedTarget());
}

TEST(PathMemoryTest, RouteChanges) {
  PathMemory memory;
  const Path first = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  EXPECT_FALSE(memory.NotePath("c", "s", first)) << "a first trace never changed";
  EXPECT_FALSE(memory.NotePath("c", "s", {"10.0.0.1", "10.0.0.2", "*"})) << "a silent hop is no change";
  // The stored path kept the address the silent hop hid.
  EXPECT_TRUE(memory.NotePath("c", "s", {"10.0.0.1", "10.0.0.2", "10.0.0.7"}));
  EXPECT_TRUE(memory.NotePath("c", "s", {"10.0.0.1", "10.0.0.2", "10.0.0.7", "10.0.0.8"})) << "one hop longer";
  EXPECT_FALSE(memory.NotePath("other", "s", {"192.0.2.1"})) << "another check has its own path";
  // Restarted with other settings: traced afresh, not compared.
  EXPECT_FALSE(memory.NotePath("c", "s2", {"192.0.2.1"}));
  EXPECT_TRUE(memory.NotePath("c", "s2", {"192.0.2.9"}));
}

TEST(PathMemoryTest, MergeAndDiffer) {
  EXPECT_EQ(MergeHopPath({"a", "b"}, {"*", "c"}), (Path{"a", "c"}));
  EXPECT_EQ(MergeHopPath({"a"}, {"*", "c"}), (Path{"*", "c"}));
  EXPECT_FALSE(PathsDiffer({"*", "b"}, {"a", "*"}));
  EXPECT_TRUE(PathsDiffer({"a", "b"}, {"a", "c"}));
}

}  // namespace
}  // namespace rarada::addon::traceroute

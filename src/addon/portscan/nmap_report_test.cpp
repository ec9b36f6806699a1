#include "addon/portscan/nmap_report.h"

#include <gtest/gtest.h>

namespace rarada::addon::portscan {
namespace {

// The shape nmap 7.93 writes, around the given <host> body.
std::string Report(const std::string& host_body, const std::string& host_attrs = "") {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE nmaprun>
<?xml-stylesheet href="file:///usr/bin/../share/nmap/nmap.xsl" type="text/xsl"?>
<!-- Nmap 7.93 scan -->
<nmaprun scanner="nmap" args="nmap -sT -Pn -n -oX - -&#45;max-rate 100" version="7.93">
<scaninfo type="connect" protocol="tcp" numservices="2" services="22,80"/>
<host starttime="1" endtime="1")" +
         host_attrs + ">" + host_body + R"(</host>
<runstats><finished time="1" exit="success"/></runstats>
</nmaprun>
)";
}

std::string Port(int id, const std::string& state) {
  return "<port protocol=\"tcp\" portid=\"" + std::to_string(id) + "\"><state state=\"" + state +
         "\" reason=\"syn-ack\"/></port>";
}

const std::string kUp = R"(<status state="up" reason="user-set"/><address addr="127.0.0.1" addrtype="ipv4"/>)";

TEST(ParseNmapXmlTest, SortsListedPortsByState) {
  auto report = ParseNmapXml(Report(kUp + "<ports>" + Port(443, "open") + Port(22, "open") + Port(80, "closed") +
                                    Port(25, "filtered") + Port(53, "open|filtered") + "</ports>"));
  ASSERT_TRUE(report.has_value()) << report.error().Text();
  EXPECT_TRUE(report->host_up);
  EXPECT_EQ(report->ports.open, (std::vector<int>{22, 443}));
  EXPECT_EQ(report->ports.closed, std::vector<int>{80});
  EXPECT_EQ(report->ports.other, (std::vector<int>{25, 53}));
  EXPECT_FALSE(report->ports.extra_not_closed);
}

TEST(ParseNmapXmlTest, ExtraportsGroups) {
  auto closed = ParseNmapXml(Report(kUp + R"(<ports><extraports state="closed" count="2"/></ports>)"));
  ASSERT_TRUE(closed.has_value()) << closed.error().Text();
  EXPECT_TRUE(closed->host_up);
  EXPECT_FALSE(closed->ports.extra_not_closed);
  auto filtered = ParseNmapXml(Report(kUp + "<ports>" + Port(22, "open") +
                                      R"(<extraports state="filtered" count="2"/></ports>)"));
  ASSERT_TRUE(filtered.has_value()) << filtered.error().Text();
  EXPECT_TRUE(filtered->ports.extra_not_closed);
}

TEST(ParseNmapXmlTest, HostNotUp) {
  auto report = ParseNmapXml(Report(R"(<status state="down" reason="no-response"/>)"));
  ASSERT_TRUE(report.has_value()) << report.error().Text();
  EXPECT_FALSE(report->host_up);
}

TEST(ParseNmapXmlTest, UntrustworthyReportsAreRefused) {
  struct Case {
    std::string name;
    std::string xml;
    std::string error;  // a prefix of the error text
  };
  const std::vector<Case> cases = {
      {"not xml", "nmap: oops", "parse nmap xml: "},
      {"empty", "", "parse nmap xml: "},
      {"other root", "<scan><host/></scan>", "parse nmap xml: root element <scan>, want <nmaprun>"},
      {"no host", "<nmaprun></nmaprun>", "nmap reported no host at all: the target was skipped, not scanned"},
      {"two hosts", "<nmaprun><host/><host/></nmaprun>", "nmap scanned more than one host"},
      {"timed out with ports", Report(kUp + "<ports>" + Port(22, "open") + "</ports>", R"( timedout="true")"),
       "nmap host-timeout before the scan completed"},
      {"up without ports", Report(kUp), "nmap reported the host up but scanned no ports"},
      {"non-numeric portid", Report(kUp + R"(<ports><port portid="ssh"><state state="open"/></port></ports>)"),
       R"(parse nmap xml: portid "ssh" is not a port number)"},
      {"signed portid", Report(kUp + R"(<ports><port portid="+22"><state state="open"/></port></ports>)"),
       R"(parse nmap xml: portid "+22" is not a port number)"},
      {"portid 0", Report(kUp + R"(<ports><port portid="0"><state state="open"/></port></ports>)"),
       R"(parse nmap xml: portid "0" is not a port number)"},
      {"portid with blank", Report(kUp + R"(<ports><port portid="22 "><state state="open"/></port></ports>)"),
       R"(parse nmap xml: portid "22 " is not a port number)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseNmapXml(c.xml);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text().substr(0, c.error.size()), c.error) << got.error().Text();
  }
}

TEST(ParseNmapXmlTest, DeclaredEntitiesAreNeverExpanded) {
  // An internal subset that would, if processed, turn the port's state into
  // "open" and give the document a second, nested host.
  const std::string xml = R"(<?xml version="1.0"?>
<!DOCTYPE nmaprun [
  <!ENTITY st "open">
  <!ENTITY extra "<host><status state='up'/></host>">
]>
<nmaprun>&extra;<host><status state="up"/><ports><port portid="22"><state state="&st;"/></port></ports></host></nmaprun>)";
  auto report = ParseNmapXml(xml);
  ASSERT_TRUE(report.has_value()) << report.error().Text();
  EXPECT_TRUE(report->ports.open.empty());
  EXPECT_EQ(report->ports.other, std::vector<int>{22});

  auto portid = ParseNmapXml(R"(<!DOCTYPE nmaprun [<!ENTITY p "22">]>
<nmaprun><host><status state="up"/><ports><port portid="&p;"><state state="open"/></port></ports></host></nmaprun>)");
  ASSERT_FALSE(portid.has_value());
  EXPECT_EQ(portid.error().Text(), R"(parse nmap xml: portid "&p;" is not a port number)");
}

TEST(ParseNmapXmlTest, OnlyDirectChildrenAreRead) {
  // A host nested below another element is not a host of the run, and
  // ports and states below the wrong parent are not read.
  const std::string xml = R"(<nmaprun>
<prescript><host><status state="up"/></host></prescript>
<host><status state="up"/><hostscript><status state="down"/></hostscript>
<ports><port portid="22"><state state="open"/></port><extra><port portid="80"><state state="open"/></port></extra>
<port portid="443"><script><state state="open"/></script></port></ports>
<os><ports><port portid="8080"><state state="open"/></port></ports></os></host>
</nmaprun>)";
  auto report = ParseNmapXml(xml);
  ASSERT_TRUE(report.has_value()) << report.error().Text();
  EXPECT_TRUE(report->host_up);
  EXPECT_EQ(report->ports.open, std::vector<int>{22});
  EXPECT_EQ(report->ports.other, std::vector<int>{443});
  EXPECT_TRUE(report->ports.closed.empty());
}

TEST(DiffTest, BaselineAgainstClassification) {
  struct Case {
    std::string name;
    std::vector<int> baseline;
    Classification ports;
    Drift want;
  };
  const std::vector<Case> cases = {
      {"unexpected open", {22, 443}, {.open = {22, 80}, .closed = {}, .other = {443}, .extra_not_closed = false},
       {.unexpected = {80}, .missing = {}, .undetermined = {443}}},
      {"filtered baseline", {22, 443}, {.open = {22}, .closed = {}, .other = {443}, .extra_not_closed = false},
       {.unexpected = {}, .missing = {}, .undetermined = {443}}},
      {"closed baseline", {443, 22}, {.open = {22}, .closed = {443}, .other = {}, .extra_not_closed = false},
       {.unexpected = {}, .missing = {443}, .undetermined = {}}},
      {"folded into filtered group", {22, 443}, {.open = {22}, .closed = {}, .other = {}, .extra_not_closed = true},
       {.unexpected = {}, .missing = {}, .undetermined = {443}}},
      {"folded into closed group", {22, 443}, {.open = {22}, .closed = {}, .other = {}, .extra_not_closed = false},
       {.unexpected = {}, .missing = {443}, .undetermined = {}}},
      {"repeated baseline counts once", {443, 22, 443}, {.open = {}, .closed = {22, 443}, .other = {}, .extra_not_closed = false},
       {.unexpected = {}, .missing = {22, 443}, .undetermined = {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drift got = Diff(c.baseline, c.ports);
    EXPECT_EQ(got.unexpected, c.want.unexpected);
    EXPECT_EQ(got.missing, c.want.missing);
    EXPECT_EQ(got.undetermined, c.want.undetermined);
  }
}

}  // namespace
}  // namespace rarada::addon::portscan

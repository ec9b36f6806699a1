#include "addon/portscan/nmap_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <pugixml.hpp>
#include <set>

namespace rarada::addon::portscan {

namespace {

// Without parse_doctype a document type declaration, internal subset and
// all, is skipped unread, so an entity it declares is never expanded; only
// XML's own five entities and character references are.
constexpr unsigned kParseOptions = pugi::parse_default & ~pugi::parse_doctype;

// Digits only, no sign, no blanks: a port number as nmap writes it.
base::Expected<int> StrictPortId(std::string_view text) {
  if (text.empty() || text.size() > 5) return base::Fail("");
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return base::Fail("");
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return base::Fail("");
  return n;
}

std::vector<pugi::xml_node> Children(const pugi::xml_node& parent, const char* name) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node child = parent.child(name); child; child = child.next_sibling(name)) out.push_back(child);
  return out;
}

base::Error XmlError(const std::string& why) { return base::Error::New("parse nmap xml: " + why); }

}  // namespace

Classification ClassifyPorts(const std::vector<PortEntry>& ports, const std::vector<std::string>& extraports_states) {
  Classification out;
  for (const PortEntry& entry : ports) {
    if (entry.state == "open") {
      out.open.push_back(entry.port);
    } else if (entry.state == "closed") {
      out.closed.push_back(entry.port);
    } else {
      out.other.push_back(entry.port);
    }
  }
  for (const std::string& state : extraports_states) {
    if (state != "closed") out.extra_not_closed = true;
  }
  std::sort(out.open.begin(), out.open.end());
  std::sort(out.closed.begin(), out.closed.end());
  std::sort(out.other.begin(), out.other.end());
  return out;
}

Drift Diff(const std::vector<int>& baseline, const Classification& ports) {
  const std::set<int> expected(baseline.begin(), baseline.end());
  const std::set<int> open(ports.open.begin(), ports.open.end());
  const std::set<int> closed(ports.closed.begin(), ports.closed.end());
  const std::set<int> other(ports.other.begin(), ports.other.end());
  Drift drift;
  for (int p : open) {
    if (!expected.contains(p)) drift.unexpected.push_back(p);
  }
  for (int p : expected) {
    if (open.contains(p)) continue;
    if (closed.contains(p)) {
      drift.missing.push_back(p);
    } else if (other.contains(p) || ports.extra_not_closed) {
      drift.undetermined.push_back(p);
    } else {
      drift.missing.push_back(p);
    }
  }
  return drift;  // each built from an ordered set, so already ascending
}

base::Expected<NmapReport> ParseNmapXml(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), kParseOptions, pugi::encoding_utf8);
  if (!parsed) {
    return base::Fail(XmlError(fmt::format("{} at offset {}", parsed.description(), parsed.offset)));
  }
  std::vector<pugi::xml_node> roots;
  for (pugi::xml_node node : doc.children()) {
    if (node.type() == pugi::node_element) roots.push_back(node);
  }
  if (roots.size() != 1) return base::Fail(XmlError(fmt::format("{} root elements, want one", roots.size())));
  const pugi::xml_node run = roots.front();
  if (std::string_view(run.name()) != "nmaprun") {
    return base::Fail(XmlError(fmt::format("root element <{}>, want <nmaprun>", run.name())));
  }

  const std::vector<pugi::xml_node> hosts = Children(run, "host");
  if (hosts.empty()) return base::Fail("nmap reported no host at all: the target was skipped, not scanned");
  if (hosts.size() > 1) return base::Fail("nmap scanned more than one host");
  const pugi::xml_node host = hosts.front();
  if (std::string_view(host.attribute("timedout").value()) == "true") {
    return base::Fail("nmap host-timeout before the scan completed");
  }

  // Every entry is decoded, whatever the host's status, so that a report
  // that cannot be read is refused rather than half read.
  std::vector<PortEntry> entries;
  std::vector<std::string> extraports_states;
  for (const pugi::xml_node& ports : Children(host, "ports")) {
    for (const pugi::xml_node& port : Children(ports, "port")) {
      const std::string_view id = port.attribute("portid").value();
      auto number = StrictPortId(id);
      if (!number) return base::Fail(XmlError(fmt::format("portid \"{}\" is not a port number", id)));
      entries.push_back({.port = *number, .state = port.child("state").attribute("state").value()});
    }
    for (const pugi::xml_node& extra : Children(ports, "extraports")) {
      extraports_states.emplace_back(extra.attribute("state").value());
    }
  }

  NmapReport report;
  if (std::string_view(host.child("status").attribute("state").value()) != "up") return report;
  if (entries.empty() && extraports_states.empty()) {
    return base::Fail("nmap reported the host up but scanned no ports");
  }
  report.host_up = true;
  report.ports = ClassifyPorts(entries, extraports_states);
  return report;
}

}  // namespace rarada::addon::portscan

// The decoders on messages made by hand: the text form of bytes that are
// not UTF-8, and messages whose attributes do not fit their lengths, which
// must fail the listing instead of being read past their end.
#include "sensor/nftwatch/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "sensor/nftwatch/attributes.h"
#include "sensor/nftwatch/canonical.h"

namespace rarada::sensor::nftwatch {
namespace {

using ::testing::HasSubstr;

TEST(KernelTextTest, KeepsUtf8AndSpellsEveryOtherByteApart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"input", "input"},
      {"d\xc3\xa9j\xc3\xa0", "d\xc3\xa9j\xc3\xa0"},
      {"\xff" "bad", "\\xffbad"},
      {"\\xffbad", "\\\\xffbad"},         // a name that is literally the escape
      {"\xef\xbf\xbd" "bad", "\xef\xbf\xbd" "bad"},  // U+FFFD itself is valid
      {"a\\b", "a\\\\b"},
      {"\xe2\x82", "\\xe2\\x82"},          // a rune cut short
      {"\xc3(", "\\xc3("},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(KernelText(c.bytes), c.text) << c.text;
}

// A message of the nftables subsystem with the given attribute bytes.
std::vector<char> Message(std::uint16_t msg, const std::string& attrs) {
  std::vector<char> buf(NLMSG_ALIGN(NLMSG_HDRLEN + sizeof(nfgenmsg)) + attrs.size());
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(buf.size());
  h.nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | msg);
  std::memcpy(buf.data(), &h, sizeof h);
  nfgenmsg g{};
  g.nfgen_family = 1;
  std::memcpy(buf.data() + NLMSG_HDRLEN, &g, sizeof g);
  std::memcpy(buf.data() + NLMSG_ALIGN(NLMSG_HDRLEN + sizeof(nfgenmsg)), attrs.data(), attrs.size());
  return buf;
}

std::string Attr(std::uint16_t type, const std::string& payload, std::uint16_t claimed_len = 0) {
  nlattr a{};
  a.nla_len = claimed_len != 0 ? claimed_len : static_cast<std::uint16_t>(sizeof(nlattr) + payload.size());
  a.nla_type = type;
  std::string out(reinterpret_cast<const char*>(&a), sizeof a);
  out += payload;
  out.resize(NLA_ALIGN(out.size()), '\0');
  return out;
}

TEST(RecordsTest, MessagesThatDoNotFitTheirLengthsFailTheirListing) {
  struct Case {
    const char* what;
    std::uint16_t msg;
    std::string attrs;
    std::string error;  // empty: decodes
  };
  const std::string table = Attr(NFTA_CHAIN_TABLE, std::string("t\0", 2));
  const Case cases[] = {
      {"a well-formed chain", NFT_MSG_NEWCHAIN, table + Attr(NFTA_CHAIN_NAME, std::string("c\0", 2)), ""},
      {"a policy of two bytes", NFT_MSG_NEWCHAIN, table + Attr(NFTA_CHAIN_POLICY, std::string("\0\1", 2)),
       "malformed chain message: attribute 5 holds 2 bytes, not 4"},
      {"an attribute longer than the message", NFT_MSG_NEWCHAIN, table + Attr(NFTA_CHAIN_NAME, "c", 200),
       "malformed chain message: attribute of 200 bytes"},
      {"a hook nest that claims more than it holds", NFT_MSG_NEWCHAIN,
       table + Attr(NFTA_CHAIN_HOOK, Attr(NFTA_HOOK_HOOKNUM, std::string(4, '\0'), 60)),
       "malformed chain message: attribute of 60 bytes"},
      {"a rule expression list with a torn item", NFT_MSG_NEWRULE,
       Attr(NFTA_RULE_TABLE, std::string("t\0", 2)) + Attr(NFTA_RULE_EXPRESSIONS, std::string("\x20\0\1\0", 4)),
       "malformed rule message"},
      // The kernel here has no flowtables: the decoder meets a message made
      // as the kernel writes one.
      {"a flowtable with its devices", NFT_MSG_NEWFLOWTABLE,
       Attr(NFTA_FLOWTABLE_TABLE, std::string("t\0", 2)) + Attr(NFTA_FLOWTABLE_NAME, std::string("f\xff\0", 3)) +
           Attr(NFTA_FLOWTABLE_HOOK, Attr(NFTA_FLOWTABLE_HOOK_NUM, std::string(4, '\0')) +
                                         Attr(NFTA_FLOWTABLE_HOOK_DEVS, Attr(NFTA_DEVICE_NAME, std::string("lo\0", 3)))),
       ""},
      {"a flowtable whose devices overrun their nest", NFT_MSG_NEWFLOWTABLE,
       Attr(NFTA_FLOWTABLE_TABLE, std::string("t\0", 2)) +
           Attr(NFTA_FLOWTABLE_HOOK, Attr(NFTA_FLOWTABLE_HOOK_DEVS, Attr(NFTA_DEVICE_NAME, "lo", 40))),
       "malformed flowtable message"},
      {"an element key of the wrong nest", NFT_MSG_NEWSETELEM,
       Attr(NFTA_SET_ELEM_LIST_ELEMENTS, Attr(NFTA_LIST_ELEM, Attr(NFTA_SET_ELEM_TIMEOUT, std::string("\0\0\0\1", 4)))),
       "malformed element message: attribute 4 holds 4 bytes, not 8"},
  };
  for (const Case& c : cases) {
    const std::vector<char> m = Message(c.msg, c.attrs);
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(m.data());
    std::vector<Object> out;
    base::Expected<void> decoded;
    switch (c.msg) {
      case NFT_MSG_NEWCHAIN: decoded = DecodeChain(nlh, out); break;
      case NFT_MSG_NEWRULE: decoded = DecodeRule(nlh, out); break;
      case NFT_MSG_NEWFLOWTABLE: decoded = DecodeFlowtable(nlh, out); break;
      default: decoded = DecodeElements(nlh, out); break;
    }
    if (c.error.empty()) {
      EXPECT_TRUE(decoded.has_value()) << c.what << ": " << decoded.error().Text();
      ASSERT_EQ(out.size(), 1u) << c.what;
      if (c.msg == NFT_MSG_NEWFLOWTABLE) {
        EXPECT_EQ(out[0].name, "f\\xff");
        EXPECT_THAT(out[0].spec, HasSubstr(R"("Devices":["lo"])"));
      }
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.what;
      EXPECT_THAT(decoded.error().Text(), HasSubstr(c.error)) << c.what;
      EXPECT_TRUE(out.empty()) << c.what;
    }
  }
}

std::string U32(std::uint16_t type, std::uint32_t v) {
  const std::uint32_t be = htonl(v);
  return Attr(type, std::string(reinterpret_cast<const char*>(&be), sizeof be));
}

std::string Str(std::uint16_t type, const std::string& s) { return Attr(type, s + std::string(1, '\0')); }

// Numbers the kernel gives a set or chain within one transaction are no
// part of the rule: were a kernel to write them back, each load of the
// same rule would hash apart. The names they stand beside are.
TEST(RecordsTest, TheIdsBesideTheNamesARuleUsesDoNotReachTheHash) {
  struct Case {
    std::string set;
    std::uint32_t set_id;
    std::string chain;
    std::uint32_t chain_id;
  };
  const auto hash = [](const Case& c) {
    const std::string lookup = Attr(NFTA_LIST_ELEM, Str(NFTA_EXPR_NAME, "lookup") +
                                                        Attr(NFTA_EXPR_DATA, Str(NFTA_LOOKUP_SET, c.set) +
                                                                                 U32(NFTA_LOOKUP_SREG, 1) +
                                                                                 U32(NFTA_LOOKUP_SET_ID, c.set_id)));
    const std::string verdict = Attr(NFTA_DATA_VERDICT, U32(NFTA_VERDICT_CODE, static_cast<std::uint32_t>(NFT_JUMP)) +
                                                            Str(NFTA_VERDICT_CHAIN, c.chain) +
                                                            U32(NFTA_VERDICT_CHAIN_ID, c.chain_id));
    const std::string immediate =
        Attr(NFTA_LIST_ELEM, Str(NFTA_EXPR_NAME, "immediate") +
                                 Attr(NFTA_EXPR_DATA, U32(NFTA_IMMEDIATE_DREG, 0) + Attr(NFTA_IMMEDIATE_DATA, verdict)));
    const std::vector<char> m = Message(NFT_MSG_NEWRULE, Str(NFTA_RULE_TABLE, "t") + Str(NFTA_RULE_CHAIN, "c") +
                                                             Attr(NFTA_RULE_EXPRESSIONS, lookup + immediate));
    std::vector<Object> out;
    auto decoded = DecodeRule(reinterpret_cast<const nlmsghdr*>(m.data()), out);
    EXPECT_TRUE(decoded.has_value()) << decoded.error().Text();
    auto canonical = Canonicalize(out, true);
    EXPECT_TRUE(canonical.has_value()) << canonical.error().Text();
    return canonical ? canonical->hash : "";
  };
  const std::string first = hash({"s", 1, "d", 1});
  EXPECT_EQ(hash({"s", 7, "d", 9}), first);
  EXPECT_NE(hash({"s2", 1, "d", 1}), first);
  EXPECT_NE(hash({"s", 1, "e", 1}), first);
}

}  // namespace
}  // namespace rarada::sensor::nftwatch

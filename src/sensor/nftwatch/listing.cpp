#include "sensor/nftwatch/listing.h"

#include <linux/netfilter/nf_tables.h>

#include <functional>
#include <string>

#include <fmt/format.h>

#include "sensor/nftwatch/attributes.h"
#include "sensor/nftwatch/netlink.h"
#include "sensor/nftwatch/records.h"

namespace rarada::sensor::nftwatch {
namespace {

using Decoder = std::function<base::Expected<void>(const nlmsghdr*, std::vector<Object>&)>;

const base::Error& ErrTooMany() {
  static const base::Error err = base::Error::New(fmt::format("ruleset exceeds {} objects", kMaxSnapshotObjects));
  return err;
}

// One dump appended to `out`; a retried dump drops what its earlier try
// appended.
base::Expected<void> DumpInto(const base::Context& ctx, const DumpRequest& request, std::vector<Object>& out,
                              const Decoder& decode) {
  const std::size_t start = out.size();
  return Dump(
      ctx, request, [&] { out.resize(start); },
      [&](const nlmsghdr* nlh) -> base::Expected<void> {
        if (auto decoded = decode(nlh, out); !decoded) return decoded;
        if (out.size() > kMaxSnapshotObjects) return base::Fail(ErrTooMany());
        return {};
      });
}

// A dump of every object of the kind, in every family and table.
DumpRequest Every(std::uint16_t msg) { return DumpRequest{.msg = msg, .family = 0, .strings = {}}; }

base::Expected<void> Listed(base::Expected<void> dumped, std::string_view what) {
  if (dumped) return {};
  if (base::Is(dumped.error(), ErrTooMany())) return dumped;
  return base::Fail(base::Errorf("list {}: {}", what, dumped.error()));
}

}  // namespace

base::Expected<std::vector<Object>> ListRuleset(const base::Context& ctx) {
  std::vector<Object> out;
  if (auto listed = Listed(DumpInto(ctx, Every(NFT_MSG_GETTABLE), out, DecodeTable), "tables"); !listed) {
    return base::Fail(listed.error());
  }
  if (auto listed = Listed(DumpInto(ctx, Every(NFT_MSG_GETOBJ), out, DecodeNamedObject), "objects"); !listed) {
    return base::Fail(listed.error());
  }
  std::vector<SetName> sets;
  auto set_decoder = [&](const nlmsghdr* nlh, std::vector<Object>& into) {
    SetName named;
    auto decoded = DecodeSet(nlh, into, named);
    if (decoded) sets.push_back(std::move(named));
    return decoded;
  };
  const std::size_t before_sets = out.size();
  auto sets_dumped = Dump(
      ctx, Every(NFT_MSG_GETSET),
      [&] {
        out.resize(before_sets);
        sets.clear();
      },
      [&](const nlmsghdr* nlh) -> base::Expected<void> {
        if (auto decoded = set_decoder(nlh, out); !decoded) return decoded;
        if (out.size() > kMaxSnapshotObjects) return base::Fail(ErrTooMany());
        return {};
      });
  if (auto listed = Listed(std::move(sets_dumped), "sets"); !listed) return base::Fail(listed.error());
  for (const SetName& set : sets) {
    const DumpRequest request{.msg = NFT_MSG_GETSETELEM,
                              .family = set.family,
                              .strings = {{NFTA_SET_ELEM_LIST_TABLE, set.table}, {NFTA_SET_ELEM_LIST_SET, set.name}}};
    if (auto dumped = DumpInto(ctx, request, out, DecodeElements); !dumped) {
      if (base::Is(dumped.error(), ErrTooMany())) return base::Fail(dumped.error());
      return base::Fail(base::Errorf("list elements for {}/{}/{}: {}", FamilyName(set.family), KernelText(set.table),
                                     KernelText(set.name), dumped.error()));
    }
  }
  if (auto listed = Listed(DumpInto(ctx, Every(NFT_MSG_GETFLOWTABLE), out, DecodeFlowtable), "flowtables"); !listed) {
    return base::Fail(listed.error());
  }
  if (auto listed = Listed(DumpInto(ctx, Every(NFT_MSG_GETCHAIN), out, DecodeChain), "chains"); !listed) {
    return base::Fail(listed.error());
  }
  if (auto listed = Listed(DumpInto(ctx, Every(NFT_MSG_GETRULE), out, DecodeRule), "rules"); !listed) {
    return base::Fail(listed.error());
  }
  return out;
}

}  // namespace rarada::sensor::nftwatch

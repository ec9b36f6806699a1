#include "sensor/nftwatch/listing.h"

#include <linux/netfilter/nf_tables.h>
#include <linux/netlink.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/format.h"
#include "sensor/nftwatch/anonymous.h"
#include "sensor/nftwatch/attributes.h"
#include "sensor/nftwatch/netlink.h"
#include "sensor/nftwatch/records.h"

namespace rarada::sensor::nftwatch {
namespace {

const base::Error& ErrTooMany() {
  static const base::Error err = base::Error::New(fmt::format("ruleset exceeds {} objects", kMaxSnapshotObjects));
  return err;
}

// A dump of every object of the kind, in every family and table.
DumpRequest Every(std::uint16_t msg) { return DumpRequest{.msg = msg, .family = 0, .strings = {}}; }

base::Expected<void> Listed(base::Expected<void> dumped, std::string_view what) {
  if (dumped) return {};
  if (base::Is(dumped.error(), ErrTooMany())) return dumped;
  return base::Fail(base::Errorf("list {}: {}", what, dumped.error()));
}

// One snapshot being listed: the objects so far, and the anonymous sets
// and binding chains held back for the rules that use them.
class Listing {
 public:
  explicit Listing(const base::Context& ctx) : ctx_(ctx) {}

  // One dump decoded into the objects; a retried dump drops what its
  // earlier try appended, and calls `forget` for what it held elsewhere.
  base::Expected<void> Into(const DumpRequest& request,
                            const std::function<base::Expected<void>(const nlmsghdr*)>& decode,
                            const std::function<void()>& forget = {}) {
    const std::size_t start = out_.size();
    return Dump(
        ctx_, request,
        [&] {
          out_.resize(start);
          if (forget) forget();
        },
        [&](const nlmsghdr* nlh) -> base::Expected<void> {
          if (auto decoded = decode(nlh); !decoded) return decoded;
          return Bounded();
        });
  }

  base::Expected<void> Bounded(std::size_t more = 0) const {
    if (out_.size() + anonymous_.Held() + more > kMaxSnapshotObjects) return base::Fail(ErrTooMany());
    return {};
  }

  base::Expected<void> Sets() {
    std::vector<SetName> sets;
    auto dumped = Into(
        Every(NFT_MSG_GETSET),
        [&](const nlmsghdr* nlh) -> base::Expected<void> {
          SetName named;
          auto decoded = DecodeSet(nlh, out_, named);
          if (decoded) sets.push_back(std::move(named));
          return decoded;
        },
        [&] { sets.clear(); });
    if (auto listed = Listed(std::move(dumped), "sets"); !listed) return listed;
    for (const SetName& set : sets) {
      if (auto listed = Elements(set); !listed) {
        if (base::Is(listed.error(), ErrTooMany())) return listed;
        return base::Fail(base::Errorf("list elements for {}/{}/{}: {}", FamilyName(set.family),
                                       KernelText(set.table), KernelText(set.name), listed.error()));
      }
    }
    return {};
  }

  base::Expected<std::vector<Object>> Run() {
    using Decode = std::function<base::Expected<void>(const nlmsghdr*)>;
    struct Step {
      std::uint16_t msg;
      std::string_view what;
      Decode decode;
      std::function<void()> forget;
    };
    const auto steps = [&](std::initializer_list<Step> list) -> base::Expected<void> {
      for (const Step& step : list) {
        if (auto listed = Listed(Into(Every(step.msg), step.decode, step.forget), step.what); !listed) return listed;
      }
      return {};
    };
    // Sets before rules and chains before rules: a rule takes in the
    // anonymous sets and binding chains it names.
    if (auto listed = steps({{NFT_MSG_GETTABLE, "tables", [&](const nlmsghdr* nlh) { return DecodeTable(nlh, out_); }, {}},
                             {NFT_MSG_GETOBJ, "objects",
                              [&](const nlmsghdr* nlh) { return DecodeNamedObject(nlh, out_); }, {}}});
        !listed) {
      return base::Fail(listed.error());
    }
    if (auto listed = Sets(); !listed) return base::Fail(listed.error());
    if (auto listed = steps({{NFT_MSG_GETFLOWTABLE, "flowtables",
                              [&](const nlmsghdr* nlh) { return DecodeFlowtable(nlh, out_); }, {}},
                             {NFT_MSG_GETCHAIN, "chains",
                              [&](const nlmsghdr* nlh) { return DecodeChain(nlh, out_, &anonymous_); },
                              [&] { anonymous_.ForgetChains(); }},
                             {NFT_MSG_GETRULE, "rules",
                              [&](const nlmsghdr* nlh) { return DecodeRule(nlh, out_, &anonymous_); },
                              [&] { anonymous_.ForgetRules(); }}});
        !listed) {
      return base::Fail(listed.error());
    }
    if (auto finished = Listed(anonymous_.Finish(out_), "rules"); !finished) return base::Fail(finished.error());
    return std::move(out_);
  }

 private:
  // The set's elements: objects of their own, or the content of an
  // anonymous set.
  base::Expected<void> Elements(const SetName& set) {
    const DumpRequest request{.msg = NFT_MSG_GETSETELEM,
                              .family = set.family,
                              .strings = {{NFTA_SET_ELEM_LIST_TABLE, set.table}, {NFTA_SET_ELEM_LIST_SET, set.name}}};
    if (!set.anonymous) return Into(request, [&](const nlmsghdr* nlh) { return DecodeElements(nlh, out_); });
    std::vector<std::string> elements;
    auto dumped = Dump(
        ctx_, request, [&] { elements.clear(); },
        [&](const nlmsghdr* nlh) -> base::Expected<void> {
          if (auto decoded = DecodeElementRecords(nlh, elements); !decoded) return decoded;
          return Bounded(elements.size());
        });
    if (!dumped) return dumped;
    return anonymous_.AddSet(set, elements);
  }

  const base::Context& ctx_;
  std::vector<Object> out_;
  AnonymousObjects anonymous_;
};

// The ruleset's generation: the number of commits the kernel has made.
base::Expected<std::uint32_t> Generation(const base::Context& ctx) {
  std::optional<std::uint32_t> generation;
  auto asked = Dump(
      ctx, DumpRequest{.msg = NFT_MSG_GETGEN, .family = 0, .strings = {}, .dump = false},
      [&] { generation.reset(); },
      [&](const nlmsghdr* nlh) -> base::Expected<void> {
        if ((nlh->nlmsg_type & 0xff) != NFT_MSG_NEWGEN) return {};
        const AttributeReader r = AttributeReader::OfMessage(nlh, NFTA_GEN_MAX);
        generation = r.U32(NFTA_GEN_ID);
        return r.Check("generation");
      });
  if (!asked) return base::Fail(asked.error());
  if (!generation) return base::Fail("no ruleset generation in the answer");
  return *generation;
}

// A listing is one dump after another, and a commit between two of them
// would mix two rulesets (a rule naming a set its own commit made, listed
// after the sets of the one before): one that a commit straddled is taken
// again. A ruleset that never stops changing still ends the tries, with
// the last listing, as the commits it made are notified anyway.
constexpr int kListingTries = 8;

}  // namespace

base::Expected<std::vector<Object>> ListRuleset(const base::Context& ctx) {
  for (int attempt = 1;; ++attempt) {
    auto before = Generation(ctx);
    if (!before) return base::Fail(base::Errorf("list generation: {}", before.error()));
    auto listed = Listing(ctx).Run();
    if (!listed || attempt == kListingTries) return listed;
    auto after = Generation(ctx);
    if (!after) return base::Fail(base::Errorf("list generation: {}", after.error()));
    if (*after == *before) return listed;
  }
}

}  // namespace rarada::sensor::nftwatch

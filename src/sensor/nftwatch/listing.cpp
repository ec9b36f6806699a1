#include "sensor/nftwatch/listing.h"

#include <linux/netfilter/nf_tables.h>
#include <linux/netlink.h>

#include <functional>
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

base::Error TooMany(std::size_t bound) {
  return base::Error::WithCauses(fmt::format("ruleset exceeds {} objects", bound), {ErrRulesetTooLarge()});
}

// What stops a listing as it is, unwrapped: the caller tells these apart.
bool Unwrapped(const base::Error& err) { return base::Is(err, ErrRulesetTooLarge()) || base::Is(err, ErrRulesetChanged()); }

base::Expected<void> Listed(base::Expected<void> dumped, std::string_view what) {
  if (dumped || Unwrapped(dumped.error())) return dumped;
  return base::Fail(base::Errorf("list {}: {}", what, dumped.error()));
}

// A dump of every object of the kind, in every family and table.
DumpRequest Every(std::uint16_t msg) { return DumpRequest{.msg = msg, .family = 0, .strings = {}}; }

// The ruleset's generation: the number of commits the kernel has made.
base::Expected<std::uint32_t> Generation(const base::Context& ctx) {
  std::optional<std::uint32_t> generation;
  auto asked = Dump(ctx, DumpRequest{.msg = NFT_MSG_GETGEN, .family = 0, .strings = {}, .dump = false},
                    DumpCommits::kTolerate, [&](const nlmsghdr* nlh) -> base::Expected<void> {
                      if ((nlh->nlmsg_type & 0xff) != NFT_MSG_NEWGEN) return {};
                      const AttributeReader r = AttributeReader::OfMessage(nlh, NFTA_GEN_MAX);
                      generation = r.U32(NFTA_GEN_ID);
                      return r.Check("generation");
                    });
  if (!asked) return base::Fail(base::Errorf("list generation: {}", asked.error()));
  if (!generation) return base::Fail("list generation: no ruleset generation in the answer");
  return *generation;
}

// One snapshot being listed. The objects of each dump message go to the
// sink before the next message is read; the anonymous sets and binding
// chains wait for the rules that use them.
class Listing {
 public:
  Listing(const base::Context& ctx, ObjectSink& sink, const ListingOptions& options)
      : ctx_(ctx), sink_(sink), options_(options) {}

  base::Expected<void> Run() {
    if (!options_.tolerate_commits) {
      auto generation = Generation(ctx_);
      if (!generation) return base::Fail(generation.error());
      generation_ = *generation;
    }
    // Sets before rules and chains before rules: a rule takes in the
    // anonymous sets and binding chains it names.
    if (auto listed = Step(NFT_MSG_GETTABLE, "tables", [&](const nlmsghdr* nlh) { return DecodeTable(nlh, batch_); });
        !listed) {
      return listed;
    }
    if (auto listed =
            Step(NFT_MSG_GETOBJ, "objects", [&](const nlmsghdr* nlh) { return DecodeNamedObject(nlh, batch_); });
        !listed) {
      return listed;
    }
    if (auto listed = Sets(); !listed) return listed;
    if (auto listed = Step(NFT_MSG_GETFLOWTABLE, "flowtables",
                           [&](const nlmsghdr* nlh) { return DecodeFlowtable(nlh, batch_); });
        !listed) {
      return listed;
    }
    if (auto listed = Step(NFT_MSG_GETCHAIN, "chains",
                           [&](const nlmsghdr* nlh) { return DecodeChain(nlh, batch_, &anonymous_); });
        !listed) {
      return listed;
    }
    RulePlaces places;
    if (auto listed = Step(NFT_MSG_GETRULE, "rules",
                           [&](const nlmsghdr* nlh) { return DecodeRule(nlh, batch_, &anonymous_, &places); });
        !listed) {
      return listed;
    }
    if (auto finished = Listed(anonymous_.Finish(batch_), "rules"); !finished) return finished;
    return Flush();
  }

 private:
  base::Expected<void> Bounded(std::size_t more = 0) const {
    if (sink_.Added() + batch_.size() + anonymous_.Held() + more > options_.max_objects) {
      return base::Fail(TooMany(options_.max_objects));
    }
    return {};
  }

  base::Expected<void> Flush() {
    for (Object& o : batch_) {
      if (auto added = sink_.Add(std::move(o)); !added) return added;
    }
    batch_.clear();
    return Bounded();
  }

  // One dump, each message's objects handed on as it is decoded.
  base::Expected<void> Dumped(const DumpRequest& request,
                              const std::function<base::Expected<void>(const nlmsghdr*)>& decode) {
    return Dump(ctx_, request, Commits(), [&](const nlmsghdr* nlh) -> base::Expected<void> {
      if (auto decoded = decode(nlh); !decoded) return decoded;
      return Flush();
    });
  }

  // A dump and, unless commits are tolerated, the check that none was
  // made since the listing began.
  base::Expected<void> Step(std::uint16_t msg, std::string_view what,
                            const std::function<base::Expected<void>(const nlmsghdr*)>& decode) {
    if (auto listed = Listed(Dumped(Every(msg), decode), what); !listed) return listed;
    return Unchanged();
  }

  base::Expected<void> Unchanged() const {
    if (options_.tolerate_commits) return {};
    auto now = Generation(ctx_);
    if (!now) return base::Fail(now.error());
    if (*now != generation_) return base::Fail(ErrRulesetChanged());
    return {};
  }

  DumpCommits Commits() const { return options_.tolerate_commits ? DumpCommits::kTolerate : DumpCommits::kSpoil; }

  base::Expected<void> Sets() {
    std::vector<SetName> sets;
    auto dumped = Dumped(Every(NFT_MSG_GETSET), [&](const nlmsghdr* nlh) -> base::Expected<void> {
      SetName named;
      auto decoded = DecodeSet(nlh, batch_, named);
      if (decoded) sets.push_back(std::move(named));
      return decoded;
    });
    if (auto listed = Listed(std::move(dumped), "sets"); !listed) return listed;
    for (const SetName& set : sets) {
      if (auto listed = Elements(set); !listed) {
        if (Unwrapped(listed.error())) return listed;
        return base::Fail(base::Errorf("list elements for {}/{}/{}: {}", FamilyName(set.family),
                                       KernelText(set.table), KernelText(set.name), listed.error()));
      }
    }
    return Unchanged();
  }

  // The set's elements: objects of their own, or the content of an
  // anonymous set, digested as they come.
  base::Expected<void> Elements(const SetName& set) {
    const DumpRequest request{.msg = NFT_MSG_GETSETELEM,
                              .family = set.family,
                              .strings = {{NFTA_SET_ELEM_LIST_TABLE, set.table}, {NFTA_SET_ELEM_LIST_SET, set.name}}};
    if (!set.anonymous) return Dumped(request, [&](const nlmsghdr* nlh) { return DecodeElements(nlh, batch_); });
    std::vector<Digest> digests;
    std::vector<std::string> records;
    auto dumped = Dump(ctx_, request, Commits(), [&](const nlmsghdr* nlh) -> base::Expected<void> {
      records.clear();
      if (auto decoded = DecodeElementRecords(nlh, records); !decoded) return decoded;
      for (std::string& record : records) {
        // Neither the kernel's name of the set nor its place: the content.
        auto digest = sink_.DigestOf(Object{.family = FamilyName(set.family),
                                            .table = KernelText(set.table),
                                            .kind = "element",
                                            .name = "",
                                            .parent = "",
                                            .spec = std::move(record)});
        if (!digest) return base::Fail(digest.error());
        digests.push_back(*digest);
      }
      return Bounded(digests.size());
    });
    if (!dumped) return dumped;
    anonymous_.AddSet(set, std::move(digests));
    return {};
  }

  const base::Context& ctx_;
  ObjectSink& sink_;
  const ListingOptions& options_;
  std::uint32_t generation_ = 0;
  std::vector<Object> batch_;  // the objects of the message being read
  AnonymousObjects anonymous_;
};

// Keeps the objects as they come.
class ObjectList final : public ObjectSink {
 public:
  base::Expected<void> Add(Object object) override {
    objects_.push_back(std::move(object));
    return {};
  }
  base::Expected<Digest> DigestOf(const Object& object) const override { return digests_.DigestOf(object); }
  std::size_t Added() const override { return objects_.size(); }
  std::vector<Object> Take() { return std::move(objects_); }

 private:
  std::vector<Object> objects_;
  CanonicalBuilder digests_{false};
};

}  // namespace

const base::Error& ErrRulesetTooLarge() {
  static const base::Error err = base::Error::New("ruleset beyond the sensor's bound");
  return err;
}

base::Expected<void> ListRuleset(const base::Context& ctx, ObjectSink& sink, const ListingOptions& options) {
  return Listing(ctx, sink, options).Run();
}

base::Expected<std::vector<Object>> ListRuleset(const base::Context& ctx, const ListingOptions& options) {
  ObjectList list;
  if (auto listed = ListRuleset(ctx, list, options); !listed) return base::Fail(listed.error());
  return list.Take();
}

}  // namespace rarada::sensor::nftwatch

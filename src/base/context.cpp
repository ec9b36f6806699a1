#include "base/context.h"
#include "base/without_cancel.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <map>
#include <vector>

#include "base/call_gate.h"
#include "base/clock.h"
#include "base/fd.h"
#include "base/futex.h"
#include "base/intrusive_list.h"

namespace rarada::base {

const Error& ErrCanceled() {
  static const Error err = Error::New("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err = Error::New("context deadline exceeded");
  return err;
}

namespace detail {

struct ValueNode {
  std::shared_ptr<const ValueNode> parent;
  const std::type_info* type;
  std::shared_ptr<void> value;
};

struct AfterFuncEntry {
  CallGate gate;
  std::function<void()> fn;
  std::weak_ptr<ContextNode> node;
  uint64_t id = 0;

  void Run() {
    if (!gate.BeginRun()) return;
    fn();
    fn = nullptr;
    gate.EndRun();
  }
};

// The cancellation state shared by a context and every copy of it (and by
// the value contexts made over it). Its mutex is the Select source mutex.
class ContextNode final : public SelectSource, public std::enable_shared_from_this<ContextNode> {
 public:
  // `own_deadline`: `deadline` is this node's own, to end it on `clock`; the
  // timer for it is armed only once something waits for the end.
  ContextNode(std::shared_ptr<ContextNode> parent, Clock* clock, std::optional<MonoTime> deadline, bool can_end,
              bool own_deadline = false)
      : parent_(std::move(parent)),
        clock_(clock),
        deadline_(deadline),
        can_end_(can_end),
        own_deadline_(own_deadline && deadline.has_value()),
        deadline_in_chain_(own_deadline_ || (parent_ && parent_->deadline_in_chain_)),
        polls_deadlines_(deadline_in_chain_ && clock_->MonoIsSteady() &&
                         (!parent_ || !parent_->deadline_in_chain_ ||
                          (parent_->polls_deadlines_ && parent_->clock_ == clock_))) {}

  ~ContextNode() {
    // Dropped without being cancelled: leave the parent's list all the same.
    if (registered_ && parent_) parent_->RemoveChild(*this);
  }

  bool can_end() const { return can_end_; }
  Clock* clock() const { return clock_; }
  std::optional<MonoTime> deadline() const { return deadline_; }

  // A deadline that passed with no one waiting has armed no timer and ended
  // nothing; it is seen here instead, as soon as anyone looks.
  bool Done() const { return done_.load(std::memory_order_acquire) != 0 || DeadlinePassed(); }

  Error Err() {
    if (done_.load(std::memory_order_acquire) == 0) return DeadlinePassed() ? ErrDeadlineExceeded() : Error();
    std::lock_guard lock(mu);
    return err_;
  }

  // Something is about to wait for the end (a select, a wait, an
  // after-function, the descriptor): every deadline on the chain must now
  // end its node on time. Call it with no context lock held.
  void Observe() {
    if (!deadline_in_chain_) return;
    for (ContextNode* n = this; n != nullptr; n = n->parent_.get()) {
      if (n->own_deadline_) n->ArmDeadline();
    }
  }

  bool Wait(std::optional<Duration> timeout) {
    Observe();
    std::optional<MonoTime> until;
    if (timeout) until = AddSaturating(SteadyNow(), *timeout);
    // Counted before the word is looked at, both in one total order with
    // the end's store and its look at the count: an end that sees no
    // sleeper leaves the kernel alone, and a sleeper it missed sees the end.
    futex_sleepers_.fetch_add(1, std::memory_order_seq_cst);
    struct Leave {
      std::atomic<std::uint32_t>& count;
      ~Leave() { count.fetch_sub(1, std::memory_order_relaxed); }
    } leave{futex_sleepers_};
    for (;;) {
      if (done_.load(std::memory_order_seq_cst) != 0) return true;
      if (!FutexWait(done_, 0, until)) return done_.load(std::memory_order_acquire) != 0;
    }
  }

  // Hooks this node under its parent so that the parent's end reaches it.
  void AttachToParent() {
    if (!parent_ || !parent_->can_end()) return;
    Error parent_err;
    {
      std::lock_guard lock(parent_->mu);
      if (parent_->err_) {
        parent_err = parent_->err_;
      } else {
        parent_->LinkChildLocked(*this);
        registered_ = true;
      }
    }
    if (parent_err) Cancel(parent_err);
  }

  void ArmDeadline() {
    {
      std::lock_guard lock(mu);
      if (armed_ || err_) return;
      armed_ = true;
    }
    if (*deadline_ <= clock_->MonoNow()) {
      // Passed unobserved: no after-function, waiter or descriptor is there
      // yet (each would have armed the timer), so ending it here runs nothing.
      Cancel(ErrDeadlineExceeded());
      return;
    }
    std::weak_ptr<ContextNode> weak = weak_from_this();
    SetDeadlineCall(clock_->ScheduleAt(*deadline_, [weak] {
      if (auto n = weak.lock()) n->Cancel(ErrDeadlineExceeded());
    }));
    // The clock may have passed the deadline between the look above and the
    // call's scheduling; a clock that runs due calls only as it moves (a
    // test's) would then hold the call until it moves again, and the waiter
    // would wait past its deadline. Looking once more closes that gap.
    if (*deadline_ <= clock_->MonoNow()) Cancel(ErrDeadlineExceeded());
  }

  void SetDeadlineCall(ScheduledCall call) {
    ScheduledCall drop;
    std::lock_guard lock(mu);
    if (err_) {
      drop = std::move(call);  // ended meanwhile: the call is stopped below
    } else {
      deadline_call_ = std::move(call);
    }
  }

  void Cancel(const Error& err) {
    std::vector<std::shared_ptr<ContextNode>> children;
    std::map<uint64_t, std::shared_ptr<AfterFuncEntry>> after_funcs;
    ScheduledCall deadline_call;
    {
      std::lock_guard lock(mu);
      if (err_) return;
      // A deadline that passed unobserved came first, whatever ends it now.
      err_ = DeadlinePassed() ? ErrDeadlineExceeded() : err;
      done_.store(1, std::memory_order_seq_cst);
      for (auto& [waiter, index] : waiters_) {
        if (waiter->Claim(index)) waiter->Wake();
      }
      waiters_.clear();
      // Most contexts end with no one asleep on the word (every check's
      // run ends one): the system call is made only for a sleeper.
      if (futex_sleepers_.load(std::memory_order_seq_cst) != 0) FutexWakeAll(done_);
      if (event_fd_) (void)SignalEventFd(event_fd_.get());
      for (Waker* w : wakers_) w->Signal();
      wakers_.clear();
      children = TakeChildrenLocked();
      after_funcs = std::move(after_funcs_);
      deadline_call = std::move(deadline_call_);
    }
    // Stopped outside the lock: a deadline call running right now on the
    // timer thread takes the lock too (and then finds the context ended).
    deadline_call.Stop();
    for (auto& child : children) child->CancelFromParent(err);
    children.clear();
    for (auto& [id, entry] : after_funcs) entry->Run();
    if (parent_) {
      bool registered;
      {
        std::lock_guard lock(mu);
        registered = std::exchange(registered_, false);
      }
      if (registered) parent_->RemoveChild(*this);
    }
  }

  std::shared_ptr<AfterFuncEntry> AddAfterFunc(std::function<void()> fn) {
    auto entry = std::make_shared<AfterFuncEntry>();
    entry->fn = std::move(fn);
    entry->node = weak_from_this();
    if (!can_end_) return entry;  // never runs; Stop reports it stopped
    Observe();
    bool run_now = false;
    {
      std::lock_guard lock(mu);
      if (err_) {
        run_now = true;
      } else {
        entry->id = next_id_++;
        after_funcs_.emplace(entry->id, entry);
      }
    }
    if (run_now) entry->Run();
    return entry;
  }

  void RemoveAfterFunc(uint64_t id) {
    std::lock_guard lock(mu);
    after_funcs_.erase(id);
  }

  Expected<int> Fd() {
    Observe();
    std::lock_guard lock(mu);
    if (!event_fd_) {
      Expected<UniqueFd> fd = NewEventFd();
      if (!fd) return Fail(fd.error());
      event_fd_ = std::move(*fd);
      if (err_) {
        if (Expected<void> ok = SignalEventFd(event_fd_.get()); !ok) return Fail(ok.error());
      }
    }
    return event_fd_.get();
  }

  // The waker is signalled by the end; at once when the context has ended
  // already (a deadline that passed unobserved ends it in Observe, or is
  // seen here). Deadlines that the waiter's poll can end at arm nothing:
  // the time is given back instead.
  std::optional<MonoTime> AddWaker(Waker& waker) {
    if (!polls_deadlines_) Observe();
    std::lock_guard lock(mu);
    if (err_ || (polls_deadlines_ && DeadlinePassed())) {
      waker.Signal();
    } else {
      wakers_.push_back(&waker);
    }
    return polls_deadlines_ ? deadline_ : std::nullopt;
  }

  // Under the lock that Cancel signals under: once it returns, no end is
  // writing to the waker.
  void RemoveWaker(Waker& waker) {
    std::lock_guard lock(mu);
    // The latest registration first: nested waits leave in reverse order.
    for (auto it = wakers_.rbegin(); it != wakers_.rend(); ++it) {
      if (*it == &waker) {
        wakers_.erase(std::next(it).base());
        return;
      }
    }
  }

  size_t ChildCount() {
    std::lock_guard lock(mu);
    return children_.size();
  }

  // With mu held (Select cases).
  bool EndedLocked() const { return bool(err_) || DeadlinePassed(); }
  void ParkLocked(Waiter* waiter, size_t index) { waiters_.emplace_back(waiter, index); }
  void UnparkLocked(Waiter* waiter) {
    std::erase_if(waiters_, [waiter](const auto& w) { return w.first == waiter; });
  }

 private:
  // Reads only what never changes, so any thread may ask, with or without
  // a context lock.
  bool DeadlinePassed() const {
    if (!deadline_in_chain_) return false;
    for (const ContextNode* n = this; n != nullptr && n->deadline_in_chain_; n = n->parent_.get()) {
      if (n->own_deadline_ && n->clock_->MonoNow() >= *n->deadline_) return true;
    }
    return false;
  }

  void CancelFromParent(const Error& err) {
    // The parent already dropped its list of children: nothing to remove.
    {
      std::lock_guard lock(mu);
      registered_ = false;
    }
    Cancel(err);
  }

  // The children are linked through themselves, guarded by the parent's
  // mutex, so a context made per check run costs its parent no allocation.
  // A child leaves the list before its memory goes (its destructor or its
  // own end takes it out under that mutex), so the list never holds a
  // dangling one.
  // Kept in the order they were made, the order their parent's end reaches them.
  void LinkChildLocked(ContextNode& child) {
    children_.PushBack(child);
    child.linked_ = true;
  }

  void RemoveChild(ContextNode& child) {
    std::lock_guard lock(mu);
    if (!child.linked_) return;  // the parent's end took the list already
    children_.Remove(child);
    child.linked_ = false;
  }

  // With mu held: empties the list, giving a hold on each child still alive
  // (one already on its way out only waits to take itself off the list).
  std::vector<std::shared_ptr<ContextNode>> TakeChildrenLocked() {
    std::vector<std::shared_ptr<ContextNode>> held;
    children_.Clear([&held](ContextNode& c) {
      if (auto strong = c.weak_from_this().lock()) held.push_back(std::move(strong));
      c.linked_ = false;
    });
    return held;
  }

  const std::shared_ptr<ContextNode> parent_;
  Clock* const clock_;
  const std::optional<MonoTime> deadline_;
  const bool can_end_;
  const bool own_deadline_;
  const bool deadline_in_chain_;  // this node or an ancestor has a deadline of its own
  // Every deadline on the chain is on this node's clock, whose time is the
  // steady one; `deadline_` is then their earliest (WithDeadline keeps a
  // parent's sooner one on the same clock), which a wait's poll ends at.
  const bool polls_deadlines_;

  // 1 once ended; Wait sleeps on it as a futex word, which costs a context
  // nothing where a condition variable took 48 bytes of every one.
  std::atomic<std::uint32_t> done_{0};
  // The threads in Wait, which alone sleep on done_.
  std::atomic<std::uint32_t> futex_sleepers_{0};
  // Guarded by mu:
  Error err_;
  std::vector<std::pair<Waiter*, size_t>> waiters_;
  std::map<uint64_t, std::shared_ptr<AfterFuncEntry>> after_funcs_;
  uint64_t next_id_ = 1;  // 0: an after-function that was never listed
  UniqueFd event_fd_;
  std::vector<Waker*> wakers_;  // the waits' wakers registered now
  ScheduledCall deadline_call_;
  bool armed_ = false;  // the deadline's timer is (or was) scheduled
  bool registered_ = false;
  // Guarded by the parent's mu: this node's place in its list of children.
  bool linked_ = false;
  ListLink<ContextNode> sibling_link_;
  // Guarded by mu; declared after the link it is threaded through.
  IntrusiveList<ContextNode, &ContextNode::sibling_link_> children_;
};

struct ContextAccess {
  static const std::shared_ptr<ContextNode>& Node(const Context& ctx) { return ctx.node_; }
  static const std::shared_ptr<const ValueNode>& Values(const Context& ctx) { return ctx.values_; }
  static Context Make(std::shared_ptr<ContextNode> node, std::shared_ptr<const ValueNode> values) {
    return Context(std::move(node), std::move(values));
  }
  static CancelFunc Canceller(std::shared_ptr<ContextNode> node) { return CancelFunc(std::move(node)); }
};

namespace {

std::shared_ptr<ContextNode> BackgroundNode() {
  static const std::shared_ptr<ContextNode> node =
      std::make_shared<ContextNode>(nullptr, &SystemClock(), std::nullopt, false);
  return node;
}

}  // namespace

ContextDoneCase::ContextDoneCase(const Context& ctx) {
  const auto& node = ContextAccess::Node(ctx);
  if (node->can_end()) {
    node->Observe();
    node_ = node;
  }
}

ContextDoneCase::~ContextDoneCase() = default;

SelectSource* ContextDoneCase::Source() { return node_.get(); }
bool ContextDoneCase::TryLocked() { return node_->EndedLocked(); }
void ContextDoneCase::ParkLocked(Waiter* waiter, size_t index) { node_->ParkLocked(waiter, index); }
void ContextDoneCase::UnparkLocked(Waiter* waiter) { node_->UnparkLocked(waiter); }

size_t ContextChildCount(const Context& ctx) { return ContextAccess::Node(ctx)->ChildCount(); }

}  // namespace detail

using detail::ContextAccess;
using detail::ContextNode;

AfterFuncHandle& AfterFuncHandle::operator=(AfterFuncHandle&& other) noexcept {
  if (this != &other) {
    Stop();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

bool AfterFuncHandle::Stop() {
  if (!entry_) return false;
  std::shared_ptr<detail::AfterFuncEntry> entry = std::move(entry_);
  bool stopped = entry->gate.Stop();
  if (stopped) {
    if (auto node = entry->node.lock(); node && entry->id != 0) node->RemoveAfterFunc(entry->id);
  }
  return stopped;
}

void CancelFunc::operator()() const {
  if (node_) node_->Cancel(ErrCanceled());
}

Context::Context() : node_(detail::BackgroundNode()) {}

Context Background() { return Context(); }

Context WithoutCancel(const Context& parent) {
  return ContextAccess::Make(detail::BackgroundNode(), ContextAccess::Values(parent));
}

bool Context::Done() const { return node_->Done(); }

bool Context::Wait(std::optional<Duration> timeout) const { return node_->Wait(timeout); }

Error Context::Err() const { return node_->Err(); }

std::optional<MonoTime> Context::Deadline() const { return node_->deadline(); }

Clock& Context::GetClock() const { return *node_->clock(); }

AfterFuncHandle Context::AfterFunc(std::function<void()> fn) const {
  return AfterFuncHandle(node_->AddAfterFunc(std::move(fn)));
}

Expected<int> Context::Fd() const { return node_->Fd(); }

ContextWake::ContextWake(const Context& ctx, Waker& waker) : waker_(waker) {
  const auto& node = ContextAccess::Node(ctx);
  if (!node->can_end()) return;
  until_ = node->AddWaker(waker);
  node_ = node;
}

ContextWake::~ContextWake() {
  if (node_) node_->RemoveWaker(waker_);
}

Expected<Waker*> ContextWait::Get() {
  Expected<Waker*> waker = lease_.Get();
  if (!waker) return Fail(waker.error());
  if (!wake_) wake_.emplace(ctx_, **waker);
  return *waker;
}

Expected<int> ContextWait::Fd() {
  Expected<Waker*> waker = Get();
  if (!waker) return Fail(waker.error());
  return (*waker)->fd();
}

int PollTimeoutMs(std::optional<MonoTime> until, int timeout_ms) {
  if (!until) return timeout_ms;
  const auto left = *until - std::chrono::steady_clock::now();
  if (left <= Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  const int bounded = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  return timeout_ms < 0 ? bounded : std::min(bounded, timeout_ms);
}

std::shared_ptr<void> Context::FindValue(const std::type_info& type) const {
  for (const detail::ValueNode* v = values_.get(); v != nullptr; v = v->parent.get()) {
    if (*v->type == type) return v->value;
  }
  return nullptr;
}

Context Context::AddValue(const std::type_info& type, std::shared_ptr<void> value) const {
  auto values = std::make_shared<const detail::ValueNode>(detail::ValueNode{values_, &type, std::move(value)});
  return Context(node_, std::move(values));
}

namespace {

std::pair<Context, CancelFunc> NewChild(const Context& parent, Clock* clock, std::optional<MonoTime> deadline,
                                        bool own_deadline = false) {
  auto node = std::make_shared<ContextNode>(ContextAccess::Node(parent), clock, deadline, true, own_deadline);
  node->AttachToParent();
  Context ctx = ContextAccess::Make(node, ContextAccess::Values(parent));
  return {std::move(ctx), ContextAccess::Canceller(std::move(node))};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return NewChild(parent, &parent.GetClock(), parent.Deadline());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline) {
  return WithDeadline(parent, deadline, parent.GetClock());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, MonoTime deadline, Clock& clock) {
  // An earlier deadline of the parent on the same clock ends the child first
  // anyway: no timer of its own is needed.
  std::optional<MonoTime> parent_deadline = parent.Deadline();
  if (parent_deadline && &parent.GetClock() == &clock && *parent_deadline <= deadline) {
    return WithCancel(parent);
  }
  // Its timer waits until something waits for the end: a run that never
  // blocks (a loopback connect) then costs the clock nothing.
  auto [ctx, cancel] = NewChild(parent, &clock, deadline, true);
  if (deadline <= clock.MonoNow()) ContextAccess::Node(ctx)->Cancel(ErrDeadlineExceeded());
  return {std::move(ctx), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithTimeout(parent, timeout, parent.GetClock());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, Clock& clock) {
  return WithDeadline(parent, AddSaturating(clock.MonoNow(), timeout), clock);
}

SelectCase DoneCase(const Context& ctx) {
  return SelectCase(std::make_unique<detail::ContextDoneCase>(ctx));
}

}  // namespace rarada::base

// Chan<T>: a Go-style channel between threads. Capacity 0 is a rendezvous:
// a send completes only when a receiver takes the value. A Chan is a handle:
// copies share one channel. Receives drain what was buffered before Close
// and then report the channel closed.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/select.h"

namespace rarada::base {

// "channel closed": a receive on a closed, drained channel or a send on a
// closed channel.
const Error& ErrChanClosed();

template <class T>
class Chan;

namespace detail {

template <class T>
class ChanCore final : public SelectSource {
 public:
  struct RecvSlot {
    Waiter* waiter;
    size_t index;
    std::optional<T>* out;
  };
  struct SendSlot {
    Waiter* waiter;
    size_t index;
    T* value;
    bool* delivered;
  };

  explicit ChanCore(size_t capacity) : capacity_(capacity) {}

  size_t capacity() const { return capacity_; }

  // With mu held. True when the receive is complete: `out` holds the value,
  // or nullopt when the channel is closed and drained.
  bool TryRecvLocked(std::optional<T>& out) {
    if (buffer_ && !buffer_->empty()) {
      out.emplace(std::move(buffer_->front()));
      buffer_->pop_front();
      // The room just made goes to the longest-waiting sender, keeping order.
      while (!senders_.empty()) {
        SendSlot s = senders_.front();
        senders_.erase(senders_.begin());
        if (!s.waiter->Claim(s.index)) continue;
        buffer_->push_back(std::move(*s.value));
        *s.delivered = true;
        s.waiter->Wake();
        break;
      }
      return true;
    }
    while (!senders_.empty()) {
      SendSlot s = senders_.front();
      senders_.erase(senders_.begin());
      if (!s.waiter->Claim(s.index)) continue;  // that sender chose another case
      out.emplace(std::move(*s.value));
      *s.delivered = true;
      s.waiter->Wake();
      return true;
    }
    if (closed_) {
      out.reset();
      return true;
    }
    return false;
  }

  // With mu held. True when the send is complete; `delivered` says whether
  // the value went in (false: the channel is closed).
  bool TrySendLocked(T& value, bool& delivered) {
    if (closed_) {
      delivered = false;
      return true;
    }
    while (!receivers_.empty()) {
      RecvSlot r = receivers_.front();
      receivers_.erase(receivers_.begin());
      if (!r.waiter->Claim(r.index)) continue;  // that receiver chose another case
      r.out->emplace(std::move(value));
      delivered = true;
      r.waiter->Wake();
      return true;
    }
    if (LenLocked() < capacity_) {
      if (!buffer_) buffer_.emplace();
      buffer_->push_back(std::move(value));
      delivered = true;
      return true;
    }
    return false;
  }

  void ParkRecvLocked(Waiter* w, size_t index, std::optional<T>* out) {
    receivers_.push_back({w, index, out});
  }
  void ParkSendLocked(Waiter* w, size_t index, T* value, bool* delivered) {
    senders_.push_back({w, index, value, delivered});
  }
  void UnparkLocked(Waiter* w) {
    std::erase_if(receivers_, [w](const RecvSlot& s) { return s.waiter == w; });
    std::erase_if(senders_, [w](const SendSlot& s) { return s.waiter == w; });
  }

  void Close() {
    std::lock_guard lock(mu);
    if (closed_) return;
    closed_ = true;
    for (RecvSlot& r : receivers_) {
      if (!r.waiter->Claim(r.index)) continue;
      r.out->reset();
      r.waiter->Wake();
    }
    for (SendSlot& s : senders_) {
      if (!s.waiter->Claim(s.index)) continue;
      *s.delivered = false;
      s.waiter->Wake();
    }
    receivers_.clear();
    senders_.clear();
  }

  size_t LenLocked() const { return buffer_ ? buffer_->size() : 0; }
  bool ClosedLocked() const { return closed_; }

 private:
  const size_t capacity_;
  // A deque takes over half a kilobyte for its first block as it is made:
  // the buffer is made by the first value buffered, as many channels only
  // ever hand values straight over or are never used at all (a stop
  // signal). The waiters, a few blocked threads at most and mostly none,
  // are kept in vectors, which take nothing while empty.
  std::optional<std::deque<T>> buffer_;
  std::vector<RecvSlot> receivers_;
  std::vector<SendSlot> senders_;
  bool closed_ = false;
};

template <class T>
class RecvCaseImpl final : public CaseImpl {
 public:
  RecvCaseImpl(std::shared_ptr<ChanCore<T>> core, std::optional<T>* out)
      : core_(std::move(core)), out_(out ? out : &sink_) {}
  SelectSource* Source() override { return core_.get(); }
  bool TryLocked() override { return core_->TryRecvLocked(*out_); }
  void ParkLocked(Waiter* w, size_t index) override { core_->ParkRecvLocked(w, index, out_); }
  void UnparkLocked(Waiter* w) override { core_->UnparkLocked(w); }

 private:
  std::shared_ptr<ChanCore<T>> core_;
  std::optional<T>* out_;
  std::optional<T> sink_;
};

template <class T>
class SendCaseImpl final : public CaseImpl {
 public:
  SendCaseImpl(std::shared_ptr<ChanCore<T>> core, T value, bool* delivered)
      : core_(std::move(core)), value_(std::move(value)), delivered_(delivered ? delivered : &sink_) {
    *delivered_ = false;
  }
  SelectSource* Source() override { return core_.get(); }
  bool TryLocked() override { return core_->TrySendLocked(value_, *delivered_); }
  void ParkLocked(Waiter* w, size_t index) override { core_->ParkSendLocked(w, index, &value_, delivered_); }
  void UnparkLocked(Waiter* w) override { core_->UnparkLocked(w); }

 private:
  std::shared_ptr<ChanCore<T>> core_;
  T value_;
  bool* delivered_;
  bool sink_ = false;
};

struct ChanAccess {
  template <class T>
  static const auto& Core(const Chan<T>& ch) {
    return ch.core_;
  }
};

}  // namespace detail

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : core_(std::make_shared<detail::ChanCore<T>>(capacity)) {}

  // Waits until the value is taken (capacity 0) or buffered. Fails with the
  // context's error when it ends first (the value is then not delivered),
  // or with ErrChanClosed().
  Expected<void> Send(const Context& ctx, T value) const {
    if (Error err = ctx.Err()) return Fail(err);
    bool delivered = false;
    detail::SendCaseImpl<T> send(core_, std::move(value), &delivered);
    detail::ContextDoneCase done(ctx);
    detail::CaseImpl* const cases[] = {&send, &done};
    if (detail::RunSelect(cases, true) == 1) return Fail(ctx.Err());
    if (!delivered) return Fail(ErrChanClosed());
    return {};
  }

  // Waits for a value. Fails with the context's error when it ends first, or
  // with ErrChanClosed() once the channel is closed and drained.
  Expected<T> Recv(const Context& ctx) const {
    if (Error err = ctx.Err()) return Fail(err);
    std::optional<T> out;
    detail::RecvCaseImpl<T> recv(core_, &out);
    detail::ContextDoneCase done(ctx);
    detail::CaseImpl* const cases[] = {&recv, &done};
    if (detail::RunSelect(cases, true) == 1) return Fail(ctx.Err());
    if (!out) return Fail(ErrChanClosed());
    return std::move(*out);
  }

  // Sends only when that completes at once (a waiting receiver or room in
  // the buffer); false otherwise, and on a closed channel.
  bool TrySend(T value) const {
    std::lock_guard lock(core_->mu);
    bool delivered = false;
    return core_->TrySendLocked(value, delivered) && delivered;
  }

  // A value available now (buffered, or offered by a waiting sender), else
  // nullopt (also when closed and drained).
  std::optional<T> TryRecv() const {
    std::lock_guard lock(core_->mu);
    std::optional<T> out;
    core_->TryRecvLocked(out);
    return out;
  }

  // Wakes every waiting receiver and sender; later sends fail. Idempotent.
  void Close() const { core_->Close(); }

  bool Closed() const {
    std::lock_guard lock(core_->mu);
    return core_->ClosedLocked();
  }
  size_t Len() const {
    std::lock_guard lock(core_->mu);
    return core_->LenLocked();
  }
  size_t Cap() const { return core_->capacity(); }

  bool operator==(const Chan& other) const { return core_ == other.core_; }

 private:
  friend struct detail::ChanAccess;

  std::shared_ptr<detail::ChanCore<T>> core_;
};

// Receives into `out`: the value, or nullopt when the channel was closed.
template <class T>
SelectCase RecvCase(const Chan<T>& ch, std::optional<T>& out) {
  return SelectCase(std::make_unique<detail::RecvCaseImpl<T>>(detail::ChanAccess::Core(ch), &out));
}

// Receives and drops the value (a timer's or a kick channel's beat).
template <class T>
SelectCase RecvCase(const Chan<T>& ch) {
  return SelectCase(std::make_unique<detail::RecvCaseImpl<T>>(detail::ChanAccess::Core(ch), nullptr));
}

// Offers `value`. When the case fires, `*delivered` (if given) tells whether
// the value went in (false: the channel is closed); when another case fires,
// the value was not delivered.
template <class T, class V>
SelectCase SendCase(const Chan<T>& ch, V&& value, bool* delivered = nullptr) {
  return SelectCase(std::make_unique<detail::SendCaseImpl<T>>(detail::ChanAccess::Core(ch), T(std::forward<V>(value)), delivered));
}

}  // namespace rarada::base

#include "exec/output_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace rarada::exec {
namespace {

const base::Error& ErrWaitDelay() {
  static const base::Error err = base::Error::New("exec: WaitDelay expired before I/O complete");
  return err;
}

}  // namespace

base::Expected<std::unique_ptr<OutputReader>> OutputReader::Start(base::UniqueFd out, base::UniqueFd err) {
  base::Expected<base::UniqueFd> stop = base::NewEventFd();
  if (!stop) return base::Fail(stop.error());
  return std::unique_ptr<OutputReader>(new OutputReader(std::move(out), std::move(err), std::move(*stop)));
}

OutputReader::OutputReader(base::UniqueFd out, base::UniqueFd err, base::UniqueFd stop)
    : out_(std::move(out)), err_(std::move(err)), stop_(std::move(stop)), thread_([this] { Loop(); }) {}

OutputReader::~OutputReader() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void OutputReader::Stop() { (void)base::SignalEventFd(stop_.get()); }

void OutputReader::Loop() {
  char chunk[64 * 1024];
  pollfd fds[3] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
  CappedBuffer* bufs[2] = {&out_buf_, &err_buf_};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int n = ::poll(fds, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) {
      // Giving up: keep what the program had already written, but only
      // what sits in the pipes now (a writer that never stops must not
      // hold us here).
      for (int i = 0; i < 2; ++i) {
        for (size_t reads = 0; fds[i].fd >= 0 && reads <= kMaxOutputBytes / sizeof chunk; ++reads) {
          pollfd one{fds[i].fd, POLLIN, 0};
          if (::poll(&one, 1, 0) != 1 || !(one.revents & POLLIN)) break;
          ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
          if (got <= 0) break;
          bufs[i]->Write(std::string_view(chunk, static_cast<size_t>(got)));
        }
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        bufs[i]->Write(std::string_view(chunk, static_cast<size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;  // end of stream (poll skips negative entries)
      }
    }
  }
  done_.Close();
}

base::Error OutputReader::Finish(base::Clock& clock, base::Duration limit) {
  base::Error result;
  // Most runs end with their output: no timer is needed for them.
  if (!done_.Closed()) {
    base::Timer timer = clock.NewTimer(limit);
    if (base::Select(base::RecvCase(done_), base::RecvCase(timer.C())) == 1) {
      Stop();
      result = ErrWaitDelay();
    }
  }
  if (thread_.joinable()) thread_.join();
  return result;
}

}  // namespace rarada::exec

// Reads a child's standard output and standard error on a task of its own
// into capped buffers, until both pipes reach their end or the reader is
// told to give up.
#pragma once

#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fd.h"
#include "exec/capped_buffer.h"

namespace rarada::exec {

class OutputReader {
 public:
  // Fails only when its wake-up descriptor cannot be made.
  static base::Expected<std::unique_ptr<OutputReader>> Start(base::UniqueFd out, base::UniqueFd err);
  ~OutputReader();
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  // Waits up to `limit` on `clock` for both streams to end. When they do not,
  // stops reading and gives the error; the output read so far stays.
  base::Error Finish(base::Clock& clock, base::Duration limit);

  // Valid after Finish.
  const CappedBuffer& out() const { return out_buf_; }
  const CappedBuffer& err() const { return err_buf_; }

 private:
  OutputReader(base::UniqueFd out, base::UniqueFd err, base::UniqueFd stop);
  void Loop();
  void Stop();

  base::UniqueFd out_;
  base::UniqueFd err_;
  base::UniqueFd stop_;
  CappedBuffer out_buf_;
  CappedBuffer err_buf_;
  base::Chan<char> done_{0};
  std::jthread thread_;  // last: starts once the members above exist
};

}  // namespace rarada::exec

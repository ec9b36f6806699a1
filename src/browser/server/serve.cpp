#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/task_group.h"
#include "base/text.h"
#include "browser/server/server.h"
#include "browser/wire/wire.h"
#include "net/buffered_reader.h"
#include "net/conn.h"
#include "net/op_error.h"
#include "net/unix_listener.h"

namespace rarada::browser::server {
namespace {

// After an accept failure other than the end (out of descriptors, say),
// so the loop does not spin on it.
constexpr base::Duration kAcceptPause = std::chrono::milliseconds(100);

}  // namespace

void WriteResponse(net::Conn& conn, const base::Logger& log, const wire::Response& response, base::Duration timeout) {
  auto line = wire::EncodeLine(response);
  if (!line) {
    log.Warn("write response", {{"err", line.error()}});
    return;
  }
  conn.SetWriteDeadline(net::DeadlineAfter(timeout));
  if (auto written = conn.Write(*line); !written) log.Warn("write response", {{"err", written.error()}});
}

void Handle(const base::Context& ctx, std::unique_ptr<net::Conn> conn, const RunFunc& run, const base::Logger& log,
            Timeouts timeouts) {
  conn->SetReadDeadline(net::DeadlineAfter(timeouts.head));
  std::size_t budget = kMaxRequestBytes;
  net::BufferedReader reader(
      [&conn, &budget](std::span<char> buf) -> base::Expected<std::size_t> {
        // Past the cap the stream counts as ended, so the line in progress
        // fails without another byte being held.
        if (budget == 0) return 0;
        auto n = conn->Read(buf.first(std::min(buf.size(), budget)));
        if (n) budget -= *n;
        return n;
      },
      4096);
  auto line = reader.ReadLine(kMaxRequestBytes);
  if (!line) {
    log.Warn("read request", {{"err", line.error()}});
    (void)conn->Close();
    return;
  }
  auto request = wire::DecodeRequest(*line);
  if (!request) {
    // The decoder's texts name kinds and positions, never the bytes read.
    wire::Response refused;
    refused.outcome = std::string(wire::kOutcomeError);
    refused.error = "bad request: " + request.error().Text();
    WriteResponse(*conn, log, refused, timeouts.answer);
    (void)conn->Close();
    return;
  }

  conn->SetReadDeadline(net::kNoDeadline);
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  // Anything after the request line, a half-close or a hang-up: the agent
  // has given up on this run.
  std::jthread watcher([&reader, cancel = cancel] {
    char byte;
    (void)reader.Read(std::span<char>(&byte, 1));
    cancel();
  });

  base::Clock& clock = ctx.GetClock();
  const auto started = clock.MonoNow();
  const Ran ran = run(run_ctx, *request);
  const wire::Response& answer = ran.answer;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.MonoNow() - started);
  // The run has hidden the check's values in the answer's texts and in the
  // refused names already.
  log.Info("run", {{"url", request->url},
                   {"outcome", answer.outcome},
                   {"steps", answer.steps.size()},
                   {"ms", ms.count()},
                   {"error", answer.error},
                   {"refused", base::Join(ran.refused, " ")}});
  WriteResponse(*conn, log, answer, timeouts.answer);

  // Cut the watcher's read before the connection goes.
  conn->SetReadDeadline(net::kPassedDeadline);
  watcher.join();
  (void)conn->Close();
  cancel();
}

base::Expected<void> Serve(const base::Context& ctx, net::UnixListener& listener, const RunFunc& run,
                           const base::Logger& log, Timeouts timeouts) {
  base::TaskGroup handlers;
  base::Error ended;
  for (;;) {
    auto conn = listener.Accept(ctx);
    if (conn) {
      // A task is a copyable function, so the connection rides in a holder.
      auto held = std::make_shared<std::unique_ptr<net::Conn>>(std::move(*conn));
      handlers.Go([&ctx, &run, &log, timeouts, held] { Handle(ctx, std::move(*held), run, log, timeouts); });
      continue;
    }
    if (ctx.Done()) break;
    if (base::Is(conn.error(), net::ErrClosed())) {
      ended = conn.error();
      break;
    }
    log.Warn("accept", {{"err", conn.error()}});
    (void)ctx.GetClock().Sleep(ctx, kAcceptPause);
  }
  handlers.Wait();
  if (ended) return base::Fail(ended);
  return {};
}

}  // namespace rarada::browser::server

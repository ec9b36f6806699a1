#include "browser/server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "base/clock.h"
#include "base/task_group.h"
#include "browser/wire/wire.h"
#include "net/buffered_reader.h"
#include "net/conn.h"
#include "net/dial.h"
#include "net/unix_listener.h"
#include "tests/support/temp_dir.h"

namespace rarada::browser::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr gid_t kGroup = 65534;

base::Expected<gid_t> TestGroup(const std::string& name) {
  if (name == "agents") return kGroup;
  return base::Fail("group " + name + ": unknown group");
}

std::string RequestLine(std::string_view url = "https://example.com/") {
  wire::Request request;
  request.url = std::string(url);
  request.script = "test('x', async () => {});";
  request.max_steps = 5;
  request.timeout_ms = 1000;
  return *wire::EncodeLine(request);
}

// A real client of the socket.
struct Client {
  std::unique_ptr<net::Conn> conn;
  net::BufferedReader reader{[this](std::span<char> buf) { return conn->Read(buf); }};

  explicit Client(const std::string& path) {
    auto dialled = net::DialUnix(base::Background(), path);
    EXPECT_TRUE(dialled) << dialled.error().Text();
    conn = std::move(*dialled);
    conn->SetReadDeadline(base::AddSaturating(base::SystemClock().MonoNow(), std::chrono::seconds(60)));
  }
  void Send(std::string_view bytes) { ASSERT_TRUE(conn->Write(bytes)); }
  void HalfClose() { ASSERT_EQ(::shutdown(conn->Fd(), SHUT_WR), 0); }
  // The answer line, or the error that came instead.
  base::Expected<wire::Response> Answer() {
    auto line = reader.ReadLine(wire::kMaxResponseLine);
    if (!line) return base::Fail(line.error());
    return wire::DecodeResponse(*line);
  }
};

// The server on a temporary socket, with a run function the test gives.
struct Server {
  testing::TempDir tmp;
  std::string path = tmp.path() + "/sock/runner.sock";
  std::shared_ptr<base::CaptureLogHandler> logs = std::make_shared<base::CaptureLogHandler>();
  base::Logger log{logs};
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Background());
  std::unique_ptr<net::UnixListener> listener;
  base::Expected<void> served;
  std::jthread thread;

  Server(RunFunc run, Timeouts timeouts = {}) {
    auto made = Listen(path, "agents", TestGroup);
    EXPECT_TRUE(made) << made.error().Text();
    listener = std::move(*made);
    thread = std::jthread([this, run = std::move(run), timeouts] {
      served = Serve(ctx.first, *listener, run, log, timeouts);
    });
  }
  void Stop() {
    ctx.second();
    if (thread.joinable()) thread.join();
  }
  ~Server() { Stop(); }
};

// A run that waits for its context to end and says how it ended.
wire::Response AwaitCancel(const base::Context& ctx, const wire::Request&) {
  ctx.Wait();
  wire::Response answer;
  answer.outcome = "error";
  answer.error = "canceled: " + ctx.Err().Text();
  return answer;
}

TEST(ServeTest, AnswersARequestAndLogsTheRun) {
  std::atomic<int> runs = 0;
  Server server([&](const base::Context&, const wire::Request& request) {
    ++runs;
    wire::Response answer;
    answer.outcome = "down";
    answer.steps = {{"open", "up", 5, ""}, {"log in", "down", 7, "boom"}};
    answer.error = "step failed";
    answer.run_id = request.url;  // the run sees the decoded request
    return Ran(answer, {"127.0.0.1:8080", "[::1]:443"});
  });
  Client client(server.path);
  client.Send(RequestLine("https://example.com/shop"));
  auto answer = client.Answer();
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->outcome, "down");
  EXPECT_EQ(answer->run_id, "https://example.com/shop");
  EXPECT_EQ(answer->steps.size(), 2u);
  EXPECT_FALSE(client.Answer());  // then the runner closes
  server.Stop();
  EXPECT_TRUE(server.served);
  EXPECT_EQ(runs, 1);

  const auto lines = server.logs->WithMessage("run");
  ASSERT_EQ(lines.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& attr : lines[0].attrs) keys.push_back(attr.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "outcome", "steps", "ms", "error", "refused"}));
  EXPECT_EQ(lines[0].attrs[0].value, "https://example.com/shop");
  EXPECT_EQ(lines[0].attrs[1].value, "down");
  EXPECT_EQ(lines[0].attrs[2].value, "2");
  EXPECT_EQ(lines[0].attrs[4].value, "step failed");
  EXPECT_EQ(lines[0].attrs[5].value, "127.0.0.1:8080 [::1]:443");
}

TEST(ServeTest, RequestsThatNeverArriveWholeGetNoAnswer) {
  struct Case {
    std::string name;
    std::function<void(Client&)> send;
  };
  const std::vector<Case> cases = {
      {"nothing at all, until the head deadline", [](Client&) {}},
      {"a line without its newline, then the end", [](Client& c) {
         std::string line = RequestLine();
         line.pop_back();
         c.Send(line);
         c.HalfClose();
       }},
      {"more than the byte cap without a newline",
       [](Client& c) {
         // The runner stops reading at the cap, so the rest may not go.
         (void)c.conn->Write(std::string(kMaxRequestBytes + 10, ' '));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> runs = 0;
    Server server(
        [&](const base::Context& ctx, const wire::Request& r) {
          ++runs;
          return AwaitCancel(ctx, r);
        },
        Timeouts{.head = std::chrono::milliseconds(200)});
    Client client(server.path);
    c.send(client);
    auto answer = client.Answer();
    EXPECT_FALSE(answer);  // the end, or a reset where the cap left bytes unread
    server.Stop();
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(server.logs->WithMessage("read request").size(), 1u);
    EXPECT_THAT(server.logs->WithMessage("run"), IsEmpty());
  }
}

TEST(ServeTest, ALineThatIsNoRequestIsRefusedWithoutEchoingIt) {
  std::atomic<int> runs = 0;
  Server server([&](const base::Context& ctx, const wire::Request& r) {
    ++runs;
    return AwaitCancel(ctx, r);
  });
  for (std::string line : {std::string("{\"url\": \"x\", \"env\": {\"PW\": \"hunter2-secret\"}, oops}\n"),
                           std::string("hunter2-secret\n"), std::string("{\"max_steps\": \"hunter2-secret\"}\n"),
                           std::string("[\"hunter2-secret\"]\n")}) {
    SCOPED_TRACE(line);
    Client client(server.path);
    client.Send(line);
    auto answer = client.Answer();
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->outcome, "error");
    EXPECT_THAT(answer->error, StartsWith("bad request: "));
    EXPECT_THAT(answer->error, Not(HasSubstr("hunter2")));
    EXPECT_EQ(answer->total_ms, 0);
    EXPECT_FALSE(client.Answer());
  }
  server.Stop();
  EXPECT_EQ(runs, 0);
  EXPECT_THAT(server.logs->WithMessage("run"), IsEmpty());
}

TEST(ServeTest, AnAgentThatGivesUpCancelsItsRun) {
  struct Case {
    std::string name;
    std::function<void(Client&)> after_request;
    bool reads_answer;
  };
  const std::vector<Case> cases = {
      {"half-close", [](Client& c) { c.HalfClose(); }, true},
      {"a second line", [](Client& c) { c.Send(RequestLine()); }, true},
      {"a second line sent with the first", nullptr, true},
      {"hang-up", [](Client& c) { ASSERT_TRUE(c.conn->Close()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ended = 0;
    Server server([&](const base::Context& ctx, const wire::Request& r) {
      auto answer = AwaitCancel(ctx, r);
      ++ended;
      ended.notify_all();
      return answer;
    });
    Client client(server.path);
    client.Send(c.after_request ? RequestLine() : RequestLine() + RequestLine());
    if (c.after_request) c.after_request(client);
    // The run ends by the agent's doing, before the server stops.
    ended.wait(0);
    if (c.reads_answer) {
      auto answer = client.Answer();
      ASSERT_TRUE(answer) << answer.error().Text();
      EXPECT_EQ(answer->error, "canceled: context canceled");
    }
    server.Stop();
    EXPECT_TRUE(server.served);
    const auto lines = server.logs->WithMessage("run");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].attrs[4].value, "canceled: context canceled");
  }
}

TEST(ServeTest, StoppingCancelsRunsInFlightAndAnswersEach) {
  std::atomic<int> started = 0;
  Server server([&](const base::Context& ctx, const wire::Request& r) {
    ++started;
    started.notify_all();
    return AwaitCancel(ctx, r);
  });
  Client first(server.path), second(server.path);
  first.Send(RequestLine());
  second.Send(RequestLine());
  for (int seen = started.load(); seen < 2; seen = started.load()) started.wait(seen);

  server.Stop();
  EXPECT_TRUE(server.served);
  for (Client* client : {&first, &second}) {
    auto answer = client->Answer();
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->error, "canceled: context canceled");
  }
  // The socket file stays for the next Listen to replace.
  struct stat st{};
  EXPECT_EQ(::lstat(server.path.c_str(), &st), 0);
}

TEST(ListenTest, MakesTheSocketForRootAndTheGroupOnly) {
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/run/rarada-browser";
  const std::string path = dir + "/runner.sock";
  {
    auto first = Listen(path, "agents", TestGroup);
    ASSERT_TRUE(first) << first.error().Text();
    (*first)->Close(/*unlink=*/false);
  }
  ::chmod(dir.c_str(), 0755);
  auto listener = Listen(path, "agents", TestGroup);  // the stale socket is replaced
  ASSERT_TRUE(listener) << listener.error().Text();
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kGroup);
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kGroup);
  EXPECT_TRUE(net::DialUnix(base::Background(), path));
}

TEST(ListenTest, RefusesWhatIsNotItsOwn) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& tmp)> make;  // gives the socket path
    std::string group;
    std::string error;  // with the temporary directory as {}
  };
  const std::vector<Case> cases = {
      {"an unknown group", [](const std::string& t) { return t + "/d/runner.sock"; }, "nobody-here",
       "socket group: group nobody-here: unknown group"},
      {"a regular file at the path",
       [](const std::string& t) {
         fs::create_directories(t + "/d");
         std::ofstream(t + "/d/runner.sock") << "x";
         return t + "/d/runner.sock";
       },
       "agents", "{}/d/runner.sock exists and is not a socket"},
      {"a sticky, world-writable directory",
       [](const std::string& t) {
         fs::create_directories(t + "/tmp");
         ::chmod((t + "/tmp").c_str(), 01777);
         return t + "/tmp/runner.sock";
       },
       "agents", "socket directory: {}/tmp is not the runner's own directory: it is world-writable or sticky"},
      {"a directory that holds other files",
       [](const std::string& t) {
         fs::create_directories(t + "/run");
         std::ofstream(t + "/run/other.pid") << "1";
         return t + "/run/runner.sock";
       },
       "agents", "socket directory: {}/run is not the runner's own directory: it holds \"other.pid\""},
      {"the root directory", [](const std::string&) { return std::string("/runner.sock"); }, "agents",
       "socket directory: / is not the runner's own directory: it is the root directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string path = c.make(tmp.path());
    struct stat before{};
    const bool existed = ::stat(fs::path(path).parent_path().c_str(), &before) == 0;
    auto listener = Listen(path, c.group, TestGroup);
    ASSERT_FALSE(listener);
    std::string want = c.error;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, tmp.path());
    EXPECT_EQ(listener.error().Text(), want);
    if (existed) {
      struct stat after{};
      ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode);  // never re-moded
      EXPECT_EQ(after.st_gid, before.st_gid);
    }
  }
}

}  // namespace
}  // namespace rarada::browser::server

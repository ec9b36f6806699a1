// The curl transport against peers whose answers break off after their
// head, and request bodies streamed from a source.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fake_clock.h"
#include "net/curl_transport.h"
#include "net/test_raw_http_server.h"

namespace rarada::net {
namespace {

using testing::RawAnswer;
using testing::RawHttpServer;

std::unique_ptr<CurlTransport> Transport() {
  auto made = CurlTransport::New();
  EXPECT_TRUE(made.has_value()) << made.error().Text();
  return std::move(*made);
}

HttpRequest Post(const std::string& url, std::string body = "{}") {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Runs the request on its own thread under a fake clock, lets `advance`
// pass once the exchange has armed its time-out and the client has read
// what the server wrote, and gives the result.
base::Expected<HttpResponse> RunTimed(HttpTransport& transport, HttpRequest request, base::Duration advance,
                                      RawHttpServer& server) {
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::hours(1), clock);
  std::promise<base::Expected<HttpResponse>> result;
  std::jthread caller([&, ctx = ctx] { result.set_value(transport.RoundTrip(ctx, request)); });
  auto future = result.get_future();
  if (advance > base::Duration::zero()) {
    EXPECT_TRUE(clock.BlockUntilTimers(2));
    EXPECT_TRUE(server.WaitAnswered(1));
    EXPECT_TRUE(server.WaitClientRead());  // the head is the client's, not only the kernel's
    clock.Advance(advance);
  }
  EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  cancel();
  return future.get();
}

// Posts with a 15-second bound to a fresh server that gives `answer`,
// running the bound down after `advance`.
base::Expected<HttpResponse> PostTo(const RawAnswer& answer, base::Duration advance) {
  RawHttpServer server;
  EXPECT_TRUE(server.ok());
  server.Push(answer);
  auto transport = Transport();
  HttpRequest request = Post(server.Url("/v1/ingest"));
  request.timeout = std::chrono::seconds(15);
  return RunTimed(*transport, request, advance, server);
}

TEST(CurlTransportAnswerTest, AnAnswerWhoseBodyBreaksOffIsStillAnAnswer) {
  struct Case {
    std::string name;
    RawAnswer answer;
    base::Duration advance;  // the request's own time-out, run down on the fake clock
    std::string want_body;   // the start of it
    std::string want_error;  // in body_error's text
  };
  const std::vector<Case> cases = {
      {"cut after the head",
       {"HTTP/1.1 202 Accepted\r\nContent-Length: 40\r\n\r\n", "", RawAnswer::End::kClose},
       {},
       "",
       "http: "},
      {"cut mid-body",
       {"HTTP/1.1 426 Upgrade Required\r\nContent-Length: 400\r\n\r\n", R"({"code":"client_)",
        RawAnswer::End::kClose},
       {},
       R"({"code":"client_)",
       "http: "},
      {"reset mid-body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n", "partial", RawAnswer::End::kReset},
       {},
       "partial",
       "http: "},
      {"chunked and cut",
       {"HTTP/1.1 202 Accepted\r\nTransfer-Encoding: chunked\r\n\r\n", "4\r\nab", RawAnswer::End::kClose},
       {},
       "ab",
       "http: "},
      {"drips past the time-out",
       {"HTTP/1.1 202 Accepted\r\nContent-Length: 100000\r\n\r\n", "{", RawAnswer::End::kDrip},
       std::chrono::seconds(15),
       "{",
       "http: request timed out"},
      {"stalls past the time-out",
       {"HTTP/1.1 307 Temporary Redirect\r\nLocation: /x\r\nContent-Length: 10\r\n\r\n", "",
        RawAnswer::End::kHold},
       std::chrono::seconds(15),
       "",
       "http: request timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = PostTo(c.answer, c.advance);
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    EXPECT_EQ(answer->status, std::stoi(c.answer.head.substr(9, 3)));
    EXPECT_TRUE(answer->body.starts_with(c.want_body)) << answer->body;
    ASSERT_TRUE(answer->body_error);
    EXPECT_NE(answer->body_error.Text().find(c.want_error), std::string::npos) << answer->body_error.Text();
  }
}

TEST(CurlTransportAnswerTest, TheCallersEndAfterTheHeadLeavesAnAnswer) {
  RawHttpServer server;
  ASSERT_TRUE(server.ok());
  server.Push({"HTTP/1.1 202 Accepted\r\nContent-Length: 10\r\n\r\n", "{\"a", RawAnswer::End::kHold});
  auto transport = Transport();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::promise<base::Expected<HttpResponse>> result;
  std::jthread caller(
      [&, ctx = ctx] { result.set_value(transport->RoundTrip(ctx, Post(server.Url("/v1/ingest")))); });
  ASSERT_TRUE(server.WaitAnswered(1));
  ASSERT_TRUE(server.WaitClientRead());
  cancel();
  auto future = result.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto answer = future.get();
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->status, 202);
  EXPECT_EQ(answer->body, "{\"a");
  EXPECT_TRUE(base::Is(answer->body_error, base::ErrCanceled())) << answer->body_error.Text();
}

TEST(CurlTransportAnswerTest, NoHeadIsNoAnswer) {
  struct Case {
    std::string name;
    RawAnswer answer;
    base::Duration advance;
  };
  const std::vector<Case> cases = {
      {"never answers", {"", "", RawAnswer::End::kSilent}, std::chrono::seconds(15)},
      {"head cut before its end", {"HTTP/1.1 202 Accepted\r\nContent-Len", "", RawAnswer::End::kClose}, {}},
      {"head held before its end", {"HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n", "", RawAnswer::End::kHold},
       std::chrono::seconds(15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = PostTo(c.answer, c.advance);
    ASSERT_FALSE(result.has_value()) << result->status;
  }
}

TEST(CurlTransportAnswerTest, AWholeBodyHasNoBodyError) {
  RawHttpServer server;
  ASSERT_TRUE(server.ok());
  server.Push(
      {"HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\nConnection: close\r\n\r\n", "{}", RawAnswer::End::kClose});
  auto transport = Transport();
  auto answer = transport->RoundTrip(base::Background(), Post(server.Url("/v1/ingest")));
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->status, 202);
  EXPECT_EQ(answer->body, "{}");
  EXPECT_FALSE(answer->body_error);
}

// Yields a pattern of `size` bytes in pieces of at most `piece`, counting
// what it handed out, failing at `fail_at` when set.
class PatternSource final : public BodySource {
 public:
  PatternSource(std::size_t size, std::size_t piece, std::size_t fail_at = SIZE_MAX)
      : size_(size), piece_(piece), fail_at_(fail_at) {}
  base::Expected<std::size_t> Read(std::span<char> buf) override {
    if (offset_ >= fail_at_) return base::Fail("disk went away");
    std::size_t n = std::min({buf.size(), piece_, size_ - offset_, fail_at_ - offset_});
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('a' + (offset_ + i) % 26);
    offset_ += n;
    largest_ask_ = std::max(largest_ask_, buf.size());
    return n;
  }
  bool Rewind() override {
    offset_ = 0;
    return true;
  }
  std::size_t offset() const { return offset_; }
  std::size_t largest_ask() const { return largest_ask_; }

 private:
  std::size_t size_;
  std::size_t piece_;
  std::size_t fail_at_;
  std::size_t offset_ = 0;
  std::size_t largest_ask_ = 0;
};

std::string Pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

TEST(CurlTransportBodySourceTest, StreamsTheDeclaredLengthOrFailsWithTheSource) {
  struct Case {
    std::string name;
    std::size_t source_size;
    std::int64_t declared;
    std::size_t piece;
    std::size_t fail_at;
    std::string error;  // empty: sent whole
  };
  const std::vector<Case> cases = {
      {"in small pieces", 300000, 300000, 1000, SIZE_MAX, ""},
      {"longer source than declared", 5000, 3000, 4096, SIZE_MAX, ""},
      {"empty", 0, 0, 1, SIZE_MAX, ""},
      {"read error", 100000, 100000, 4096, 50000, "http: read request body: disk went away"},
      {"ends early", 1000, 4000, 4096, SIZE_MAX, "http: read request body: 1000 of 4000 bytes, then the body ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server;
    ASSERT_TRUE(server.ok());
    server.Push({"HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
    auto transport = Transport();
    PatternSource source(c.source_size, c.piece, c.fail_at);
    HttpRequest request = Post(server.Url("/v1/fleet/artifacts/x"), "");
    request.headers = {{"Content-Type", "application/octet-stream"}};
    request.body_source = &source;
    request.body_length = c.declared;
    auto answer = transport->RoundTrip(base::Background(), request);
    if (!c.error.empty()) {
      ASSERT_FALSE(answer.has_value()) << answer->status;
      EXPECT_EQ(answer.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    EXPECT_EQ(answer->status, 201);
    ASSERT_TRUE(server.WaitRequests(1));
    auto seen = server.Requests();
    EXPECT_NE(seen[0].head.find("Content-Length: " + std::to_string(c.declared) + "\r\n"), std::string::npos)
        << seen[0].head;
    EXPECT_EQ(seen[0].head.find("Expect:"), std::string::npos);
    EXPECT_EQ(seen[0].body_bytes, static_cast<std::size_t>(c.declared));
    EXPECT_EQ(seen[0].body, Pattern(static_cast<std::size_t>(c.declared)));
    EXPECT_EQ(source.offset(), static_cast<std::size_t>(c.declared));
    // curl reads the source in buffers of its own, never the whole body.
    EXPECT_LE(source.largest_ask(), 1u << 20);
  }
}

TEST(CurlTransportBodySourceTest, OneBodyOnly) {
  auto transport = Transport();
  PatternSource source(10, 10);
  HttpRequest both = Post("http://127.0.0.1:9/", "text");
  both.body_source = &source;
  both.body_length = 10;
  auto refused = transport->RoundTrip(base::Background(), both);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "net/http: a request has one body, not a text and a source");

  HttpRequest negative = Post("http://127.0.0.1:9/", "");
  negative.body_source = &source;
  negative.body_length = -1;
  refused = transport->RoundTrip(base::Background(), negative);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "net/http: negative body length -1");
  EXPECT_EQ(source.offset(), 0u);
}

}  // namespace
}  // namespace rarada::net

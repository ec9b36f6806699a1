#include <optional>
#include <set>
#include <span>

#include "base/format.h"
#include "guard/blocked.h"
#include "base/clock.h"
#include "base/text.h"
#include "browser/runner/proxy/body.h"
#include "browser/runner/proxy/proxy_impl.h"
#include "net/host_port.h"
#include "net/http1_response.h"
#include "net/url.h"

namespace rarada::browser::runner::detail {
namespace {

bool EqualFold(std::string_view a, std::string_view b) { return base::AsciiLower(a) == base::AsciiLower(b); }

// Fields the proxy writes itself from what it knows of the message.
bool FramedByProxy(std::string_view name) {
  return EqualFold(name, "Host") || EqualFold(name, "Content-Length") || EqualFold(name, "Expect");
}

std::string FieldLines(const HeaderFields& fields, bool keep_length) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (FramedByProxy(name) && !(keep_length && EqualFold(name, "Content-Length"))) continue;
    out += fmt::format("{}: {}\r\n", name, value);
  }
  return out;
}

// How the upstream delimits its answer's body.
base::Expected<BodyFraming> AnswerFraming(const net::ResponseHead& head, std::string_view method) {
  if (method == "HEAD" || head.status == 204 || head.status == 304 || (head.status >= 100 && head.status < 200)) {
    return BodyFraming{};
  }
  if (const auto* codings = head.Values("Transfer-Encoding"); codings != nullptr && !codings->empty()) {
    // Only chunked, as the last coding, delimits the body; anything else
    // runs to the end of the connection.
    std::string last = base::AsciiLower(base::TrimSpace(codings->back()));
    if (auto comma = last.rfind(','); comma != std::string::npos) last = std::string(base::TrimSpace(last.substr(comma + 1)));
    if (last == "chunked") return BodyFraming{BodyFraming::Kind::kChunked, 0};
    return BodyFraming{BodyFraming::Kind::kUntilClose, 0};
  }
  if (const auto* lengths = head.Values("Content-Length"); lengths != nullptr && !lengths->empty()) {
    std::set<std::string> distinct;
    for (const std::string& v : *lengths) distinct.insert(std::string(base::TrimSpace(v)));
    HeaderFields one = {{"Content-Length", *distinct.begin()}};
    auto framing = RequestFraming(one);
    if (distinct.size() != 1 || !framing) return base::Fail(base::Error::New("malformed Content-Length"));
    return *framing;
  }
  return BodyFraming{BodyFraming::Kind::kUntilClose, 0};
}

// A byte that would end a line early on the way back to the sandbox.
bool BreaksLine(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

HeaderFields AnswerFields(const net::ResponseHead& head) {
  HeaderFields fields;
  for (const auto& [name, values] : head.fields) {
    for (const std::string& value : values) {
      if (!BreaksLine(name) && !BreaksLine(value)) fields.emplace_back(name, value);
    }
  }
  return EndToEnd(fields);
}

// The request, framed afresh. The upstream connection serves this one
// exchange, so no idle connection outlives it.
std::string UpstreamHead(const RequestHead& head, const net::Url& url) {
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", head.method, url.RequestTarget(), url.host);
  request += FieldLines(EndToEnd(head.fields), false);
  // An empty body that was declared stays declared: a server may want the
  // length of every POST.
  if (head.body.kind == BodyFraming::Kind::kLength || head.Get("Content-Length")) {
    request += fmt::format("Content-Length: {}\r\n", head.body.length);
  }
  if (head.body.kind == BodyFraming::Kind::kChunked) request += "Transfer-Encoding: chunked\r\n";
  request += "Connection: close\r\n\r\n";
  return request;
}

}  // namespace

Proxy::Next Proxy::Forward(ClientConn& client, const RequestHead& head) {
  auto url = net::ParseUrl(head.target);
  if (!url || url->scheme != "http" || url->Hostname().empty()) {
    Answer(client, 400, "absolute http:// URL required");
    return Next::kClose;
  }
  // The URL's authority is where the request goes and what it names: a
  // Host field that said otherwise could reach one server in another's name.
  const std::string port = url->Port().empty() ? "80" : url->Port();
  const std::string destination = net::JoinHostPort(url->Hostname(), port);
  auto dialled = dial_(ctx_, "tcp", destination);
  if (!dialled) {
    if (base::Is(dialled.error(), guard::ErrBlocked())) {
      // No answer at all: the page learns nothing of what stands there.
      CountBlocked(destination);
    } else {
      Answer(client, 502, "upstream unreachable");
    }
    return Next::kClose;
  }
  std::unique_ptr<net::Conn> upstream = std::move(*dialled);
  if (!SendRequest(client, head, UpstreamHead(head, *url), *upstream)) return Next::kClose;
  return PassAnswer(client, head, *upstream);
}

bool Proxy::SendRequest(ClientConn& client, const RequestHead& head, std::string_view request_head,
                        net::Conn& upstream) {
  if (!Send(upstream, request_head)) {
    Answer(client, 502, "upstream unreachable");
    return false;
  }
  if (head.body.kind == BodyFraming::Kind::kNone) return true;
  auto expect = head.Get("Expect");
  if (expect && EqualFold(*expect, "100-continue") && !Send(*client.conn, "HTTP/1.1 100 Continue\r\n\r\n")) {
    return false;
  }
  bool upstream_failed = false;
  BodySink to_upstream = [&](std::string_view data) {
    auto sent = Send(upstream, data);
    upstream_failed = upstream_failed || !sent;
    return sent;
  };
  ChunkedSink chunked(to_upstream);
  auto sent = head.body.kind == BodyFraming::Kind::kChunked
                  ? CopyBody(client.reader, head.body, [&](std::string_view d) { return chunked(d); })
                  : CopyBody(client.reader, head.body, to_upstream);
  if (sent && head.body.kind == BodyFraming::Kind::kChunked) sent = chunked.Finish();
  if (sent) return true;
  // A body the sandbox broke off or framed wrongly is its own fault.
  if (upstream_failed) {
    Answer(client, 502, "upstream unreachable");
  } else if (!ctx_.Done()) {
    Answer(client, 400, sent.error().Text());
  }
  return false;
}

Proxy::Next Proxy::PassAnswer(ClientConn& client, const RequestHead& head, net::Conn& upstream) {
  net::BufferedReader from_upstream([&](std::span<char> buf) { return upstream.Read(ctx_, buf); }, kMaxHeadLine);
  upstream.SetReadDeadline(net::DeadlineAfter(limits_.answer_timeout));
  base::Expected<net::ResponseHead> answer = net::ReadResponseHead(from_upstream);
  // Interim answers are the upstream's business with the proxy, which has
  // sent the body already.
  while (answer && answer->status >= 100 && answer->status < 200 && answer->status != 101) {
    answer = net::ReadResponseHead(from_upstream);
  }
  upstream.SetReadDeadline(net::kNoDeadline);
  std::optional<BodyFraming> framing;
  if (answer && answer->status != 101) {
    if (auto f = AnswerFraming(*answer, head.method)) framing = *f;
  }
  if (!framing) {
    Answer(client, 502, "upstream unreachable");
    return Next::kClose;
  }

  // Without a length of its own the body goes to the client in chunks, or
  // to the end of the connection for an HTTP/1.0 client.
  const bool sized = framing->kind == BodyFraming::Kind::kNone || framing->kind == BodyFraming::Kind::kLength;
  const bool rechunk = !sized && head.minor == 1;
  const bool keep = head.KeepAlive() && (sized || rechunk);
  std::string lines =
      fmt::format("HTTP/1.1 {} {}\r\n", answer->status, BreaksLine(answer->reason) ? "" : answer->reason);
  lines += FieldLines(AnswerFields(*answer), framing->kind == BodyFraming::Kind::kNone);
  if (framing->kind == BodyFraming::Kind::kLength) lines += fmt::format("Content-Length: {}\r\n", framing->length);
  if (rechunk) lines += "Transfer-Encoding: chunked\r\n";
  if (!keep) lines += "Connection: close\r\n";
  lines += "\r\n";
  if (!Send(*client.conn, lines)) return Next::kClose;

  BodySink to_client = [&](std::string_view data) { return Send(*client.conn, data); };
  ChunkedSink chunked(to_client);
  auto copied = rechunk ? CopyBody(from_upstream, *framing, [&](std::string_view d) { return chunked(d); })
                        : CopyBody(from_upstream, *framing, to_client);
  if (copied && rechunk) copied = chunked.Finish();
  if (!copied) return Next::kClose;
  return keep ? Next::kKeep : Next::kClose;
}

}  // namespace rarada::browser::runner::detail

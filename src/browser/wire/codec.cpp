// The records as lines: keys in their fixed order, empty optional fields
// left out, and read back with unknown keys ignored.
#include "base/json_decode.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/value.h"
#include "browser/wire/wire.h"

namespace rarada::browser::wire {
namespace {

void WriteOptionalFloat(base::JsonWriter& w, std::string_view key, const std::optional<double>& value) {
  w.Key(key);
  if (value) {
    w.Float(*value);
  } else {
    w.Null();
  }
}

base::Expected<std::string> Line(base::JsonWriter& w) {
  auto text = w.Finish();
  if (!text) return text;
  *text += '\n';
  return text;
}

base::Expected<void> ReadStep(const base::Value& v, Step& step) {
  return base::ReadObject(
      v, "Step",
      {{"name", [&](const base::Value& m) { return base::ReadText(m, step.name, "Step.name"); }},
       {"status", [&](const base::Value& m) { return base::ReadText(m, step.status, "Step.status"); }},
       {"ms", [&](const base::Value& m) { return base::ReadInt64(m, step.ms, "Step.ms"); }},
       {"error", [&](const base::Value& m) { return base::ReadText(m, step.error, "Step.error"); }}});
}

base::Expected<void> ReadVitals(const base::Value& v, std::optional<Vitals>& out) {
  if (v.IsNull()) return {};
  Vitals vitals;
  auto read = base::ReadObject(
      v, "Vitals",
      {{"lcp_ms", [&](const base::Value& m) { return base::ReadFloat(m, vitals.lcp_ms, "Vitals.lcp_ms"); }},
       {"cls", [&](const base::Value& m) { return base::ReadFloat(m, vitals.cls, "Vitals.cls"); }},
       {"inp_ms", [&](const base::Value& m) { return base::ReadFloat(m, vitals.inp_ms, "Vitals.inp_ms"); }}});
  if (!read) return read;
  out = vitals;
  return {};
}

base::Expected<void> ReadArtifact(const base::Value& v, Artifact& artifact) {
  return base::ReadObject(
      v, "Artifact",
      {{"kind", [&](const base::Value& m) { return base::ReadText(m, artifact.kind, "Artifact.kind"); }},
       {"bytes", [&](const base::Value& m) { return base::ReadInt64(m, artifact.bytes, "Artifact.bytes"); }},
       {"sha256", [&](const base::Value& m) { return base::ReadText(m, artifact.sha256, "Artifact.sha256"); }}});
}

}  // namespace

void Write(base::JsonWriter& w, const Step& step) {
  w.BeginObject().Key("name").String(step.name).Key("status").String(step.status).Key("ms").Int(step.ms);
  if (!step.error.empty()) w.Key("error").String(step.error);
  w.EndObject();
}

void Write(base::JsonWriter& w, const Vitals& vitals) {
  w.BeginObject();
  WriteOptionalFloat(w, "lcp_ms", vitals.lcp_ms);
  WriteOptionalFloat(w, "cls", vitals.cls);
  WriteOptionalFloat(w, "inp_ms", vitals.inp_ms);
  w.EndObject();
}

void Write(base::JsonWriter& w, const Artifact& artifact) {
  w.BeginObject()
      .Key("kind")
      .String(artifact.kind)
      .Key("bytes")
      .Int(artifact.bytes)
      .Key("sha256")
      .String(artifact.sha256)
      .EndObject();
}

base::Expected<std::string> EncodeLine(const Request& request) {
  base::JsonWriter w;
  w.BeginObject()
      .Key("url")
      .String(request.url)
      .Key("script")
      .String(request.script)
      .Key("max_steps")
      .Int(request.max_steps)
      .Key("timeout_ms")
      .Int(request.timeout_ms);
  if (!request.env.empty()) {
    w.Key("env").BeginObject();
    for (const auto& [name, value] : request.env) w.Key(name).String(value);
    w.EndObject();
  }
  w.EndObject();
  return Line(w);
}

base::Expected<std::string> EncodeLine(const Response& response) {
  base::JsonWriter w;
  w.BeginObject().Key("outcome").String(response.outcome);
  if (!response.steps.empty()) {
    w.Key("steps").BeginArray();
    for (const Step& step : response.steps) Write(w, step);
    w.EndArray();
  }
  w.Key("total_ms").Int(response.total_ms);
  if (!response.error.empty()) w.Key("error").String(response.error);
  if (!response.run_id.empty()) w.Key("run_id").String(response.run_id);
  if (response.vitals) {
    w.Key("vitals");
    Write(w, *response.vitals);
  }
  if (!response.artifacts.empty()) {
    w.Key("artifacts").BeginArray();
    for (const Artifact& artifact : response.artifacts) Write(w, artifact);
    w.EndArray();
  }
  w.EndObject();
  return Line(w);
}

base::Expected<Request> DecodeRequest(std::string_view json) {
  auto value = base::ParseJsonValueExact(json);
  if (!value) return base::Fail(value.error());
  Request r;
  auto read = base::ReadObject(
      *value, "Request",
      {{"url", [&](const base::Value& m) { return base::ReadText(m, r.url, "Request.url"); }},
       {"script", [&](const base::Value& m) { return base::ReadText(m, r.script, "Request.script"); }},
       {"max_steps", [&](const base::Value& m) { return base::ReadInt64(m, r.max_steps, "Request.max_steps"); }},
       {"timeout_ms", [&](const base::Value& m) { return base::ReadInt64(m, r.timeout_ms, "Request.timeout_ms"); }},
       {"env", [&](const base::Value& m) {
          return base::ReadMap(m, "Request.env", [&](const std::string& name, const base::Value& v) {
            return base::ReadText(v, r.env[name], "Request.env");
          });
        }}});
  if (!read) return base::Fail(read.error());
  return r;
}

base::Expected<Response> DecodeResponse(std::string_view json) {
  auto value = base::ParseJsonValueExact(json);
  if (!value) return base::Fail(value.error());
  Response r;
  auto read = base::ReadObject(
      *value, "Response",
      {{"outcome", [&](const base::Value& m) { return base::ReadText(m, r.outcome, "Response.outcome"); }},
       {"steps",
        [&](const base::Value& m) {
          return base::ReadList(m, "Response.steps", [&](const base::Value& e) { return ReadStep(e, r.steps.emplace_back()); });
        }},
       {"total_ms", [&](const base::Value& m) { return base::ReadInt64(m, r.total_ms, "Response.total_ms"); }},
       {"error", [&](const base::Value& m) { return base::ReadText(m, r.error, "Response.error"); }},
       {"run_id", [&](const base::Value& m) { return base::ReadText(m, r.run_id, "Response.run_id"); }},
       {"vitals", [&](const base::Value& m) { return ReadVitals(m, r.vitals); }},
       {"artifacts", [&](const base::Value& m) {
          return base::ReadList(m, "Response.artifacts",
                                [&](const base::Value& e) { return ReadArtifact(e, r.artifacts.emplace_back()); });
        }}});
  if (!read) return base::Fail(read.error());
  return r;
}

}  // namespace rarada::browser::wire

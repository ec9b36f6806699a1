// The scripts' copies of the redactor make the same forms as the host's, so
// what the sandbox cuts has already lost every form the host would hide.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/value.h"
#include "redact/forms.h"
#include "tests/support/temp_dir.h"

namespace rarada::browser::sandbox {
namespace {

struct PipeCloser {
  void operator()(FILE* f) const { ::pclose(f); }
};

// What `node` prints for `script` run with the values file as its argument.
std::string RunNode(const std::string& script, const std::string& values_file) {
  const std::string command = std::string(RARADA_NODE) + " -e '" + script + "' " + values_file;
  std::unique_ptr<FILE, PipeCloser> pipe(::popen(command.c_str(), "r"));
  if (!pipe) return "";
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  return out;
}

TEST(SandboxFormsTest, BothScriptsMakeTheHostsForms) {
  const std::vector<std::string> values = {
      "Secret42",       "a b&c",         "<T&K>\"q\\z",   "pw\x01\xc3\xa9&<x>", "ls\xe2\x80\xa8\"&>>",
      "x/'?`{}#~*()!$+=:@", "tab\there\b\f", "caf\xc3\xa9 \xf0\x9f\x98\x80+%",
      "hunter2-token\n", "two\r\nlines", "  spaced out ", "\x01\tctl\x1f", "dir\\to\\file?",
  };
  testing::TempDir dir;
  const std::string file = dir.path() + "/values.json";
  base::JsonWriter writer;
  writer.BeginArray();
  for (const std::string& value : values) writer.String(value);
  writer.EndArray();
  auto written = writer.Finish();
  ASSERT_TRUE(written) << written.error().Text();
  std::ofstream(file) << *written;
  for (const char* script : {"runner.js", "reporter.js"}) {
    SCOPED_TRACE(script);
    const std::string out = RunNode(
        std::string("const lib = require(\"") + RARADA_SANDBOX_SOURCE_DIR + "/" + script +
            "\"); const values = JSON.parse(require(\"fs\").readFileSync(process.argv[1], \"utf8\")); "
            "console.log(JSON.stringify(values.map((v) => lib.hiddenForms([v]))));",
        file);
    auto parsed = base::ParseJsonValue(out);
    ASSERT_TRUE(parsed && parsed->IsList() && parsed->AsList().size() == values.size()) << out;
    const base::ValueList& got = parsed->AsList();
    for (std::size_t i = 0; i < values.size(); ++i) {
      SCOPED_TRACE(values[i]);
      std::set<std::string> want;
      for (const std::string& form : redact::SecretForms(values[i])) {
        if (form.size() >= 4) want.insert(form);
      }
      ASSERT_TRUE(got[i].IsList()) << out;
      std::vector<std::string> forms;
      for (const base::Value& form : got[i].AsList()) {
        ASSERT_TRUE(form.IsString()) << out;
        forms.push_back(form.AsString());
      }
      EXPECT_EQ(std::set<std::string>(forms.begin(), forms.end()), want);
      for (std::size_t k = 1; k < forms.size(); ++k) EXPECT_GE(forms[k - 1].size(), forms[k].size());
    }
  }
}

}  // namespace
}  // namespace rarada::browser::sandbox

#include "report/ack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rarada::report {
namespace {

// Bodies as the zarn writes them, and bodies only a general reader can
// judge: every one reads as the wire format says, whichever reader takes it.
TEST(DecodeAckTest, ReadsTheAnswerOrNothing) {
  struct Case {
    std::string body;
    Ack want;
  };
  const std::vector<Case> cases = {
      {R"({"template_id":"tpl_1","alerted":true})", {"tpl_1", true}},
      {R"({"alerted":false,"template_id":"bench"})", {"bench", false}},
      {" \r\n\t{ \"template_id\" : \"a b\" , \"alerted\" : true } \n", {"a b", true}},
      {R"({"template_id":"t"})", {"t", false}},
      {R"({"alerted":true})", {"", true}},
      {R"({})", {}},
      {R"({"template_id":null,"alerted":null})", {}},
      {R"({"template_id":"t","alerted":null})", {"t", false}},
      {R"({"template_id":"","alerted":true})", {"", true}},
      {R"({"other":"x","template_id":"t","more":false,"alerted":true})", {"t", true}},
      // Other members of any kind are passed over.
      {R"({"template_id":"t","alerted":true,"n":1.5,"list":[1,{"a":null}],"o":{"x":"y"}})", {"t", true}},
      // A repeated key counts by its last value, of whatever kind.
      {R"({"template_id":"first","template_id":"last"})", {"last", false}},
      {R"({"alerted":5,"alerted":true,"template_id":"t"})", {"t", true}},
      {R"({"alerted":true,"alerted":"no"})", {}},
      // Wrong kinds: the whole answer is empty.
      {R"({"template_id":5,"alerted":true})", {}},
      {R"({"template_id":"t","alerted":"true"})", {}},
      {R"({"template_id":["t"],"alerted":true})", {}},
      {R"({"template_id":"t","alerted":1})", {}},
      // Escapes and text outside ASCII are read as JSON reads them.
      {R"({"template_id":"tpl\u005f1\n\"q\"","alerted":true})", {"tpl_1\n\"q\"", true}},
      {"{\"template_id\":\"caf\xc3\xa9\",\"alerted\":true}", {"caf\xc3\xa9", true}},
      {R"({"templ\u0061te_id":"t","alerted":true})", {"t", true}},
      {"{\"template_id\":\"t\x7f\",\"alerted\":true}", {"t\x7f", true}},
      {"\xef\xbb\xbf{\"template_id\":\"t\"}", {"t", false}},
      // Not one JSON object: nothing.
      {"", {}},
      {"null", {}},
      {R"(["template_id","t"])", {}},
      {R"("template_id")", {}},
      {R"({"template_id":"t","alerted":true} x)", {}},
      {R"({"template_id":"t","alerted":true}{})", {}},
      {R"({"template_id":"t","alerted":true)", {}},
      {R"({"template_id":"t",})", {}},
      {R"({"template_id":"t" "alerted":true})", {}},
      {R"({"template_id":"tp)", {}},
      {R"({template_id:"t"})", {}},
      {R"({"template_id":'t'})", {}},
      {R"({"alerted":tru})", {}},
      {R"({"alerted":True})", {}},
      {"{\"template_id\":\"a\tb\"}", {}},
      {"{\"template_id\":\"\xff\"}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(DecodeAck(c.body), c.want);
  }
}

}  // namespace
}  // namespace rarada::report

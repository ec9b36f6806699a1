#include "cmd/rarada/sentence_handler.h"

#include <gtest/gtest.h>

#include <memory>

#include "cmd/rarada/test_output.h"

namespace rarada::cmd {
namespace {

TEST(SentenceHandlerTest, WritesWarningsAsBareSentencesAndDropsTheRest) {
  StringOutput out;
  base::Logger log(std::make_shared<SentenceHandler>(out));
  log.Debug("debug line");
  log.Info("The Quorlane server accepts this agent again; sending the kept results now.", {{"version", "0.5.0"}});
  log.Warn("Please update the server soon.", {{"supported_zarn_min", "0.0.0"}});
  log.Error("Results are being kept.", {{"min_version", "0.6.0"}});
  log.With({{"check", "web"}}).Warn("Second warning.");
  EXPECT_EQ(out.Text(), "Please update the server soon.\nSecond warning.\n");
}

TEST(SentenceHandlerTest, FailedWriteIsIgnored) {
  FailingOutput out;
  base::Logger log(std::make_shared<SentenceHandler>(out));
  log.Warn("lost");
  EXPECT_EQ(out.Writes(), 1);
}

}  // namespace
}  // namespace rarada::cmd

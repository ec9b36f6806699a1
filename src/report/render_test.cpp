#include "report/render.h"

#include <gtest/gtest.h>

#include <string>

namespace rarada::report {
namespace {

TEST(RenderTest, ObservationBecomesEvent) {
  sensor::Observation obs;
  obs.kind = "listening-port-drift";
  obs.status = "degraded";
  obs.message = " port 22 opened ";
  obs.keys = {{"kind", "old"}, {"sensor_id", "spoofed"}, {"port", std::int64_t{22}}, {"procs", base::ValueList{"sshd"}}};
  auto event = Render("listeningports", "lp1", obs);
  ASSERT_TRUE(event.has_value()) << event.error().Text();
  EXPECT_EQ(event->message, " port 22 opened ");
  EXPECT_EQ(event->level, 300);
  EXPECT_EQ(event->keys, (base::ValueMap{{"kind", "listening-port-drift"},
                                        {"port", std::int64_t{22}},
                                        {"procs", base::ValueList{"sshd"}},
                                        {"sensor_id", "lp1"}}));
  EXPECT_EQ(event->tags, (std::vector<std::string>{"kind:listening-port-drift", "sensor:listeningports",
                                                   "sensor_id:lp1", "status:degraded"}));
  EXPECT_EQ(event->assignment_id, "");
  EXPECT_EQ(event->browser, "");
  EXPECT_EQ(event->trigger, "");
}

TEST(RenderTest, LevelByStatusAndUntrimmedKind) {
  struct Case {
    std::string status;
    std::int64_t want_level;
  };
  for (const Case& c : std::vector<Case>{{"up", 200}, {"degraded", 300}, {"down", 400}}) {
    SCOPED_TRACE(c.status);
    auto event = Render("authwatch", "auth", {.kind = " ssh-login ", .status = c.status, .message = "m", .keys = {}});
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->level, c.want_level);
    EXPECT_EQ(event->keys.at("kind"), base::Value(" ssh-login "));
    EXPECT_EQ(event->tags.front(), "kind: ssh-login ");
    EXPECT_EQ(event->tags.back(), "status:" + c.status);
  }
}

TEST(RenderTest, RefusedObservations) {
  struct Case {
    std::string name;
    sensor::Observation obs;
    std::string want;
  };
  std::vector<Case> cases = {
      {"no kind", {.kind = "", .status = "up", .message = "m", .keys = {}}, "sensor observation: kind is required"},
      {"blank kind", {.kind = " \t", .status = "up", .message = "m", .keys = {}}, "sensor observation: kind is required"},
      {"kind checked first", {.kind = "", .status = "bad", .message = "", .keys = {}}, "sensor observation: kind is required"},
      {"blank message", {.kind = "k", .status = "up", .message = "\n ", .keys = {}}, "sensor observation: message is required"},
      {"message before status", {.kind = "k", .status = "bad", .message = "", .keys = {}},
       "sensor observation: message is required"},
      {"capitalised status", {.kind = "k", .status = "Up", .message = "m", .keys = {}},
       "sensor observation: invalid status \"Up\""},
      {"unknown status", {.kind = "k", .status = "warning", .message = "m", .keys = {}},
       "sensor observation: invalid status \"warning\""},
      {"empty status", {.kind = "k", .status = "", .message = "m", .keys = {}}, "sensor observation: invalid status \"\""},
      {"status is not trimmed", {.kind = "k", .status = "up ", .message = "m", .keys = {}},
       "sensor observation: invalid status \"up \""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = Render("s", "id", c.obs);
    ASSERT_FALSE(event.has_value());
    EXPECT_EQ(event.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace rarada::report

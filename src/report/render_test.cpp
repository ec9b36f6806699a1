#include "report/render.h"

#include <gtest/gtest.h>

#include <string>

namespace rarada::report {
namespace {

TEST(RenderTest, ObservationBecomesEvent) {
  sensor::Observation obs;
  obs.kind = "listening-port-drift";
  obs.status = sensor::Status::kDegraded;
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
    sensor::Status status;
    std::string text;
    std::int64_t want_level;
  };
  for (const Case& c : std::vector<Case>{{sensor::Status::kUp, "up", 200},
                                         {sensor::Status::kDegraded, "degraded", 300},
                                         {sensor::Status::kDown, "down", 400}}) {
    SCOPED_TRACE(c.text);
    auto event = Render("authwatch", "auth", {.kind = " ssh-login ", .status = c.status, .message = "m", .keys = {}});
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->level, c.want_level);
    EXPECT_EQ(event->keys.at("kind"), base::Value(" ssh-login "));
    EXPECT_EQ(event->tags.front(), "kind: ssh-login ");
    EXPECT_EQ(event->tags.back(), "status:" + c.text);
  }
}

TEST(RenderTest, RefusedObservations) {
  struct Case {
    std::string name;
    sensor::Observation obs;
    std::string want;
  };
  using sensor::Status;
  // Values outside the enum: what a cast from a stray integer would give.
  const Status bad{};
  const auto past_down = static_cast<Status>(static_cast<int>(Status::kDown) + 1);
  std::vector<Case> cases = {
      {"no kind", {.kind = "", .status = Status::kUp, .message = "m", .keys = {}}, "sensor observation: kind is required"},
      {"blank kind", {.kind = " \t", .status = Status::kUp, .message = "m", .keys = {}},
       "sensor observation: kind is required"},
      {"kind checked first", {.kind = "", .status = bad, .message = "", .keys = {}}, "sensor observation: kind is required"},
      {"blank message", {.kind = "k", .status = Status::kUp, .message = "\n ", .keys = {}},
       "sensor observation: message is required"},
      {"message before status", {.kind = "k", .status = bad, .message = "", .keys = {}},
       "sensor observation: message is required"},
      {"zero status", {.kind = "k", .status = bad, .message = "m", .keys = {}}, "sensor observation: invalid status \"0\""},
      {"status past the last", {.kind = "k", .status = past_down, .message = "m", .keys = {}},
       "sensor observation: invalid status \"4\""},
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

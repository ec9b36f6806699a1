#include "sensor/teststream/teststream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace rarada::sensor::teststream {
namespace {

// Records observations; optionally fails every Emit.
class RecordingEmitter : public Emitter {
 public:
  explicit RecordingEmitter(base::Error fail = {}) : fail_(std::move(fail)) {}

  base::Expected<void> Emit(const base::Context&, Observation observation) override {
    std::lock_guard lock(mu_);
    if (fail_) return base::Fail(fail_);
    observations_.push_back(std::move(observation));
    cv_.notify_all();
    return {};
  }

  void WaitForOne() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !observations_.empty(); });
  }

  std::vector<Observation> Observations() {
    std::lock_guard lock(mu_);
    return observations_;
  }

 private:
  base::Error fail_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Observation> observations_;
};

TEST(TestSensor, EmitsReadyThenWaitsForTheContext) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  RecordingEmitter emitter;
  Sensor sensor;
  std::atomic<bool> returned = false;
  base::Expected<void> result = base::Fail("not returned");

  std::jthread runner([&] {
    result = sensor.Run(ctx, emitter);
    returned = true;
  });
  emitter.WaitForOne();
  EXPECT_FALSE(returned.load()) << "Run returned while its context was alive";
  cancel();
  runner.join();

  EXPECT_TRUE(result.has_value()) << result.error().Text();
  const std::vector<Observation> got = emitter.Observations();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "sensor-health");
  EXPECT_EQ(sensor::StatusText(got[0].status), "up");
  EXPECT_EQ(got[0].message, "test sensor is ready");
  EXPECT_EQ(got[0].keys, (base::ValueMap{{"ready", std::int64_t{1}}}));
}

TEST(TestSensor, EmitErrorIsReturned) {
  // With the context already ended, only the emit error tells the two
  // ways out apart.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  const base::Error full = base::Error::New("queue closed");
  RecordingEmitter emitter(full);

  auto result = Sensor().Run(ctx, emitter);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().SameAs(full));
}

TEST(TestSensor, DescribeAndName) {
  const Sensor sensor;
  EXPECT_EQ(sensor.Name(), "teststream");
  const Descriptor d = sensor.Describe();
  EXPECT_EQ(d.summary, "internal installed-service sensor fixture");
  EXPECT_TRUE(d.requires_.empty());
  EXPECT_FALSE(d.stateful);
  EXPECT_EQ(ConfigurerOf(sensor), nullptr);
}

TEST(TestSensor, ValidateTakesNoParameters) {
  struct Case {
    std::string name;
    Config config;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"empty", Config{}, true},
      {"id and state dir are not examined", Config{.id = "t1", .params = {}, .state_dir = "/x"}, true},
      {"one key", Config{.id = "t1", .params = {{"a", 1}}, .state_dir = ""}, false},
      {"null value", Config{.id = "t1", .params = {{"a", nullptr}}, .state_dir = ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Sensor().Validate(c.config);
    if (c.ok) {
      EXPECT_TRUE(got.has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), "takes no parameters");
    }
  }
}

TEST(TestSensorRegistration, OnlyExactlyOne) {
  struct Case {
    const char* value;  // null: unset
    bool registered;
  };
  const std::vector<Case> cases = {
      {"1", true},    {nullptr, false}, {"", false},   {"true", false},
      {"01", false},  {" 1", false},    {"1 ", false}, {"yes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : std::string("unset"));
    Registry registry;
    ASSERT_TRUE(RegisterTestSensorIfEnabled(registry, c.value).has_value());
    EXPECT_EQ(registry.Lookup("teststream") != nullptr, c.registered);
    EXPECT_EQ(registry.Names().size(), c.registered ? 1u : 0u);
  }
}

TEST(TestSensorRegistration, RegistryErrorIsReturned) {
  Registry registry;
  ASSERT_TRUE(RegisterTestSensorIfEnabled(registry, "1").has_value());
  auto again = RegisterTestSensorIfEnabled(registry, "1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "register sensor \"teststream\": already registered");
}

}  // namespace
}  // namespace rarada::sensor::teststream

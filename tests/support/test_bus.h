// A private D-Bus message bus for one test: a real dbus-daemon listening
// on a socket in a temporary directory, open to every client of this
// machine's user, stopped and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "tests/support/temp_dir.h"

namespace rarada::testing {

class TestBus {
 public:
  // Ready once the daemon has printed the address it listens on.
  static base::Expected<std::unique_ptr<TestBus>> Start();
  ~TestBus();
  TestBus(const TestBus&) = delete;
  TestBus& operator=(const TestBus&) = delete;

  // "unix:path=...,guid=...", for sd_bus_set_address or DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  TestBus() = default;
  TempDir dir_{"rarada-bus"};
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace rarada::testing

// The few pieces of a D-Bus client the systemd source needs, on
// libsystemd's sd-bus: owned connections and messages, the opener seam,
// method calls that end with the caller's context, D-Bus error replies as
// typed errors, and property maps decoded from a{sv}.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct sd_bus;
struct sd_bus_message;

namespace rarada::sensor::servicewatch {

struct BusCloser {
  void operator()(sd_bus* bus) const;  // flushes, closes, drops the reference
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
  void operator()(sd_bus_message* m) const;
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Opens one started client connection; called once per connection wanted.
using OpenBus = std::function<base::Expected<Bus>()>;

// The system bus (DBUS_SYSTEM_BUS_ADDRESS when set, as for every client of it).
base::Expected<Bus> OpenSystemBus();
// The bus at `address` ("unix:path=...").
base::Expected<Bus> OpenBusAt(const std::string& address);

// The payload of an error reply: its D-Bus error name and message. The
// error's text is the message, or the name when there is none.
struct BusError {
  std::string name;
  std::string message;
};

// Sends the method call and waits for its reply (within the bus's default
// reply timeout) or for the end of `ctx`. An error reply is a typed
// BusError; a broken connection is an errno error naming `what`.
base::Expected<Message> Call(const base::Context& ctx, sd_bus* bus, sd_bus_message* call);

// One property value: the kinds the source reads, and for any other type
// only its signature (so it reads as missing).
struct Variant {
  std::string signature;
  std::variant<std::monostate, std::string, std::int32_t, std::uint32_t, std::vector<std::string>> value;
};
using PropertyMap = std::map<std::string, Variant>;

// Reads an a{sv} from the current position of `m`.
base::Expected<PropertyMap> ReadPropertyMap(sd_bus_message* m);

// The readers of single properties: missing or of another type gives the
// empty text, 0 or no list.
std::string StringValue(const PropertyMap& props, const std::string& name);
std::int32_t Int32Value(const PropertyMap& props, const std::string& name);
std::uint32_t Uint32Value(const PropertyMap& props, const std::string& name);
const std::vector<std::string>* StringListValue(const PropertyMap& props, const std::string& name);

}  // namespace rarada::sensor::servicewatch

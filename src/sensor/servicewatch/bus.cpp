#include "sensor/servicewatch/bus.h"

#include <poll.h>

#include <cerrno>
#include <climits>

#include "base/clock.h"
#include "base/context.h"
#include "base/fd.h"
#include "sensor/servicewatch/libsdbus_api.h"

namespace rarada::sensor::servicewatch {
namespace {

base::Error BusErrno(std::string_view what, int r) { return base::ErrnoError(what, r < 0 ? -r : r); }

struct SlotUnref {
  void operator()(sd_bus_slot* s) const { SdBus().sd_bus_slot_unref(s); }
};

struct Pending {
  Message reply;
};

int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  static_cast<Pending*>(userdata)->reply.reset(SdBus().sd_bus_message_ref(m));
  return 0;
}

// Leaves the error reply's name and message in a typed error.
base::Error FromErrorReply(sd_bus_message* reply) {
  const sd_bus_error* e = SdBus().sd_bus_message_get_error(reply);
  BusError payload{.name = e && e->name ? e->name : "", .message = e && e->message ? e->message : ""};
  std::string text = payload.message.empty() ? payload.name : payload.message;
  return base::Error::Typed(std::move(text), std::move(payload));
}

base::Expected<Variant> ReadVariant(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  int r = SdBus().sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return base::Fail(BusErrno("read variant", r));
  if (r == 0 || type != SD_BUS_TYPE_VARIANT || contents == nullptr) return base::Fail("read variant: not a variant");
  Variant v{.signature = contents, .value = std::monostate{}};
  const std::string_view sig = contents;
  if (sig == "s") {
    const char* s = nullptr;
    if ((r = SdBus().sd_bus_message_read(m, "v", "s", &s)) < 0) return base::Fail(BusErrno("read string", r));
    v.value = std::string(s ? s : "");
  } else if (sig == "i") {
    std::int32_t i = 0;
    if ((r = SdBus().sd_bus_message_read(m, "v", "i", &i)) < 0) return base::Fail(BusErrno("read int32", r));
    v.value = i;
  } else if (sig == "u") {
    std::uint32_t u = 0;
    if ((r = SdBus().sd_bus_message_read(m, "v", "u", &u)) < 0) return base::Fail(BusErrno("read uint32", r));
    v.value = u;
  } else if (sig == "as") {
    if ((r = SdBus().sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "as")) < 0) {
      return base::Fail(BusErrno("read list", r));
    }
    char** list = nullptr;
    if ((r = SdBus().sd_bus_message_read_strv(m, &list)) < 0) return base::Fail(BusErrno("read list", r));
    std::vector<std::string> items;
    for (char** p = list; p && *p; ++p) {
      items.emplace_back(*p);
      free(*p);
    }
    free(list);
    if ((r = SdBus().sd_bus_message_exit_container(m)) < 0) return base::Fail(BusErrno("read list", r));
    v.value = std::move(items);
  } else {
    if ((r = SdBus().sd_bus_message_skip(m, "v")) < 0) return base::Fail(BusErrno("skip variant", r));
  }
  return v;
}

template <class T>
const T* Get(const PropertyMap& props, const std::string& name) {
  auto found = props.find(name);
  return found == props.end() ? nullptr : std::get_if<T>(&found->second.value);
}

}  // namespace

void BusCloser::operator()(sd_bus* bus) const { SdBus().sd_bus_flush_close_unref(bus); }
void MessageUnref::operator()(sd_bus_message* m) const { SdBus().sd_bus_message_unref(m); }

base::Expected<Bus> OpenSystemBus() {
  if (auto loaded = LoadLibSdBus(); !loaded) return base::Fail(loaded.error());
  sd_bus* bus = nullptr;
  if (int r = SdBus().sd_bus_open_system(&bus); r < 0) return base::Fail(BusErrno("connect to the system bus", r));
  return Bus(bus);
}

base::Expected<Bus> OpenBusAt(const std::string& address) {
  if (auto loaded = LoadLibSdBus(); !loaded) return base::Fail(loaded.error());
  sd_bus* raw = nullptr;
  if (int r = SdBus().sd_bus_new(&raw); r < 0) return base::Fail(BusErrno("new bus", r));
  Bus bus(raw);
  int r = SdBus().sd_bus_set_address(raw, address.c_str());
  if (r >= 0) r = SdBus().sd_bus_set_bus_client(raw, 1);
  if (r >= 0) r = SdBus().sd_bus_start(raw);
  if (r < 0) return base::Fail(BusErrno("connect to " + address, r));
  return bus;
}

base::Expected<Message> Call(const base::Context& ctx, sd_bus* bus, sd_bus_message* call) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  base::ContextWait wait(ctx);
  auto ctx_fd = wait.Fd();
  if (!ctx_fd) return base::Fail(ctx_fd.error());
  Pending pending;
  sd_bus_slot* raw_slot = nullptr;
  if (int r = SdBus().sd_bus_call_async(bus, &raw_slot, call, OnReply, &pending, 0); r < 0) {
    return base::Fail(BusErrno("send method call", r));
  }
  // Dropping the slot cancels the call, so a reply that comes later finds
  // no callback and no dangling `pending`.
  std::unique_ptr<sd_bus_slot, SlotUnref> slot(raw_slot);
  while (!pending.reply) {
    int r = SdBus().sd_bus_process(bus, nullptr);
    if (r < 0) return base::Fail(BusErrno("process bus", r));
    if (r > 0) continue;
    const int fd = SdBus().sd_bus_get_fd(bus);
    const int events = SdBus().sd_bus_get_events(bus);
    if (fd < 0) return base::Fail(BusErrno("bus descriptor", fd));
    if (events < 0) return base::Fail(BusErrno("bus events", events));
    std::uint64_t until = UINT64_MAX;
    if ((r = SdBus().sd_bus_get_timeout(bus, &until)) < 0) return base::Fail(BusErrno("bus timeout", r));
    const int wait_ms = base::PollTimeoutMs(base::SteadyFromMonotonicMicros(until));
    pollfd fds[2] = {{.fd = fd, .events = static_cast<short>(events), .revents = 0},
                     {.fd = *ctx_fd, .events = POLLIN, .revents = 0}};
    r = ::poll(fds, 2, base::PollTimeoutMs(wait.Until(), wait_ms));
    if (r < 0 && errno != EINTR) return base::Fail(base::ErrnoError("poll bus", errno));
    if (base::Error err = ctx.Err()) return base::Fail(err);
  }
  if (SdBus().sd_bus_message_is_method_error(pending.reply.get(), nullptr)) {
    return base::Fail(FromErrorReply(pending.reply.get()));
  }
  return std::move(pending.reply);
}

base::Expected<PropertyMap> ReadPropertyMap(sd_bus_message* m) {
  PropertyMap props;
  int r = SdBus().sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
  if (r < 0) return base::Fail(BusErrno("read properties", r));
  while ((r = SdBus().sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
    const char* name = nullptr;
    if ((r = SdBus().sd_bus_message_read(m, "s", &name)) < 0) return base::Fail(BusErrno("read property name", r));
    auto value = ReadVariant(m);
    if (!value) return base::Fail(value.error());
    props.insert_or_assign(name ? name : "", std::move(*value));
    if ((r = SdBus().sd_bus_message_exit_container(m)) < 0) return base::Fail(BusErrno("read properties", r));
  }
  if (r < 0) return base::Fail(BusErrno("read properties", r));
  if ((r = SdBus().sd_bus_message_exit_container(m)) < 0) return base::Fail(BusErrno("read properties", r));
  return props;
}

std::string StringValue(const PropertyMap& props, const std::string& name) {
  const std::string* s = Get<std::string>(props, name);
  return s ? *s : "";
}

std::int32_t Int32Value(const PropertyMap& props, const std::string& name) {
  const std::int32_t* i = Get<std::int32_t>(props, name);
  return i ? *i : 0;
}

std::uint32_t Uint32Value(const PropertyMap& props, const std::string& name) {
  const std::uint32_t* u = Get<std::uint32_t>(props, name);
  return u ? *u : 0;
}

const std::vector<std::string>* StringListValue(const PropertyMap& props, const std::string& name) {
  return Get<std::vector<std::string>>(props, name);
}

}  // namespace rarada::sensor::servicewatch

// GLib signal handlers are connected through one generic function type;
// casting through void (*)() says the cast is meant (and keeps -Wextra's
// function-type check quiet). The handler's real type must match the signal.
#pragma once

#include <glib-object.h>

namespace brisel::platform {

template <typename F>
GCallback g_callback(F* handler) {
  return reinterpret_cast<GCallback>(reinterpret_cast<void (*)()>(handler));
}

}  // namespace brisel::platform

// gobject.hpp — the owner of a GObject reference in the desktop platform functions.
#pragma once
#include <glib-object.h>

#include <memory>

namespace velloro::platform::desktop {

template <class T> using GObjectPtr = std::unique_ptr<T, decltype([](T* p) {
                                                          if (p) g_object_unref(p);
                                                      })>;

}  // namespace velloro::platform::desktop

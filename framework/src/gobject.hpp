// gobject.hpp — ownership of GObject references.
#pragma once
#include <glib-object.h>

#include <memory>
#include <utility>

namespace velloro::framework::detail {

struct GObjectUnref {
    void operator()(gpointer p) const noexcept {
        if (p) g_object_unref(p);
    }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes a new reference to an object that someone else owns.
template <class T>
GObjectPtr<T> ref(T* p) {
    if (p) g_object_ref(p);
    return GObjectPtr<T>(p);
}

struct GFree {
    void operator()(gpointer p) const noexcept { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

// Owns one reference of a value that is counted or boxed but not a GObject (a GUri, a user script, the
// main loop), released by its own `Unref`.
template <auto Unref> struct UnrefWith {
    template <class T> void operator()(T* p) const noexcept {
        if (p) Unref(p);
    }
};

template <class T, auto Unref>
using RefPtr = std::unique_ptr<T, UnrefWith<Unref>>;

}  // namespace velloro::framework::detail

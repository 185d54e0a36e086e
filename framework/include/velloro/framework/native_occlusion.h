/* native_occlusion.h — the program's native occlusion bridge: plain pointers and a C callback, no
 * toolkit types. `window` is a window's native handle (Window::native_handle). A window counts as
 * occluded while the display server reports it fully covered; where it cannot tell, never. */
#ifndef VELLORO_FRAMEWORK_NATIVE_OCCLUSION_H
#define VELLORO_FRAMEWORK_NATIVE_OCCLUSION_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*velloro_occlusion_callback)(void* context, bool occluded);

/* True when `window` is not null and fully covered; false for null. */
bool velloro_macos_window_is_occluded(void* window);

/* Calls `callback` with `context` on the main thread at every change of the window's visibility, for as
 * long as the window lives and the token is not removed. Null for a null window or callback. The token
 * belongs to the caller; `context` stays the caller's. */
void* velloro_macos_observe_window_occlusion(void* window, void* context, velloro_occlusion_callback callback);

/* Stops the observation and frees the token; nothing for null. Main thread. */
void velloro_macos_remove_occlusion_observer(void* token);

#ifdef __cplusplus
}
#endif

#endif

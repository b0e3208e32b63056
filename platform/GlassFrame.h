#pragma once

#include <cstdint>

namespace platform {

// The window frame drawn by the system's compositor over the border of the
// client area (Windows' glass frame). Elsewhere there is none, and the margins
// stay plain window face.

// True when the system can extend the frame into a window.
bool GlassFrameAvailable();

// Extends the frame of the native window into its client area by the given
// margins in pixels. False when that is not possible; nothing changes then.
bool ExtendFrameIntoClientArea(std::uintptr_t nativeWindow, int left, int right, int top,
                               int bottom);

} // namespace platform

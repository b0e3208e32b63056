/*
 * Extends the window frame into the client area through DWM, and returns false without trying when
 * the window is null or composition is off.
 */
#include "platform/GlassFrame.h"

#include <windows.h>

#include <dwmapi.h>

namespace platform {

bool GlassFrameAvailable() {
    BOOL enabled = FALSE;
    return SUCCEEDED(DwmIsCompositionEnabled(&enabled)) && enabled;
}

bool ExtendFrameIntoClientArea(std::uintptr_t nativeWindow, int left, int right, int top,
                               int bottom) {
    if (!nativeWindow || !GlassFrameAvailable())
        return false;
    // MARGINS is ordered left, right, top, bottom.
    const MARGINS margins{left, right, top, bottom};
    return SUCCEEDED(DwmExtendFrameIntoClientArea(reinterpret_cast<HWND>(nativeWindow), &margins));
}

} // namespace platform

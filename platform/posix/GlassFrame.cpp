/*
 * Reports the glass frame as unavailable and refuses to extend it.
 */
#include "platform/GlassFrame.h"

namespace platform {

bool GlassFrameAvailable() {
    return false;
}

bool ExtendFrameIntoClientArea(std::uintptr_t, int, int, int, int) {
    return false;
}

} // namespace platform

/*
 * Classifies every message as Other without looking at it.
 */
#include "platform/SessionMessages.h"

namespace platform {

SessionMessage ClassifySessionMessage(const void*) {
    return SessionMessage::Other;
}

} // namespace platform

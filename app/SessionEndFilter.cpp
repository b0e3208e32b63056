#include "app/SessionEndFilter.h"

#include "platform/SessionMessages.h"

#include <cstdio>
#include <exception>

bool TSessionEndFilter::nativeEventFilter(const QByteArray&, void* message, qintptr*) {
    if (platform::ClassifySessionMessage(message) == platform::SessionMessage::Other || !onEnd_)
        return false;
    try {
        onEnd_();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "emailClient: ending the session: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "emailClient: ending the session failed\n");
    }
    // The toolkit's own handling (its session manager, the answer to the
    // system) goes on as before.
    return false;
}

// Not a test by itself: a Qt program whose timer handler, code of ours called
// from Qt's event loop, leaks 4 KiB. The sanitizer build runs it with the
// project's leak suppressions, which must not hide the leak (tests/app).

#include <QCoreApplication>
#include <QTimer>

#include <cstring>

namespace {
char* volatile Kept = nullptr;
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTimer::singleShot(0, &app, [&app] {
        char* block = new char[4096];
        std::memset(block, 1, 4096);
        Kept = block;
        Kept = nullptr; // the last pointer is gone: a leak
        app.quit();
    });
    return app.exec();
}

#pragma once

#include <string>

namespace platform {

// Packing must never hold up the machine's own programs: the threads that
// compress and write the attachment yield the processor and the disk to
// every other program, and take them only when nobody else wants them.

// Lowers the calling thread for the rest of its life: the lowest processor
// priority and the idle disk class (POSIX: nice 19 and the idle I/O class;
// Windows: the thread's background mode, which lowers its processor, disk and
// memory priority, or where the system has no such mode the idle thread
// priority). For threads made for background work. False, and the
// reason in *reason, when the system refused a part; the thread then runs on
// at whatever priority it got.
bool MakeThreadBackground(std::string* reason = nullptr);

// The calling thread in background mode for as long as the scope lives, for
// a thread that serves something else afterwards (the transmission thread,
// or the window thread during a test e-mail). POSIX: only the disk class is
// lowered, because an unprivileged thread can never raise its processor
// priority again; Windows: the background mode, ended again. Does nothing
// when active is false.
class BackgroundScope {
public:
    explicit BackgroundScope(bool active);
    ~BackgroundScope();
    BackgroundScope(const BackgroundScope&) = delete;
    BackgroundScope& operator=(const BackgroundScope&) = delete;

private:
    bool active_ = false;
    int saved_ = 0;    // POSIX: the I/O priority to restore; Windows: what was changed
    int priority_ = 0; // Windows: the thread priority to restore
};

} // namespace platform

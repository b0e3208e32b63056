#include "platform/ThreadPriority.h"

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// From the kernel's ioprio interface, which glibc does not wrap.
constexpr int kIoprioWhoProcess = 1; // with id 0: the calling thread
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;
constexpr int kLowestPriority = 19;

int GetIoPriority() {
    return static_cast<int>(syscall(SYS_ioprio_get, kIoprioWhoProcess, 0));
}

bool SetIoPriority(int value) {
    return syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, value) == 0;
}

} // namespace

bool MakeThreadBackground(std::string* reason) {
    bool ok = true;
    std::string why;
    // On Linux the nice value is the thread's own, not the process's.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kLowestPriority) != 0) {
        ok = false;
        why = std::string("the processor priority cannot be lowered: ") + std::strerror(errno);
    }
    // The idle policy on top: a nice-19 thread still takes a slice of a core
    // whenever it wakes; an idle one waits while any other thread can run.
    sched_param param{};
    if (sched_setscheduler(gettid(), SCHED_IDLE, &param) != 0) {
        ok = false;
        if (!why.empty())
            why += "; ";
        why += std::string("the idle processor policy cannot be set: ") + std::strerror(errno);
    }
    if (!SetIoPriority(kIoprioClassIdle << kIoprioClassShift)) {
        if (!why.empty())
            why += "; ";
        why += std::string("the idle disk class cannot be set: ") + std::strerror(errno);
        ok = false;
    }
    if (!ok && reason)
        *reason = why;
    return ok;
}

BackgroundScope::BackgroundScope(bool active) {
    if (!active)
        return;
    saved_ = GetIoPriority();
    if (saved_ < 0)
        return;
    active_ = SetIoPriority(kIoprioClassIdle << kIoprioClassShift);
}

BackgroundScope::~BackgroundScope() {
    if (active_)
        SetIoPriority(saved_);
}

} // namespace platform

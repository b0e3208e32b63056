#pragma once
// What Linux says of a thread's priorities: its nice value as the scheduler
// keeps it (/proc) and its I/O class (ioprio_get), read from outside the code
// that set them.

#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace priority_probe {

constexpr int kIoClassNone = 0;
constexpr int kIoClassBestEffort = 2;
constexpr int kIoClassIdle = 3;

constexpr int kPolicyIdle = 5; // SCHED_IDLE

struct TaskPriority {
    int nice = -100;
    int policy = -1; // the scheduling policy: 0 normal, 5 idle
    int ioClass = -1;
    int ioLevel = -1;
};

// The threads of this process.
inline std::set<int> Tasks() {
    std::set<int> tasks;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                tasks.insert(std::stoi(entry->d_name));
        closedir(dir);
    }
    return tasks;
}

inline TaskPriority PriorityOf(int tid) {
    TaskPriority p;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close != std::string::npos) {
        // The fields after the name, from the state (field 3) on; nice is
        // 19, the policy 41.
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int n = 3; n <= 41 && fields >> field; ++n) {
            if (n == 19)
                p.nice = std::stoi(field);
            if (n == 41)
                p.policy = std::stoi(field);
        }
    }
    const long io = syscall(SYS_ioprio_get, 1 /* IOPRIO_WHO_PROCESS */, tid);
    if (io >= 0) {
        p.ioClass = static_cast<int>(io >> 13);
        p.ioLevel = static_cast<int>(io & 0x1FFF);
    }
    return p;
}

inline int CurrentTask() {
    return static_cast<int>(gettid());
}

} // namespace priority_probe

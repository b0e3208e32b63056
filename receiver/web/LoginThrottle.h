#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace webserver {

// Failed logins a user name or client address has free; each further one
// doubles the wait before the next try, up to kMaxLoginDelay. A success, or
// an hour without failures, forgets them.
inline constexpr int kFreeLoginFailures = 3;
inline constexpr std::int64_t kMaxLoginDelay = 15 * 60;
inline constexpr std::int64_t kForgetFailuresAfter = 3600;
inline constexpr std::size_t kMaxThrottleEntries = 100000;

// Failed logins per user name and per client address. Contract: entries_
// is guarded by mutex_.
class LoginThrottle {
public:
    // Seconds to wait before the next try with these keys; 0: go ahead.
    std::int64_t Wait(const std::vector<std::string>& keys, std::int64_t now) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::int64_t wait = 0;
        for (const std::string& key : keys) {
            const auto it = entries_.find(key);
            if (it != entries_.end())
                wait = std::max(wait, it->second.Until - now);
        }
        return wait;
    }

    void Failed(const std::vector<std::string>& keys, std::int64_t now) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (entries_.size() >= kMaxThrottleEntries)
            Prune(now);
        for (const std::string& key : keys) {
            Entry& e = entries_[key];
            if (now - e.Last > kForgetFailuresAfter)
                e = Entry{};
            ++e.Failures;
            e.Last = now;
            if (e.Failures > kFreeLoginFailures)
                e.Until = now + std::min<std::int64_t>(kMaxLoginDelay, std::int64_t{1}
                                                                          << std::min(e.Failures - kFreeLoginFailures, 20));
        }
    }

    void Succeeded(const std::vector<std::string>& keys) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& key : keys)
            entries_.erase(key);
    }

private:
    struct Entry {
        int Failures = 0;
        std::int64_t Until = 0;
        std::int64_t Last = 0;
    };
    void Prune(std::int64_t now) {
        for (auto it = entries_.begin(); it != entries_.end();)
            it = it->second.Until <= now ? entries_.erase(it) : std::next(it);
    }
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

} // namespace webserver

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

// Failed logins a key has free; each further one doubles the wait before
// the next try, up to kMaxLoginDelay. A success, or an hour without
// failures, forgets them.
inline constexpr int kFreeLoginFailures = 3;
inline constexpr std::int64_t kMaxLoginDelay = 15 * 60;
inline constexpr std::int64_t kForgetFailuresAfter = 3600;
inline constexpr std::size_t kMaxThrottleEntries = 100000;

// Failed logins per key. The server keys a try by its user name, or by a
// browser's device token when that browser logged in as this user before:
// a stranger's wrong passwords then slow the name for strangers only, and
// never the browsers the user has already used.
//
// A try is counted as failed when it is let through (Begin) and forgotten
// when it succeeds, so that tries arriving at once cannot all pass the
// wait before the first of them is counted. Contract: entries_ is guarded
// by mutex_.
class LoginThrottle {
public:
    // 0: the try may go ahead, and is counted from now on; otherwise the
    // seconds to wait, and nothing is counted.
    std::int64_t Begin(const std::string& key, std::int64_t now) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it != entries_.end() && now - it->second.Last > kForgetFailuresAfter && it->second.Until <= now) {
            entries_.erase(it);
            it = entries_.end();
        }
        if (it != entries_.end() && it->second.Until > now)
            return it->second.Until - now;
        if (it == entries_.end()) {
            MakeRoom(now);
            it = entries_.emplace(key, Entry{}).first;
        }
        Entry& e = it->second;
        ++e.Failures;
        e.Last = now;
        e.Until = now + Delay(e.Failures);
        return 0;
    }

    // A try let through failed: its wait runs from the answer, not from the
    // request, as the password's hash takes its time.
    void Failed(const std::string& key, std::int64_t now) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = entries_.find(key);
        if (it == entries_.end())
            return;
        it->second.Last = std::max(it->second.Last, now);
        if (const std::int64_t delay = Delay(it->second.Failures); delay > 0)
            it->second.Until = std::max(it->second.Until, now + delay);
    }

    void Succeeded(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.erase(key);
    }

    std::size_t Size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        int Failures = 0;
        std::int64_t Until = 0;
        std::int64_t Last = 0;
    };
    static std::int64_t Delay(int failures) {
        if (failures <= kFreeLoginFailures)
            return 0;
        return std::min<std::int64_t>(kMaxLoginDelay, std::int64_t{1}
                                                          << std::min(failures - kFreeLoginFailures, 20));
    }
    // Made-up names must not grow the table without end: the forgotten go
    // first, then the ones quiet longest.
    void MakeRoom(std::int64_t now) {
        if (entries_.size() < kMaxThrottleEntries)
            return;
        for (auto it = entries_.begin(); it != entries_.end();)
            it = it->second.Until <= now && now - it->second.Last > kForgetFailuresAfter ? entries_.erase(it)
                                                                                         : std::next(it);
        if (entries_.size() < kMaxThrottleEntries)
            return;
        // Still full: the tenth quiet longest goes at once, so that a flood
        // costs one pass per many names, not one per name.
        std::vector<std::int64_t> lasts;
        lasts.reserve(entries_.size());
        for (const auto& [key, entry] : entries_)
            lasts.push_back(entry.Last);
        const auto cut = lasts.begin() + static_cast<std::ptrdiff_t>(lasts.size() / 10);
        std::nth_element(lasts.begin(), cut, lasts.end());
        const std::int64_t oldest = *cut;
        for (auto it = entries_.begin(); it != entries_.end();)
            it = it->second.Last <= oldest ? entries_.erase(it) : std::next(it);
    }
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

// The browsers that logged in, each by a random token kept in a cookie, and
// the user it logged in as. Kept in memory: a restart forgets them, and the
// browsers then count as strangers until their next login. Contract:
// devices_ and order_ are guarded by mutex_.
inline constexpr std::size_t kMaxDevices = 10000;

class DeviceTokens {
public:
    // Whether the token is one this server gave to a browser of this user.
    bool Knows(const std::string& token, const std::string& user) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = devices_.find(token);
        return it != devices_.end() && it->second.User == user;
    }
    void Remember(const std::string& token, const std::string& user) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (devices_.count(token))
            return;
        if (devices_.size() >= kMaxDevices) {
            auto oldest = devices_.begin();
            for (auto it = devices_.begin(); it != devices_.end(); ++it)
                if (it->second.Order < oldest->second.Order)
                    oldest = it;
            devices_.erase(oldest);
        }
        devices_[token] = Device{user, ++order_};
    }

private:
    struct Device {
        std::string User;
        std::uint64_t Order = 0;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Device> devices_;
    std::uint64_t order_ = 0;
};

} // namespace webserver

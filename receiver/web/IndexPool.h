#pragma once

#include "receiver/store/Index.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace webserver {

// Index connections for the server's threads: one Index per thread at a
// time (an Index is not shared). Contract: idle_ is guarded by mutex_; a
// lease owns its Index alone until it gives it back; one that saw an error
// is dropped instead, as its connection may be in a broken state.
class IndexPool {
public:
    explicit IndexPool(std::string url) : url_(std::move(url)) {}

    class Lease {
    public:
        Lease(IndexPool& pool, std::unique_ptr<Index> index) : pool_(pool), index_(std::move(index)) {}
        ~Lease() {
            if (!broken_)
                pool_.GiveBack(std::move(index_));
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Index& operator*() { return *index_; }
        void Broken() { broken_ = true; }

    private:
        IndexPool& pool_;
        std::unique_ptr<Index> index_;
        bool broken_ = false;
    };

    std::unique_ptr<Lease> Take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                auto index = std::move(idle_.back());
                idle_.pop_back();
                return std::make_unique<Lease>(*this, std::move(index));
            }
        }
        return std::make_unique<Lease>(*this, Index::Open(url_));
    }

private:
    void GiveBack(std::unique_ptr<Index> index) {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(std::move(index));
    }
    std::string url_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Index>> idle_;
};

} // namespace webserver

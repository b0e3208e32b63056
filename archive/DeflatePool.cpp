#include "archive/DeflatePool.h"

#include "platform/ThreadPriority.h"

#include <cstring>
#include <libdeflate.h>
#include <zlib.h>

namespace {

// zlib, for the few bytes of a tiny file, with the settings of ZIP writers
// built on it: best compression, a 32 KiB window without zlib header or
// trailer, memory level 8.
constexpr int kZlibLevel = 9;
constexpr int kWindowBits = -15;
constexpr int kMemLevel = 8;

class Stream {
public:
    Stream() {
        std::memset(&z_, 0, sizeof z_);
        ok_ = deflateInit2(&z_, kZlibLevel, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) ==
              Z_OK;
    }
    ~Stream() {
        if (ok_)
            deflateEnd(&z_);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    bool Ok() const { return ok_; }
    z_stream* Get() { return &z_; }

private:
    z_stream z_;
    bool ok_ = false;
};

// libdeflate's compressor, one per thread.
class Compressor {
public:
    Compressor() : c_(libdeflate_alloc_compressor(kDeflateLevel)) {}
    ~Compressor() {
        if (c_)
            libdeflate_free_compressor(c_);
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    libdeflate_compressor* Get() { return c_; }

private:
    libdeflate_compressor* c_;
};

// libdeflate's CRC-32 is the ZIP one, measured 2.5 times as fast as zlib's.
std::uint32_t Crc32(const unsigned char* data, std::size_t size) {
    return libdeflate_crc32(0, data, size);
}

void CompressWithLibdeflate(DeflateJob& job, libdeflate_compressor* c) {
    job.crc = Crc32(job.input.get(), job.inputSize);
    // Room for the ending that lets the next chunk follow.
    const std::size_t bound = libdeflate_deflate_compress_bound(c, job.inputSize);
    const std::size_t capacity = bound + 8;
    job.output.reset(new unsigned char[capacity]);
    job.outputSize =
        libdeflate_deflate_compress(c, job.input.get(), job.inputSize, job.output.get(), bound);
    // The bound holds any input, so these are faults, not a full buffer.
    if (job.outputSize == 0 && job.inputSize > 0)
        job.error = "deflate failed";
    else if (!job.final) {
        job.outputSize = ContinueDeflateStream(job.output.get(), job.outputSize, capacity);
        if (job.outputSize == 0)
            job.error = "deflate wrote data that does not inflate";
    }
}

void CompressPiece(DeflateJob& job, z_stream& z) {
    job.crc = Crc32(job.input.get(), job.inputSize);
    if (deflateReset(&z) != Z_OK) {
        job.error = "deflate reset failed";
        return;
    }
    // deflateBound covers a finished stream; a sync flush adds a few bytes more.
    std::size_t capacity = deflateBound(&z, static_cast<uLong>(job.inputSize)) + 64;
    job.output.reset(new unsigned char[capacity]);
    job.outputSize = 0;
    z.next_in = job.input.get();
    z.avail_in = static_cast<uInt>(job.inputSize);
    const int flush = job.final ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        if (job.outputSize == capacity) {
            const std::size_t grown = capacity * 2;
            std::unique_ptr<unsigned char[]> bigger(new unsigned char[grown]);
            std::memcpy(bigger.get(), job.output.get(), job.outputSize);
            job.output = std::move(bigger);
            capacity = grown;
        }
        z.next_out = job.output.get() + job.outputSize;
        z.avail_out = static_cast<uInt>(capacity - job.outputSize);
        const int rc = deflate(&z, flush);
        job.outputSize = capacity - z.avail_out;
        if (rc == Z_STREAM_END)
            break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            job.error = z.msg ? z.msg : "deflate failed";
            return;
        }
        // A sync flush is complete once deflate leaves output space unused.
        if (!job.final && z.avail_in == 0 && z.avail_out > 0)
            break;
    }
}

} // namespace

// Where the last block starts is found by inflating the stream once,
// stopping at each block boundary.
std::size_t ContinueDeflateStream(unsigned char* data, std::size_t size, std::size_t capacity) {
    if (size == 0 || capacity < size + 5)
        return 0;
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit2(&z, kWindowBits) != Z_OK)
        return 0;
    unsigned char scratch[1 << 15];
    z.next_in = data;
    z.avail_in = static_cast<uInt>(size);
    std::size_t header = 0; // bit position of the current block's header
    int padding = -1;       // unused bits in the last byte, once the last block ended
    for (;;) {
        z.next_out = scratch;
        z.avail_out = sizeof scratch;
        const int rc = inflate(&z, Z_BLOCK);
        if (rc != Z_OK && rc != Z_STREAM_END)
            break;
        if (z.data_type & 128) {
            if (z.data_type & 64) {
                padding = z.data_type & 7;
                break;
            }
            header = static_cast<std::size_t>(z.next_in - data) * 8 -
                     static_cast<std::size_t>(z.data_type & 7);
        }
        if (rc == Z_STREAM_END || (z.avail_in == 0 && z.avail_out != 0))
            break;
    }
    const bool whole = padding >= 0 && z.avail_in == 0;
    inflateEnd(&z);
    if (!whole)
        return 0;
    data[header / 8] &= static_cast<unsigned char>(~(1u << (header % 8)));
    // The stored block's three header bits go into the padding when it has
    // room for them, else into one more byte; either way they are zeros.
    data[size - 1] &= static_cast<unsigned char>((1u << (8 - padding)) - 1);
    if (padding < 3)
        data[size++] = 0;
    for (unsigned char b : {0x00, 0x00, 0xFF, 0xFF})
        data[size++] = b;
    return size;
}

DeflatePool::DeflatePool(unsigned threads, bool background)
    : shared_(std::make_shared<Shared>()) {
    if (threads == 0)
        threads = 1;
    threads_.reserve(threads);
    try {
        for (unsigned i = 0; i < threads; ++i)
            threads_.emplace_back([shared = shared_, background] { Run(shared, background); });
        std::unique_lock<std::mutex> lock(shared_->mutex);
        shared_->jobDone.wait(lock, [this] { return shared_->started == threads_.size(); });
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->stopping = true;
        }
        shared_->workAvailable.notify_all();
        for (auto& t : threads_)
            t.join();
        throw;
    }
}

DeflatePool::~DeflatePool() {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->workAvailable.notify_all();
    for (auto& t : threads_) {
        if (abandoned_)
            t.detach();
        else
            t.join();
    }
}

void DeflatePool::Submit(DeflateJob* job) {
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        job->done = false;
        shared_->pending.push_back(job);
    }
    shared_->workAvailable.notify_one();
}

bool DeflatePool::Wait(DeflateJob* job, const std::function<bool()>& stopRequested) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    const auto done = [job] { return job->done; };
    if (!stopRequested) {
        shared_->jobDone.wait(lock, done);
        return true;
    }
    while (!shared_->jobDone.wait_for(lock, kStopPoll, done)) {
        // Asked without the lock: the check is the caller's, and may take its
        // own locks.
        lock.unlock();
        const bool stop = stopRequested();
        lock.lock();
        if (stop)
            return job->done;
    }
    return true;
}

bool DeflatePool::IsDone(DeflateJob* job) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return job->done;
}

void DeflatePool::Abandon() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->pending.clear();
    ++shared_->generation;
    abandoned_ = true;
}

void DeflatePool::Run(const std::shared_ptr<Shared>& shared, bool background) noexcept {
    if (background)
        platform::MakeThreadBackground();
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        ++shared->started;
    }
    shared->jobDone.notify_all();
    Stream stream;
    Compressor compressor;
    for (;;) {
        DeflateJob* job = nullptr;
        std::uint64_t generation = 0;
        // The piece is compressed in a job of the thread's own: the owner may
        // abandon and free its job while this thread compresses.
        DeflateJob work;
        {
            std::unique_lock<std::mutex> lock(shared->mutex);
            shared->workAvailable.wait(lock,
                                       [&] { return shared->stopping || !shared->pending.empty(); });
            if (shared->pending.empty())
                return;
            job = shared->pending.front();
            shared->pending.pop_front();
            generation = shared->generation;
            work.input = std::move(job->input);
            work.inputSize = job->inputSize;
            work.final = job->final;
        }
        try {
            if (work.inputSize >= kTinyFile) {
                if (!compressor.Get())
                    work.error = "not enough memory for deflate";
                else
                    CompressWithLibdeflate(work, compressor.Get());
            } else if (!stream.Ok()) {
                work.error = "not enough memory for deflate";
            } else {
                CompressPiece(work, *stream.Get());
            }
        } catch (const std::exception& e) {
            work.error = e.what();
        } catch (...) {
            work.error = "compression failed";
        }
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            if (generation != shared->generation)
                continue; // abandoned: the job may be gone; the piece goes with work
            work.done = true;
            *job = std::move(work);
        }
        shared->jobDone.notify_all();
    }
}

/*
 * Appends encoded records to a memory buffer under a mutex, while one writer thread swaps the
 * buffer out and writes it to the file, so callers never wait for the disk. Recording ends for
 * good when the buffer would pass its limit or a write fails; later records are then dropped
 * silently. The destructor lets the writer drain what is buffered before the file is closed.
 */
#include "recorder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ibkr/codec.hpp"
#include "log.hpp"

namespace tavrin::sim {

namespace {
constexpr std::string_view kTarget = "tavrin_sim";
}  // namespace

// Nanoseconds on a clock that setting the system time does not move, so differences between
// records hold; 2 s and 5 ns give 2'000'000'005.
std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Time since the Unix epoch, which can jump when the system clock is set; records carry it beside
// the monotonic time.
std::int64_t wall_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

namespace {

// Opens a file of our own at `path` that did not exist, never through a link; 0600 because a
// recording holds account ids and every request.
int create_exclusive(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Replaces whatever is at `path` by a new empty file: created under a fresh name beside it and
// renamed over, so the old file is never opened and a planted link is replaced, not followed.
Result<int> create_replacing(const std::string& path) {
    // Keeps the directory of `path`, slash included: "/data/a.rec" gives
    // "/data/.tavrin-rec-XXXXXX", and a bare name stays in the current directory. rename() cannot
    // cross file systems, so the temporary file has to be beside its target.
    const auto slash = path.rfind('/');
    std::string temporary =
        (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
        ".tavrin-rec-XXXXXX";
    // Replaces the X's in the string itself, so `temporary` holds the real name for the rename and
    // unlink below.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0) {
        return make_error(std::strerror(errno));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved first, because close() and unlink() may overwrite errno.
        const int e = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return make_error(std::strerror(e));
    }
    // The descriptor follows the file through the rename, so it now writes to `path`.
    return fd;
}

}  // namespace

Result<std::unique_ptr<Recorder>> Recorder::create(const std::string& path, std::string upstream,
                                                   Existing existing, std::size_t max_buffered) {
    // Checked before the file is touched, so a refusal leaves an existing recording as it was.
    if (upstream.size() > kMaxUpstreamLength) {
        return make_error(fmt::format("Cannot record to {}: the upstream name is over {} bytes",
                                      path, kMaxUpstreamLength));
    }
    int fd = -1;
    if (existing == Existing::replace) {
        auto created = create_replacing(path);
        if (!created) {
            return make_error(fmt::format("Cannot record to {}: {}", path, created.error()));
        }
        fd = created.value();
    } else {
        fd = create_exclusive(path);
        if (fd < 0 && errno == EEXIST) {
            return make_error(fmt::format(
                "Cannot record to {}: the file exists (give --force to replace it)", path));
        }
        if (fd < 0) {
            return make_error(fmt::format("Cannot record to {}: {}", path, std::strerror(errno)));
        }
    }
    return std::make_unique<Recorder>(fd, path, std::move(upstream), max_buffered);
}

Recorder::Recorder(int fd, std::string name, std::string upstream, std::size_t max_buffered)
    : fd_(fd), name_(std::move(name)), max_buffered_(max_buffered) {
    RecordingHeader header;
    header.server_version = ibkr::max_server_version;
    header.start_wall_ns = wall_ns();
    header.start_mono_ns = monotonic_ns();
    header.upstream = std::move(upstream);
    // In the buffer before the writer starts and before anyone can call record(), so the header is
    // always the first thing in the file.
    buffer_ = encode_header(header);
    writer_ = std::thread([this] { write_loop(); });
}

// The writer returns only on an empty buffer or a failed write, so joining it flushes the rest;
// the descriptor must stay open until then.
Recorder::~Recorder() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join();
    ::close(fd_);
}

void Recorder::record(RecordKind kind, std::uint32_t session, std::string_view data) {
    record(Record{kind, session, monotonic_ns(), wall_ns(), data});
}

void Recorder::record(const Record& record) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        // Reaching the limit exactly is allowed: with 900 of 1000 bytes waiting, a record of 100
        // with its overhead still fits and one of 101 ends the recording.
        if (buffer_.size() + kRecordOverhead + record.data.size() > max_buffered_) {
            // Whole records only, so the file stays readable; a last small record says why it
            // ends here.
            stopped_ = true;
            const auto why =
                fmt::format("the disk did not keep up ({} bytes waiting)", buffer_.size());
            // Goes in past the limit on purpose, under session 0 and with the times of the record
            // it displaces.
            append_record(buffer_,
                          Record{RecordKind::stopped, 0, record.mono_ns, record.wall_ns, why});
            log::error(kTarget, "Recording to {} stopped: {}; the file holds everything before",
                       name_, why);
        } else {
            append_record(buffer_, record);
        }
    }
    wake_.notify_one();
}

bool Recorder::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

// Counts what write() has accepted, header included, not what still waits in the buffer.
std::uint64_t Recorder::bytes_written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

void Recorder::write_loop() {
    std::string writing;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !buffer_.empty(); });
            // Empty after the wait means stopping_ is set and nothing is left; with data waiting,
            // the loop writes it first even when stopping.
            if (buffer_.empty()) {
                return;
            }
            writing.clear();
            // The lock is held only for the swap, not for the write, and the two strings trade
            // their storage back and forth.
            std::swap(writing, buffer_);
        }
        std::string_view rest(writing);
        while (!rest.empty()) {
            const auto n = ::write(fd_, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                const int e = errno;
                std::lock_guard lock(mutex_);
                // Already set if the buffer overflowed earlier; that stop has been logged, so this
                // one is not.
                if (!stopped_) {
                    stopped_ = true;
                    log::error(kTarget, "Recording to {} stopped: {}", name_, std::strerror(e));
                }
                // No writer is left to drain it; stopped_ keeps record() from filling it again.
                buffer_.clear();
                return;
            }
            // write() may take only part of the data; the loop goes on with the rest.
            rest.remove_prefix(static_cast<std::size_t>(n));
            std::lock_guard lock(mutex_);
            written_ += static_cast<std::uint64_t>(n);
        }
    }
}

}  // namespace tavrin::sim

/*
 * Turns recordings into bytes and back. The encoders lay out a header and its records field by
 * field, open checks a header at the same fixed offsets and returns a reader placed on the first
 * record, and next moves that reader on one record at a time. The reader and the data of its
 * records are views into the caller's bytes, which must outlive both. read_recording loads a file
 * into a string that can serve as those bytes.
 */
#include "recording.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "ibkr/codec.hpp"

namespace tavrin::sim {

namespace {

// The fixed part of the header, before the upstream text.
constexpr std::size_t kHeaderFixed = 8 + 2 + 2 + 4 + 8 + 8 + 2;
// The header states its own size in 16 bits, so its 34 fixed bytes leave 65535 - 34 = 65501 for
// the upstream text.
static_assert(kMaxUpstreamLength == 0xFFFF - kHeaderFixed);
// A record holds one frame at most, so anything longer is not a record.
constexpr std::size_t kLongestRecord = kRecordOverhead + ibkr::max_frame_length;

// Appends the lowest byte first, whatever the byte order of the machine. The shifts work on the
// unsigned twin of T, so a negative value needs no special case: an int32 of -2 goes out as FE FF
// FF FF.
template <class T>
void put(std::string& out, T value) {
    using U = std::make_unsigned_t<T>;
    auto u = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<char>(u & 0xFF));
        u = static_cast<U>(u >> 8);
    }
}

// The reverse of put, gathering from the highest byte down. It checks no bounds: callers first
// make sure that at + sizeof(T) lies within `bytes`. Without the cast to unsigned char, a byte
// over 0x7F could be sign-extended over the bits already gathered.
template <class T>
T get(std::string_view bytes, std::size_t at) {
    using U = std::make_unsigned_t<T>;
    U u = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) {
        u = static_cast<U>((u << 8) | static_cast<unsigned char>(bytes[at + i]));
    }
    return static_cast<T>(u);
}

}  // namespace

std::string encode_header(const RecordingHeader& header) {
    if (header.upstream.size() > kMaxUpstreamLength) {
        throw std::length_error("recording header: upstream text too long");
    }
    std::string out(kRecordingMagic);
    put<std::uint16_t>(out, static_cast<std::uint16_t>(header.format));
    put<std::uint16_t>(out, static_cast<std::uint16_t>(kHeaderFixed + header.upstream.size()));
    put<std::int32_t>(out, header.server_version);
    put<std::int64_t>(out, header.start_wall_ns);
    put<std::int64_t>(out, header.start_mono_ns);
    put<std::uint16_t>(out, static_cast<std::uint16_t>(header.upstream.size()));
    out += header.upstream;
    return out;
}

void append_record(std::string& out, const Record& record) {
    // The size does not count its own 4 bytes: 25 - 4 = 21 for kind, session and times, plus the
    // data, so 10 bytes of data give 31.
    put<std::uint32_t>(out, static_cast<std::uint32_t>(kRecordOverhead - 4 + record.data.size()));
    out.push_back(static_cast<char>(record.kind));
    put<std::uint32_t>(out, record.session);
    put<std::int64_t>(out, record.mono_ns);
    put<std::int64_t>(out, record.wall_ns);
    out += record.data;
}

Result<RecordingReader> RecordingReader::open(std::string_view bytes) {
    if (bytes.size() < kRecordingMagic.size() ||
        bytes.substr(0, kRecordingMagic.size()) != kRecordingMagic) {
        return make_error("not a Quillmark recording (the file does not start with QUILLREC)");
    }
    // Twelve bytes reach through the format and the header size, which is all that is read before
    // the full length is checked.
    if (bytes.size() < 12) {
        return make_error("the recording's header is cut short");
    }
    RecordingHeader header;
    header.format = get<std::uint16_t>(bytes, 8);
    // Tested before the header size, so that a newer format is reported as newer and not as
    // corrupt.
    if (header.format > kRecordingFormat) {
        return make_error(fmt::format(
            "the recording is in format version {}, newer than this program reads (up to {})",
            header.format, kRecordingFormat));
    }
    const auto header_size = get<std::uint16_t>(bytes, 10);
    if (header.format < 1 || header_size < kHeaderFixed) {
        return make_error(fmt::format("the recording's header is corrupt (format {}, size {})",
                                      header.format, header_size));
    }
    if (bytes.size() < header_size) {
        return make_error("the recording's header is cut short");
    }
    header.server_version = get<std::int32_t>(bytes, 12);
    header.start_wall_ns = get<std::int64_t>(bytes, 16);
    header.start_mono_ns = get<std::int64_t>(bytes, 24);
    const auto upstream_size = get<std::uint16_t>(bytes, 32);
    if (kHeaderFixed + upstream_size > header_size) {
        return make_error("the recording's header is corrupt (upstream longer than the header)");
    }
    header.upstream = std::string(bytes.substr(kHeaderFixed, upstream_size));
    // Records begin where the header says it ends, so bytes between the upstream text and that
    // point are skipped.
    return RecordingReader(std::move(header), bytes, header_size);
}

RecordingReader::Status RecordingReader::next(Record& record) {
    const auto rest = bytes_.size() - offset_;
    if (rest == 0) {
        return Status::end;
    }
    if (rest < 4) {
        return Status::truncated;
    }
    const std::size_t size = get<std::uint32_t>(bytes_, offset_);
    // Comes before the comparison with what is left, so that an impossible size counts as corrupt
    // and not as a file cut short.
    if (size < kRecordOverhead - 4 || size > kLongestRecord) {
        error_ = fmt::format("record at byte {} has an impossible size {}", offset_, size);
        return Status::corrupt;
    }
    if (rest - 4 < size) {
        return Status::truncated;
    }
    const auto at = offset_ + 4;
    const auto kind = static_cast<unsigned char>(bytes_[at]);
    if (kind < 1 || kind > 5) {
        error_ = fmt::format("record at byte {} has an unknown kind {}", offset_, kind);
        return Status::corrupt;
    }
    // Only a record that passed every check is written to `record`. Until then offset_ has not
    // moved either, so calling again after a failure gives the same status.
    record.kind = static_cast<RecordKind>(kind);
    record.session = get<std::uint32_t>(bytes_, at + 1);
    record.mono_ns = get<std::int64_t>(bytes_, at + 5);
    record.wall_ns = get<std::int64_t>(bytes_, at + 13);
    record.data = bytes_.substr(at + kRecordOverhead - 4, size - (kRecordOverhead - 4));
    offset_ = at + size;
    return Status::record;
}

Result<std::string> read_recording(const std::string& path) {
    // Not blocking, so that a FIFO named by mistake is refused below instead of waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return make_error(fmt::format("Cannot open {}: {}", path, std::strerror(errno)));
    }
    // Takes the error number as an argument because the close could overwrite errno before the
    // text is made.
    const auto fail = [&](std::string_view what, int e) {
        ::close(fd);
        return make_error(fmt::format("Cannot {} {}: {}", what, path, std::strerror(e)));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fail("read", errno);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return make_error(fmt::format("Cannot read {}: not a regular file", path));
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    for (;;) {
        // Each pass grows the string by a chunk and trims it to what was read. The loop ends at a
        // read of 0 bytes, not at the size fstat gave, so a file that grows meanwhile is still
        // read to its end.
        const auto had = bytes.size();
        bytes.resize(had + kChunk);
        const auto n = ::read(fd, bytes.data() + had, kChunk);
        if (n < 0 && errno == EINTR) {
            bytes.resize(had);
            continue;
        }
        if (n < 0) {
            return fail("read", errno);
        }
        bytes.resize(had + static_cast<std::size_t>(n));
        if (n == 0) {
            break;
        }
    }
    ::close(fd);
    return bytes;
}

}  // namespace tavrin::sim

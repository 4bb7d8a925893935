// --inspect and --dump: what a recording holds, told safely whatever its bytes are. A recording
// is a file anyone may have written, its texts came from peers, and it may be cut while read.
#include "inspect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "ibkr/messages.hpp"
#include "recorder.hpp"
#include "recording.hpp"
#include "sim_harness.hpp"
#include "temporary_directory.hpp"

namespace tavrin::sim {
namespace {

using namespace tavrin::sim::testing;

// Recordings are built in memory: encode_header gives the leading bytes, then append adds records
// to the same string, so they stand in the order of the calls. The finished string goes through
// inspect_recording or dump_recording into captured text, where the tests look for exact
// fragments, or to RecordingReader::open when the header alone is at stake. Only the last test
// uses real files, to cut one between two reads. Expected numbers follow from the fixed times and
// sizes in the helpers, so changing a helper's default can break several tests.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Drops the four-byte length prefix, because the records built here hold bare payloads. A frame
// shorter than four bytes makes substr throw std::out_of_range.
std::string payload_of(const std::string& frame) {
    return frame.substr(4);
}

RecordingHeader header_at(std::int64_t start_mono_ns, std::string upstream = "gateway:4001") {
    RecordingHeader header;
    header.server_version = 193;
    // 1,700,000,000 seconds after 1970 is 2023-11-14 22:13:20 UTC, the time the header-only test
    // expects to see printed.
    header.start_wall_ns = 1'700'000'000'000'000'000;
    header.start_mono_ns = start_mono_ns;
    header.upstream = std::move(upstream);
    return header;
}

void append(std::string& file, RecordKind kind, std::int64_t mono_ns, std::string_view data,
            std::int64_t wall_ns = 1'700'000'000'000'000'000, std::uint32_t session = 1) {
    // Record is filled by position, and its order differs from the parameters above: session comes
    // second here. Both times are std::int64_t, so swapping them would still compile.
    append_record(file, Record{kind, session, mono_ns, wall_ns, data});
}

// A session's opening: address, version range, handshake reply.
void open_session(std::string& file, std::int64_t mono_ns, std::string_view peer = "10.0.0.1:5000",
                  std::string_view range = "v176..193") {
    append(file, RecordKind::session_opened, mono_ns, peer);
    append(file, RecordKind::from_client, mono_ns, range);
    // The length is given because the text holds NUL bytes: without it the view would end after
    // "193". This is also a gateway record, so each opened session adds one to the count of frames
    // from the gateway.
    append(file, RecordKind::from_gateway, mono_ns, std::string_view("193\0x\0", 6));
}

using Printer = Result<void> (*)(std::string_view, std::FILE*);

std::string printed(Printer print, std::string_view recording) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = ::open_memstream(&text, &size);
    const auto result = print(recording, out);
    // open_memstream sets text and size reliably only after a flush or close, so the stream is
    // closed before they are read. The buffer comes from malloc and is the caller's to free.
    std::fclose(out);
    std::string lines(text, size);
    std::free(text);
    EXPECT_TRUE(result) << result.error();
    return lines;
}

ib::ErrorMessage error_message(std::string text) {
    ib::ErrorMessage m;
    m.id = 3;
    m.code = 2152;
    m.message = std::move(text);
    return m;
}

// Escapes reach a terminal from every text of a file: the client's version text, the peer's
// address, the upstream name, the gateway's error texts (whose \u escapes decode to C1 controls),
// the symbols asked for, and the reasons a session ended.
TEST(Inspect, NoTextOfTheFileReachesTheTerminalRaw) {
    // The literal is split because a hex escape takes in every hex digit after it: unsplit, \x9b
    // would swallow the 2 of "2J". The version range below is split for the same reason.
    std::string file = encode_header(header_at(0,
                                               "gw\xc2\x9b"
                                               "2J:4001"));
    open_session(file, 1, "10.0.0.1:5000\x1b]0;owned\x07",
                 "v176..193\x9b"
                 "31m");
    append(file, RecordKind::from_client, 2, payload_of(depth_request(3, "AB\x1b[2J", 10)));
    // The message holds a backslash, a u and four digits, not a control byte. Decoded, U+009B is
    // the two UTF-8 bytes C2 9B, which is why the dump must show them as \xc2\x9b.
    append(file, RecordKind::from_gateway, 3,
           payload_of(ib::encode(error_message("smart depth\\u009b6n"), 193)));
    append(file, RecordKind::session_closed, 4, "gateway: reset\r\nforged line\x90");
    for (const auto print : {&inspect_recording, &dump_recording}) {
        const auto lines = printed(print, file);
        for (const char c : lines) {
            // The range test holds whether char is signed or not: a byte such as 0x9b is either
            // negative and below 0x20, or above 0x7f. DEL, 0x7f itself, is refused too.
            EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f))
                << "byte " << int(static_cast<unsigned char>(c)) << " in:\n"
                << lines;
        }
        EXPECT_NE(lines.find("10.0.0.1:5000\\x1b]0;owned\\x07"), std::string::npos) << lines;
        EXPECT_NE(lines.find("gateway: reset\\r\\nforged line\\x90"), std::string::npos) << lines;
        // The two printers tell different things: upstream and symbols are looked for in the
        // summary, version range, error text and row count in the dump. The two checks above apply
        // to both.
        if (print == &inspect_recording) {
            EXPECT_NE(lines.find("from gw\\xc2\\x9b2J:4001"), std::string::npos) << lines;
            EXPECT_NE(lines.find("symbols: AB\\x1b[2J;"), std::string::npos) << lines;
        } else {
            EXPECT_NE(lines.find("version range v176..193\\x9b31m"), std::string::npos) << lines;
            EXPECT_NE(lines.find("smart depth\\xc2\\x9b6n"), std::string::npos) << lines;
            EXPECT_NE(lines.find("AB\\x1b[2J rows=10"), std::string::npos) << lines;
        }
    }
}

TEST(Inspect, EverySymbolAskedForIsListedOnce) {
    std::string file = encode_header(header_at(0));
    open_session(file, 1);
    append(file, RecordKind::from_client, 2, payload_of(depth_request(3, "AAPL", 10)));
    // "A" is asked for after "AAPL" yet expected first, so the list is sorted rather than in order
    // of asking. It is also a prefix of "AAPL": finding repeats by searching the joined text would
    // lose it.
    append(file, RecordKind::from_client, 3, payload_of(trades_request(4, "A")));
    append(file, RecordKind::from_client, 4, payload_of(depth_request(5, "AAPL", 10)));
    const auto lines = printed(&inspect_recording, file);
    EXPECT_NE(lines.find("symbols: A, AAPL;"), std::string::npos) << lines;
}

TEST(Inspect, ARecordingWithoutRecordsStillTellsItsHeader) {
    const auto lines = printed(&inspect_recording, encode_header(header_at(0)));
    // The 46 bytes are the 12 characters of "gateway:4001" and 34 bytes of other header fields.
    EXPECT_NE(
        lines.find("recorded 2023-11-14 22:13:20.000Z from gateway:4001, 46 bytes, 0 records"),
        std::string::npos)
        << lines;
}

// Times are any 64-bit values the file holds: spans saturate instead of wrapping round, a gateway
// frame at monotonic 0 is a frame like any other, and times before 1970 read as such.
TEST(Inspect, TimesAtTheEdgesOfTheirRangeReadSoundly) {
    const auto notice = payload_of(ib::encode(error_message("ok"), 193));
    std::string file = encode_header(header_at(kMin));
    open_session(file, kMin);
    // The true span from kMin to kMax is 2^64 - 1 ns, which no signed 64-bit value holds.
    // Saturated, it is 9223372036854775807 ns, printed as 9223372036.855s with three decimals and
    // 9223372036.854776s with six.
    append(file, RecordKind::from_gateway, kMax, notice);
    append(file, RecordKind::session_closed, kMax, "done");
    std::string zero = encode_header(header_at(0));
    open_session(zero, 0, "10.0.0.2:1", "v176..193");
    // The gap runs from the handshake reply at monotonic 0 to this frame, 2 s later; taking 0 for
    // "no frame yet" would lose it. The wall time of -1 ns must round down to 23:59:59.999, as
    // rounding toward zero would print 1970.
    append(zero, RecordKind::from_gateway, 2'000'000'000, notice, -1);

    const auto edges = printed(&inspect_recording, file);
    EXPECT_NE(edges.find("to +9223372036.855s (9223372036.855s)"), std::string::npos) << edges;
    EXPECT_NE(edges.find("gaps over 1 s in the gateway's stream: 1, longest 9223372036.855s"),
              std::string::npos)
        << edges;
    const auto from_zero = printed(&inspect_recording, zero);
    EXPECT_NE(from_zero.find("gaps over 1 s in the gateway's stream: 1, longest 2.000s at "
                             "1969-12-31 23:59:59.999Z"),
              std::string::npos)
        << from_zero;
    EXPECT_NE(printed(&dump_recording, file).find("+9223372036.854776s session 1 closed: done"),
              std::string::npos);
}

TEST(Inspect, AHeaderWhoseUpstreamOverrunsItIsRefused) {
    std::string file = encode_header(header_at(0, "gateway:4001"));
    file[32] = 13;  // the upstream's length, one past the header's end
    const auto reader = RecordingReader::open(file);
    ASSERT_FALSE(reader);
    EXPECT_NE(reader.error().find("upstream longer than the header"), std::string::npos);
    RecordingHeader too_long;
    too_long.upstream.assign(kMaxUpstreamLength + 1, 'g');
    EXPECT_THROW(encode_header(too_long), std::length_error);
    // One character fewer is exactly the limit, which must be accepted and come back unchanged.
    too_long.upstream.pop_back();
    EXPECT_EQ(RecordingReader::open(encode_header(too_long)).value().header().upstream,
              too_long.upstream);
}

// A recording cut under its reader (rotated, cleaned up) must not kill the reader: what was read
// stays readable, and a later read ends where the file now ends.
TEST(Inspect, ARecordingCutUnderItsReaderIsReadUpToWhereItWas) {
    TemporaryDirectory dir;
    const auto path = dir.path + "/cut.qrec";
    std::string file = encode_header(header_at(0));
    open_session(file, 1);
    for (int i = 0; i < 2000; ++i) {
        append(file, RecordKind::from_gateway, 2 + i, std::string(4000, 'x'));
    }
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(file.data(), 1, file.size(), f);
        std::fclose(f);
    }
    const auto read = read_recording(path);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(::truncate(path.c_str(), 100), 0);
    // The 2001 frames are the 2000 appended above and the handshake reply from open_session. They
    // must still be there although the file now holds 100 bytes.
    EXPECT_NE(printed(&inspect_recording, read.value()).find("2001 from the gateway"),
              std::string::npos);
    const auto cut = read_recording(path);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut.value().size(), 100u);
    // Of the 100 bytes left, 46 are the header, and the other 54 end partway through a record.
    EXPECT_NE(printed(&inspect_recording, cut.value()).find("cut inside a record"),
              std::string::npos);

    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // reader that did not guard against it would hang the test instead of failing it.
    const auto fifo = dir.path + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& not_a_file : {fifo, dir.path}) {
        const auto refused = read_recording(not_a_file);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().find("not a regular file"), std::string::npos) << refused.error();
    }
}

}  // namespace
}  // namespace tavrin::sim

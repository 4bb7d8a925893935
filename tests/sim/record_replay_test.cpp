// Recording and replay: the file survives being cut, refuses what it cannot read, and a session
// recorded through the proxy replays as the same gateway frames.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "on_thread.hpp"
#include "proxy.hpp"
#include "recorder.hpp"
#include "recording.hpp"
#include "replay_server.hpp"
#include "sim_harness.hpp"

namespace tavrin::sim {
namespace {

using namespace tavrin::sim::testing;

// A header and three records. The last one's data is 6 bytes long, a size the tests below rely on
// when they count back from the end of the file.
std::string small_recording() {
    RecordingHeader header;
    header.server_version = 193;
    header.start_wall_ns = 1'700'000'000'000'000'000;
    header.start_mono_ns = 5;
    header.upstream = "gateway:4001";
    std::string file = encode_header(header);
    append_record(file, {RecordKind::session_opened, 1, 6, 7, "127.0.0.1:5000"});
    append_record(file, {RecordKind::from_client, 1, 8, 9, "v176..193"});
    // The explicit length keeps the zero bytes: built from the bare literal, the view would end at
    // the first one and hold only 193.
    append_record(file, {RecordKind::from_gateway, 1, 10, 11, std::string_view("193\0x\0", 6)});
    return file;
}

// Reads records until the reader gives any other status, which is left in `status` so that the
// caller can tell a clean end from a cut or corrupt file.
std::vector<std::string> data_of(std::string_view file, RecordingReader::Status& status) {
    auto reader = RecordingReader::open(file);
    EXPECT_TRUE(reader) << reader.error();
    std::vector<std::string> out;
    Record r;
    while ((status = reader.value().next(r)) == RecordingReader::Status::record) {
        out.emplace_back(r.data);
    }
    return out;
}

TEST(Recording, AFileCutInsideItsLastRecordReadsUpToThePreviousOne) {
    const auto file = small_recording();
    RecordingReader::Status status{};
    const auto whole = data_of(file, status);
    EXPECT_EQ(status, RecordingReader::Status::end);
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(whole[2], std::string("193\0x\0", 6));
    // The loop stops one byte short of the whole record. Cutting all of last_size would leave a
    // file that ends neatly after its second record, which is not a truncated one.
    const auto last_size = kRecordOverhead + 6;
    for (std::size_t cut = 1; cut < last_size; ++cut) {
        const auto read = data_of(std::string_view(file).substr(0, file.size() - cut), status);
        EXPECT_EQ(status, RecordingReader::Status::truncated) << "cut " << cut;
        EXPECT_EQ(read, std::vector<std::string>(whole.begin(), whole.begin() + 2)) << cut;
    }
}

TEST(Recording, RefusesWhatItCannotReadWithAClearError) {
    auto newer = small_recording();
    // Byte 8 comes right after the eight-byte mark that the first case below overwrites, and holds
    // the low byte of the format version.
    newer[8] = 2;
    auto bad_record = small_recording();
    // Going back over the 6 data bytes and the overhead gives the start of the last record, and
    // its kind lies 4 bytes further in.
    bad_record[bad_record.size() - 6 - kRecordOverhead + 4] = 9;  // the last record's kind
    const struct {
        const char* what;
        std::string file;
        const char* error;
    } cases[] = {
        {"not a recording", "QUILLRAC" + small_recording().substr(8), "not a Quillmark recording"},
        {"empty", "", "not a Quillmark recording"},
        {"newer format", newer, "format version 2, newer than this program reads (up to 1)"},
        {"cut header", small_recording().substr(0, 20), "header is cut short"},
    };
    for (const auto& c : cases) {
        const auto reader = RecordingReader::open(c.file);
        ASSERT_FALSE(reader) << c.what;
        EXPECT_NE(reader.error().find(c.error), std::string::npos)
            << c.what << ": " << reader.error();
    }
    RecordingReader::Status status{};
    // An unknown kind costs only the record that has it: the two before it are still read, and the
    // status is corrupt, not truncated.
    EXPECT_EQ(data_of(bad_record, status).size(), 2u);
    EXPECT_EQ(status, RecordingReader::Status::corrupt);
}

// A disk that takes nothing: the recorder never holds back its caller, stops at its bound and
// leaves a file that reads up to where it stopped.
TEST(Recording, ADiskThatDoesNotKeepUpStopsTheRecordingNotTheCaller) {
    // A pipe takes a limited amount and then blocks its writer. With nobody reading, the
    // recorder's 256 KiB bound fills after a few hundred 1000-byte frames, far below the 100000
    // that guards against an endless loop.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    auto recorder =
        std::make_unique<Recorder>(pipe_fds[1], "a pipe nobody reads", "gateway:4001", 256 * 1024);
    const std::string frame(1000, 'x');
    int recorded = 0;
    while (!recorder->stopped()) {
        recorder->record(RecordKind::from_gateway, 1, frame);
        ++recorded;
        ASSERT_LT(recorded, 100000) << "the recorder never stopped";
    }
    std::string file;
    // The drain has to run before the recorder is destroyed: the destructor writes what is still
    // held, and would wait forever on a full pipe. read() gives 0, ending the thread, once the
    // write end is closed.
    std::thread drain([&] {
        char buffer[65536];
        ssize_t n = 0;
        while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
            file.append(buffer, static_cast<std::size_t>(n));
        }
    });
    recorder.reset();  // writes what it holds, closes the pipe
    drain.join();
    ::close(pipe_fds[0]);
    RecordingReader::Status status{};
    const auto read = data_of(file, status);
    EXPECT_EQ(status, RecordingReader::Status::end);
    ASSERT_FALSE(read.empty());
    EXPECT_NE(read.back().find("did not keep up"), std::string::npos);
    // The call that brings the stop is counted but its frame is not kept, and the note takes its
    // place: 300 calls would leave 299 frames and one note.
    EXPECT_EQ(read.size(), static_cast<std::size_t>(recorded));  // the frames that fitted, and
                                                                 // the note of the stop
}

// Logs in and asks for ABAT's details, depth and trades in one write, as the viewer does.
// The simulator, with the recording proxy in front of it writing to `path`.
struct RecordingProxy {
    RecordingProxy(const SimConfig& config, int fd, const char* path)
        : sim(config),
          recorder(fd, path, "127.0.0.1", Recorder::kDefaultBuffer),
          proxy([this](asio::io_context& io) {
              ProxyConfig proxy_config;
              proxy_config.port = 0;
              proxy_config.upstream_host = "127.0.0.1";
              proxy_config.upstream_port = sim.port();
              return Proxy::create(io, proxy_config, &recorder);
          }) {}
    // The order matters: the proxy needs the simulator's port and a pointer to the recorder.
    // Destruction runs the other way, so the proxy's thread is joined before the recorder and the
    // simulator go.
    RunningSim sim;
    Recorder recorder;
    OnThread<Proxy> proxy;
};

// Uses three ids in a row, first_id to first_id + 2, so a caller's own requests must start after
// them.
void subscribe(Client& client, std::int32_t first_id) {
    client.login(7);
    client.send(details_request(first_id, "ABAT") + depth_request(first_id + 1, "ABAT", 10) +
                trades_request(first_id + 2, "ABAT"));
}

// Clears the request id so that messages from sessions with different ids compare equal: an error
// for request 1 and its replay for request 101 both get id 0. An id of -1 belongs to no request
// and is kept, so a mix-up of the two kinds still shows.
ib::ServerMessage without_request(ib::ServerMessage message) {
    std::visit(
        [](auto& m) {
            if constexpr (requires { m.req_id; }) {
                m.req_id = 0;
            } else if constexpr (requires {
                                     m.id;
                                     m.code;
                                 }) {
                m.id = m.id == -1 ? -1 : 0;
            }
        },
        message);
    return message;
}

TEST(RecordAndReplay, ARecordedSessionReplaysAsTheSameGatewayFrames) {
    // mkstemp writes the final name over the X's, so this must be a writable array. The recorder
    // takes the descriptor over and closes it.
    char path[] = "/tmp/tavrin-recording-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::vector<ib::ServerMessage> recorded;
    {
        SimConfig config;
        config.seed = 42;
        config.depth_rate = 20000;
        config.trade_rate = 2000;
        RecordingProxy recording(config, fd, path);
        Client client(recording.proxy.service->port());
        subscribe(client, 1);
        int depth = 0;
        int trades = 0;
        // Both counts must be reached, so the recording is sure to hold either stream whichever
        // comes faster.
        while (depth < 500 || trades < 20) {
            const auto r = client.receive();
            ASSERT_TRUE(std::holds_alternative<ib::ServerMessage>(r));
            const auto& m = std::get<ib::ServerMessage>(r);
            depth += std::holds_alternative<ib::MarketDepthL2>(m);
            trades += std::holds_alternative<ib::TickByTickLast>(m);
        }
        client.socket().close();
        // Waits until the simulator has seen the session close before the block's end tears the
        // proxy down. Leaving the block also destroys the recorder, which writes out the rest of
        // the file before it is read below.
        recording.sim.wait_closed(1);
    }
    auto file = read_recording(path);
    ASSERT_TRUE(file) << file.error();
    // What the gateway sent after the log-in, as recorded.
    {
        auto reader = RecordingReader::open(file.value());
        ASSERT_TRUE(reader);
        Record r;
        int gateway_frames = 0;
        while (reader.value().next(r) == RecordingReader::Status::record) {
            // Only gateway frames are counted, and the seventh is the first one kept. The
            // replaying client's login() has to consume the same six, or the two lists would start
            // at different messages.
            if (r.kind == RecordKind::from_gateway && ++gateway_frames > 6) {
                auto m = ib::decode_server_message(r.data, 193);
                ASSERT_TRUE(m) << m.error();
                recorded.push_back(without_request(std::move(m.value())));
            }
        }
    }
    // The client saw at least 520 depth and trade messages, and the contract details come on top.
    // This also keeps two empty lists from passing as equal.
    ASSERT_GT(recorded.size(), 520u);

    auto source = load_session(file.value(), 0);
    ASSERT_TRUE(source) << source.error();
    ReplayConfig replay_config;
    replay_config.port = 0;
    replay_config.options.max_speed = true;
    OnThread<Replayer> replay([&](asio::io_context& io) {
        return Replayer::create(io, replay_config, std::move(source.value()));
    });
    Client client(replay.service->port());
    // Ids from 101 instead of 1 make the replay write the client's own ids into the recorded
    // frames.
    subscribe(client, 101);
    std::vector<ib::ServerMessage> replayed;
    for (;;) {
        auto r = client.receive();
        if (!std::holds_alternative<ib::ServerMessage>(r)) {
            EXPECT_TRUE(std::holds_alternative<Eof>(r)) << "the replay ends with the recording";
            break;
        }
        replayed.push_back(without_request(std::move(std::get<ib::ServerMessage>(r))));
    }
    EXPECT_EQ(replayed.size(), recorded.size());
    EXPECT_TRUE(replayed == recorded);
    std::remove(path);
}

// An end time far in the future and no start time ask for the latest trades, whatever the clock
// says.
std::string past_trades_request(std::int32_t req_id) {
    ib::ReqHistoricalTicks r;
    r.req_id = req_id;
    r.contract = ib::stock_contract("ABAT");
    r.end_date_time = "20991231-00:00:00";
    r.number_of_ticks = 10;
    r.what_to_show = "TRADES";
    return ib::encode(r);
}

// The first message of `T` the client gets, whatever comes before it.
template <class T>
T next_of(Client& client) {
    // Other messages are dropped, so a caller cannot look for them afterwards. If the connection
    // ends, the test is marked failed and an empty T is returned, so the caller's checks still
    // run.
    for (;;) {
        auto r = client.receive();
        if (!std::holds_alternative<ib::ServerMessage>(r)) {
            ADD_FAILURE() << "the connection ended first";
            return T{};
        }
        if (auto* m = std::get_if<T>(&std::get<ib::ServerMessage>(r))) {
            return std::move(*m);
        }
    }
}

// The proxy records the answer to a request for past trades like any other frame, and the replay
// gives it to the client's first such request, with the client's id; the farm has nothing more.
TEST(RecordAndReplay, AnswersForPastTradesReplayInTheOrderAsked) {
    char path[] = "/tmp/tavrin-recording-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ib::HistoricalTicksLast recorded;
    {
        SimConfig config;
        config.seed = 42;
        config.depth_rate = 20000;
        config.trade_rate = 2000;
        config.history_seed_seconds = 1;
        RecordingProxy recording(config, fd, path);
        Client client(recording.proxy.service->port());
        subscribe(client, 1);
        client.send(past_trades_request(4));
        recorded = next_of<ib::HistoricalTicksLast>(client);
        client.socket().close();
        recording.sim.wait_closed(1);
    }
    ASSERT_EQ(recorded.req_id, 4);
    // The answer may hold more ticks than the 10 asked for, so this is a lower bound.
    ASSERT_GE(recorded.ticks.size(), 10u);
    auto file = read_recording(path);
    ASSERT_TRUE(file) << file.error();
    auto source = load_session(file.value(), 0);
    ASSERT_TRUE(source) << source.error();
    // Exactly one answer is stored, which is why the second request further down finds nothing.
    ASSERT_EQ(source.value().history.size(), 1u);

    ReplayConfig replay_config;
    replay_config.port = 0;
    OnThread<Replayer> replay([&](asio::io_context& io) {
        return Replayer::create(io, replay_config, std::move(source.value()));
    });
    Client client(replay.service->port());
    // No stream is asked for, so playback never starts and the recording cannot end first.
    client.login(7);
    client.send(past_trades_request(104));
    auto replayed = next_of<ib::HistoricalTicksLast>(client);
    EXPECT_EQ(replayed.req_id, 104);
    // The id was checked on its own above. With the recorded one put back, the comparison covers
    // all the rest of the answer.
    replayed.req_id = recorded.req_id;
    EXPECT_EQ(replayed, recorded);
    client.send(past_trades_request(105));
    const auto none = next_of<ib::ErrorMessage>(client);
    EXPECT_EQ(none.id, 105);
    EXPECT_EQ(none.code, 162);
    EXPECT_EQ(none.message,
              "Historical Market Data Service error message:HMDS query returned no data: "
              "ABAT@SMART Trades");
    std::remove(path);
}

TEST(RecordAndReplay, FromATimeOfDayOrSeconds) {
    // Day 20000 after the epoch at 09:30:00 UTC, in nanoseconds. The 64-bit first factor keeps the
    // whole product from overflowing an int.
    const std::int64_t start = (std::int64_t{20000} * 86400 + 9 * 3600 + 30 * 60) * 1'000'000'000;
    EXPECT_EQ(parse_from("90", start), 90.0);
    EXPECT_EQ(parse_from("09:31:30", start), 90.0);
    // A time of day is taken on the recording's own day: 09:31:30 is 90 seconds after the start,
    // and 09:29:00 gives -60 rather than moving to the next day.
    EXPECT_EQ(parse_from("09:29:00", start), -60.0);
    EXPECT_EQ(parse_from("9h", start), std::nullopt);
    EXPECT_EQ(parse_from("25:00:00", start), std::nullopt);
}

}  // namespace
}  // namespace tavrin::sim

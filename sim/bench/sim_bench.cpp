// What a flood costs the simulator: the market and its encoding alone, and the whole path to a
// client that only splits frames on loopback.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <ctime>
#include <thread>

#include "ibkr/codec.hpp"
#include "ibkr/messages.hpp"
#include "market.hpp"
#include "server.hpp"

namespace {

using namespace tavrin::sim;
namespace ib = tavrin::ibkr;

// Receives the market's depth changes, projects each onto a book of 10 rows and encodes every
// resulting row change as a depth message, with no socket involved.
struct EncodingSink final : MarketSink {
    void on_change(const RowChange& change, std::span<const Row> side_after) override {
        // Clearing keeps the vector's capacity, so later changes seldom pay for an allocation.
        projected.clear();
        project_change(change, side_after, 10, projected);
        for (const auto& r : projected) {
            out += ib::encode(ib::MarketDepthL2{
                7, r.position, std::string(venue_code(r.row.venue)),
                static_cast<std::int32_t>(r.op), static_cast<std::int32_t>(r.side),
                price_of(r.row.price_ticks), static_cast<double>(r.row.size), true});
            ++frames;
        }
        // Bounds memory over a long run: the bytes are dropped once they pass 1 MiB, while frames
        // keeps the full count.
        if (out.size() > (1u << 20)) {
            out.clear();
        }
    }
    void on_trade(const TradePrint&) override {}
    std::vector<RowChange> projected;
    std::string out;
    std::int64_t frames = 0;
};

// Times one depth step per iteration. The listing is dereferenced unchecked, so ABAT has to be in
// the universe.
void BM_MarketStepProjectEncode(benchmark::State& state) {
    Market market(*find_listing("ABAT"), 1, MarketRates{0, 0});
    EncodingSink sink;
    for (auto _ : state) {
        market.step_depth(sink);
    }
    // The rate reported is encoded messages per second, not steps, since one step need not give
    // exactly one message.
    state.SetItemsProcessed(sink.frames);
}
BENCHMARK(BM_MarketStepProjectEncode);

// Two threads: the simulator's and a reader that splits frames and nothing else.
void BM_FloodOverLoopback(benchmark::State& state) {
    const auto count = static_cast<std::uint64_t>(state.range(0));
    std::int64_t frames_total = 0;
    double sim_cpu_total = 0;
    for (auto _ : state) {
        asio::io_context io(1);
        SimConfig config;
        config.port = 0;
        config.flood = true;
        config.flood_count = count;
        Server server(io, config);
        // Starting before the thread exists means the port is known when the client connects, and
        // a failure can return with no thread to join.
        if (!server.start()) {
            state.SkipWithError("cannot listen");
            return;
        }
        // The simulator's own cost: CPU time of the one thread that runs it.
        double sim_cpu = 0;
        // The thread reads its own clock once run() returns, because CLOCK_THREAD_CPUTIME_ID
        // covers only the calling thread.
        std::thread runner([&] {
            io.run();
            timespec ts{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            sim_cpu = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
        });

        asio::io_context client_io;
        asio::ip::tcp::socket socket(client_io);
        socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
        // The handshake, the start message and the depth request go out without waiting for
        // replies; the reading loop skips whatever is not a depth frame.
        asio::write(socket, asio::buffer(ib::encode_handshake({176, 193, {}})));
        asio::write(socket, asio::buffer(ib::encode(ib::StartApi{1, {}})));
        ib::ReqMktDepth request;
        request.req_id = 7;
        request.contract = ib::stock_contract("ABAT");
        request.num_rows = 10;
        request.smart_depth = true;
        asio::write(socket, asio::buffer(ib::encode(request)));

        ib::FrameDecoder decoder;
        std::uint64_t depth_frames = 0;
        while (depth_frames < count) {
            char* space = decoder.prepare(1 << 16);
            const auto n = socket.read_some(asio::buffer(space, 1 << 16));
            decoder.commit(n);
            std::string_view payload;
            // One read can bring many frames, so all complete ones are taken before reading again;
            // a partial one waits in the decoder for more bytes.
            while (decoder.next(payload) == ib::FrameDecoder::Status::frame) {
                // The explicit length keeps the NUL that ends the id field in the comparison;
                // without it an id such as 130 would count too.
                if (payload.starts_with(std::string_view("13\0", 3))) {
                    ++depth_frames;
                }
            }
        }
        frames_total += static_cast<std::int64_t>(depth_frames);
        socket.close();
        asio::post(io, [&] { server.stop(); });
        io.stop();
        runner.join();
        // Read only after the join, which makes the runner's write to sim_cpu visible here.
        sim_cpu_total += sim_cpu;
    }
    state.SetItemsProcessed(frames_total);
    // CPU seconds per million depth frames: 3 s spent on 2,000,000 frames gives 1.5.
    state.counters["sim_cpu_s_per_million"] =
        sim_cpu_total / (static_cast<double>(frames_total) / 1e6);
}
// Wall time is used because the simulator works on another thread, whose CPU time the benchmark's
// own thread does not show.
BENCHMARK(BM_FloodOverLoopback)
    ->Arg(2'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

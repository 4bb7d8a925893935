// What one depth message costs the gateway client: decoding and converting alone, and the whole
// path of the real client (socket, frames, routing, conversion, bounded queue) against the
// simulator's flood over loopback.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ibkr/client.hpp"
#include "ibkr/codec.hpp"
#include "ibkr/convert.hpp"
#include "ibkr/gateway.hpp"
#include "ibkr/messages.hpp"
#include "server.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::ibkr;

// 4096 depth frames like a SMART-depth flood: five exchanges, ten rows a side.
std::string depth_frames() {
    const char* venues[] = {"NSDQ", "ARCA", "BATS", "EDGX", "IEX"};
    std::string out;
    for (int i = 0; i < 4096; ++i) {
        out += encode(MarketDepthL2{1, i % 10, venues[i % 5], i % 3, i % 2, 12.34 + (i % 10) * 0.01,
                                    100.0 * (1 + i % 7), true});
    }
    return out;
}

// The stream is encoded once before the timed loop, so the cost of `encode` stays out of the
// result. Each iteration walks the whole stream again, and reporting `messages` as items turns the
// time into a figure per frame rather than per pass.
void BM_DecodeAndConvert(benchmark::State& state) {
    const std::string stream = depth_frames();
    std::int64_t messages = 0;
    std::int64_t checksum = 0;
    for (auto _ : state) {
        FrameDecoder decoder;
        decoder.feed(stream);
        std::string_view payload;
        while (decoder.next(payload) == FrameDecoder::Status::frame) {
            auto message = decode_server_message(payload, 193);
            // `l2` is a reference into `message`, and the next step moves from it, so `message`
            // has to stay alive until the conversion is done. `std::get` throws if a frame decodes
            // to another alternative, which ends the run instead of counting a wrong message.
            auto& l2 = std::get<MarketDepthL2>(message.value());
            const DepthUpdate update = to_depth_update(std::move(l2));
            // Summing a field of each converted update gives the results a use, so the compiler
            // cannot drop the conversion being measured.
            checksum += update.size;
            ++messages;
        }
    }
    benchmark::DoNotOptimize(checksum);
    state.SetItemsProcessed(messages);
}
BENCHMARK(BM_DecodeAndConvert);

// Reads the CPU time one other thread has used, not the time that has passed. The thread must not
// have been joined yet, because its native handle is needed to find its clock. A reading of 2 s
// and 500,000,000 ns comes back as 2.5.
double thread_cpu_seconds(std::thread& thread) {
    clockid_t clock{};
    pthread_getcpuclockid(thread.native_handle(), &clock);
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A null `client` means the connection failed and `error` holds the reason.
struct Opened {
    ClientHandle client;
    std::string error;
};

asio::awaitable<Opened> open_client(std::uint16_t port) {
    GatewaySettings settings{"127.0.0.1", port, 1};
    auto connecting = connect(std::move(settings));
    auto result = co_await std::move(connecting);
    if (!result) co_return Opened{nullptr, result.error()};
    co_return Opened{std::move(result.value()), {}};
}

// Takes whole batches, so the result can exceed `count` when the last batch runs past it; a closed
// queue ends it early with what has arrived. `receiver` is held by reference and must outlive the
// coroutine.
asio::awaitable<std::int64_t> drain(DepthReceiver& receiver, std::int64_t count) {
    std::int64_t received = 0;
    std::vector<DepthRecord> batch;
    while (received < count) {
        switch (receiver.try_receive(batch)) {
            case QueueStatus::item:
                received += static_cast<std::int64_t>(batch.size());
                break;
            case QueueStatus::closed:
                co_return received;
            case QueueStatus::empty:
                // With `as_tuple` a failed wait comes back as a value instead of an exception. The
                // value is ignored because the next `try_receive` tells whether the queue has
                // records or is closed.
                co_await receiver.async_wait_ready(
                    asio::experimental::as_tuple(asio::use_awaitable));
                break;
        }
    }
    co_return received;
}

// The simulator on one thread, the client's io_context on one thread (the core the target is
// about), and a consumer that only takes records off the queue on a third.
void BM_ClientFloodOverLoopback(benchmark::State& state) {
    const auto count = state.range(0);
    std::int64_t total = 0;
    double client_cpu = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        asio::io_context sim_io(1);
        sim::SimConfig config;
        config.port = 0;
        config.flood = true;
        config.flood_count = static_cast<std::uint64_t>(count);
        sim::Server server(sim_io, config);
        if (!server.start()) {
            state.SkipWithError("cannot listen");
            return;
        }
        std::thread sim_thread([&] { sim_io.run(); });

        asio::io_context client_io(1);
        // Without the work guard `client_io.run()` could return before the first coroutine is
        // spawned, leaving nobody to run it.
        auto work = asio::make_work_guard(client_io);
        std::thread client_thread([&] { client_io.run(); });
        auto opened = asio::co_spawn(client_io, open_client(server.port()), asio::use_future).get();
        if (!opened.client) {
            state.SkipWithError(opened.error.c_str());
            return;
        }
        state.ResumeTiming();

        // The baseline is read after the connection is open, so the handshake does not count
        // towards the client's CPU time.
        const double cpu_before = thread_cpu_seconds(client_thread);
        auto receiver = subscribe_depth(opened.client, "ABAT", 10);
        asio::io_context consumer_io(1);
        auto received = asio::co_spawn(consumer_io, drain(receiver, count), asio::use_future);
        consumer_io.run();
        total += received.get();
        client_cpu += thread_cpu_seconds(client_thread) - cpu_before;

        state.PauseTiming();
        receiver.release();
        opened.client.reset();
        work.reset();
        client_thread.join();
        asio::post(sim_io, [&] { server.stop(); });
        sim_io.stop();
        sim_thread.join();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(total);
    // With 2,000,000 records and 0.8 s of client CPU these read 0.4 s per million and 2,500,000
    // records per second.
    state.counters["client_cpu_s_per_M"] = client_cpu / static_cast<double>(total) * 1e6;
    state.counters["client_msgs_per_cpu_s"] = static_cast<double>(total) / client_cpu;
}
BENCHMARK(BM_ClientFloodOverLoopback)
    ->Arg(2'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// What recording costs: the latency the proxy adds to a request's round trip, and how long a
// replay at ten times the speed takes for a span recorded in two seconds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "ibkr/codec.hpp"
#include "ibkr/messages.hpp"
#include "proxy.hpp"
#include "recorder.hpp"
#include "replay_server.hpp"
#include "server.hpp"

namespace {

using namespace tavrin::sim;
namespace ib = tavrin::ibkr;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

// A service on an io_context of its own thread, stopped there and run until idle.
struct Running {
    template <class Start>
    explicit Running(Start start) {
        start(io);
        thread = std::thread([this] { io.run(); });
    }
    ~Running() {
        asio::post(io, [this] { stop(); });
        thread.join();
    }
    asio::io_context io{1};
    std::function<void()> stop;
    std::thread thread;
};

// The simulator on a thread of its own with the recording proxy in front of it on another,
// recording to the file open as `fd`. Members end in reverse order: the proxy before the
// recorder it writes to, both before the simulator.
struct RecordedSimulator {
    RecordedSimulator(const SimConfig& config, int fd, const char* path)
        : sim([this, &config](asio::io_context& io) {
              server = std::make_unique<Server>(io, config);
              (void)server->start();
          }),
          recorder(fd, path, "127.0.0.1", Recorder::kDefaultBuffer),
          proxied([this](asio::io_context& io) {
              ProxyConfig pc;
              pc.port = 0;
              pc.upstream_host = "127.0.0.1";
              pc.upstream_port = server->port();
              proxy = Proxy::create(io, pc, &recorder);
              (void)proxy->start();
          }) {
        sim.stop = [this] { server->stop(); };
        proxied.stop = [this] { proxy->stop(); };
    }

    std::unique_ptr<Server> server;
    Running sim;
    Recorder recorder;
    std::shared_ptr<Proxy> proxy;
    Running proxied;
};

// A blocking client that logs in and reads whole frames.
class Client {
public:
    explicit Client(std::uint16_t port) : socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        socket_.set_option(tcp::no_delay(true));
        asio::write(socket_, asio::buffer(ib::encode_handshake({176, 193, {}})));
        asio::write(socket_, asio::buffer(ib::encode(ib::StartApi{7, {}})));
        for (int i = 0; i < 6; ++i) {
            next();  // reply, accounts, next id, three notices
        }
    }
    void send(const std::string& frame) { asio::write(socket_, asio::buffer(frame)); }
    // The next payload's message id; -1 at the end of the stream.
    int next() {
        for (;;) {
            std::string_view payload;
            if (decoder_.next(payload) == ib::FrameDecoder::Status::frame) {
                return ib::peek_message_id(payload).value_or(0);
            }
            asio::error_code ec;
            const auto n = socket_.read_some(asio::buffer(decoder_.prepare(65536), 65536), ec);
            if (ec) {
                return -1;
            }
            decoder_.commit(n);
        }
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
    ib::FrameDecoder decoder_;
};

std::string details_request(std::int32_t req_id) {
    ib::ReqContractDetails m;
    m.req_id = req_id;
    m.contract = ib::stock_contract("ABAT");
    return ib::encode(m);
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Round trips of a contract-details request, straight to the simulator (0) and through the
// recording proxy (1); the difference is what the proxy adds to the two hops.
void BM_ProxyRoundTrip(benchmark::State& state) {
    const bool through_proxy = state.range(0) == 1;
    SimConfig config;
    config.port = 0;
    config.max_messages_per_second = 0;
    char path[] = "/tmp/tavrin-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    const RecordedSimulator chain(config, fd, path);
    Client client(through_proxy ? chain.proxy->port() : chain.server->port());
    std::vector<double> micros;
    std::int32_t req = 1;
    for (auto _ : state) {
        const auto start = Clock::now();
        client.send(details_request(req));
        while (client.next() != ib::in_id::contract_data_end) {
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        ++req;
    }
    state.counters["p50_us"] = percentile(micros, 0.5);
    state.counters["p99_us"] = percentile(micros, 0.99);
    std::remove(path);
}
BENCHMARK(BM_ProxyRoundTrip)->Arg(0)->Arg(1)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// Records two seconds of ABAT through the proxy, then times a replay of it at 10x to a client
// that reads until the replay closes at the end of the recording.
void BM_ReplayAtTenTimes(benchmark::State& state) {
    char path[] = "/tmp/tavrin-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    double span_s = 0;
    {
        SimConfig config;
        config.port = 0;
        config.seed = 42;
        const RecordedSimulator chain(config, fd, path);
        Client client(chain.proxy->port());
        ib::ReqMktDepth depth;
        depth.req_id = 2;
        depth.contract = ib::stock_contract("ABAT");
        depth.num_rows = 10;
        depth.smart_depth = true;
        client.send(details_request(1) + ib::encode(depth));
        const auto until = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < until) {
            client.next();
        }
    }
    auto file = read_recording(path);
    if (!file) {
        state.SkipWithError(file.error().c_str());
        return;
    }
    auto source = load_session(file.value(), 0);
    if (!source || source.value().timeline.empty()) {
        state.SkipWithError("nothing recorded");
        return;
    }
    const auto& t = source.value().timeline;
    span_s = static_cast<double>(t.back().mono_ns - t.front().mono_ns) / 1e9;
    for (auto _ : state) {
        ReplayConfig rc;
        rc.port = 0;
        rc.options.speed = 10;
        std::shared_ptr<Replayer> replayer;
        Running replay([&](asio::io_context& io) {
            replayer = Replayer::create(io, rc, source.value());
            (void)replayer->start();
        });
        replay.stop = [&] { replayer->stop(); };
        Client client(replayer->port());
        ib::ReqMktDepth depth;
        depth.req_id = 12;
        depth.contract = ib::stock_contract("ABAT");
        depth.num_rows = 10;
        depth.smart_depth = true;
        const auto start = Clock::now();
        client.send(ib::encode(depth));
        while (client.next() != -1) {
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["recorded_span_s"] = span_s;
    state.counters["frames"] = static_cast<double>(t.size());
    std::remove(path);
}
BENCHMARK(BM_ReplayAtTenTimes)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

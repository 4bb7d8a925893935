// What the simulator, the replay and the proxy do with the connections they accept: a control
// port that only takes commands, a bound on clients that idle connections cannot hold, and accept
// loops that outlast a lack of file descriptors.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <cstdio>
#include <thread>

#include "on_thread.hpp"
#include "proxy.hpp"
#include "replay_server.hpp"
#include "sim_harness.hpp"
#include "wire.hpp"

namespace tavrin::sim {
namespace {

using namespace tavrin::sim::testing;
using namespace std::chrono_literals;

// A simulator whose control port plays the block `name`, which closes every session.
SimConfig with_control_block(std::string_view name) {
    auto script = parse_script(fmt::format("on control:{}\nclose\n", name));
    EXPECT_TRUE(script) << script.error();
    SimConfig config;
    config.script = std::move(script.value());
    config.control_port = 0;
    return config;
}

RecordedSession recorded_session() {
    RecordedSession s;
    s.number = 1;
    s.server_version = 193;
    s.handshake_reply = std::string(
        "193\0"
        "20260101 14:30:00 UTC\0",
        26);
    s.symbol = "ABAT";
    s.log_in = {ib::ManagedAccounts{"DU1234567"}, ib::NextValidId{1}};
    return s;
}

// A plain connection whose reads give up after a while, so that a connection the far end never
// closes fails the test instead of hanging it.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port) : socket_(io_) {
        socket_.open(asio::ip::tcp::v4());
        const timeval limit{20, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    }
    void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
    void end_sending() { socket_.shutdown(asio::ip::tcp::socket::shutdown_send); }
    // Everything until the far end closes; `closed` says whether it did.
    std::string read_to_end(bool& closed) {
        std::string all;
        asio::error_code ec;
        asio::read(socket_, asio::dynamic_buffer(all), ec);
        closed = ec == asio::error::eof;
        return all;
    }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
};

// A web page can send a local port "POST / HTTP/1.1" with a body of its choosing: the first line
// that is not a command ends the connection, so nothing after it is obeyed.
TEST(ControlPort, TheFirstLineThatIsNotACommandEndsTheConnection) {
    RunningSim sim(with_control_block("bye"));
    ReplayConfig replay_config;
    replay_config.port = 0;
    replay_config.control_port = 0;
    OnThread<Replayer> replay([&](asio::io_context& io) {
        return Replayer::create(io, replay_config, recorded_session());
    });
    const std::string post =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n\r\n";
    const auto simulator = *sim.server().control_port();
    const auto replayer = *replay.service->control_port();
    const struct {
        const char* what;
        std::uint16_t port;
        std::string lines;
        std::string answers;
    } cases[] = {
        {"a POST to the simulator", simulator, post + "bye\n", "unknown\n"},
        {"a POST to the replay", replayer, post + "pause\n", "unknown\n"},
        {"commands to the simulator", simulator, "bye\nnope\nbye\n", "ok\nunknown\n"},
        {"commands to the replay", replayer, "speed 2\npause\nnope\nresume\n", "ok\nok\nunknown\n"},
    };
    for (const auto& c : cases) {
        RawConnection control(c.port);
        control.send(c.lines);
        control.end_sending();
        bool closed = false;
        EXPECT_EQ(control.read_to_end(closed), c.answers) << c.what;
        EXPECT_TRUE(closed) << c.what;
    }
}

// Connections that never finish the handshake would hold every client slot for good. With the
// deadline injected short, each service closes them, keeps the client that did log in, and
// takes a new client in their place.
TEST(HandshakeDeadline, IdleConnectionsAreClosedAndTheirSlotsFreed) {
    constexpr auto kLimit = 200ms;
    SimConfig sim_config;
    sim_config.max_clients = 2;
    sim_config.handshake_timeout = kLimit;
    RunningSim sim(sim_config);
    // The proxy's own gateway keeps the usual deadline; only the proxy's is short.
    RunningSim gateway;
    ProxyConfig proxy_config;
    proxy_config.port = 0;
    proxy_config.upstream_host = "127.0.0.1";
    proxy_config.upstream_port = gateway.port();
    proxy_config.max_clients = 2;
    proxy_config.handshake_timeout = kLimit;
    OnThread<Proxy> proxy(
        [&](asio::io_context& io) { return Proxy::create(io, proxy_config, nullptr); });
    ReplayConfig replay_config;
    replay_config.port = 0;
    replay_config.max_clients = 2;
    replay_config.handshake_timeout = kLimit;
    OnThread<Replayer> replay([&](asio::io_context& io) {
        return Replayer::create(io, replay_config, recorded_session());
    });
    const struct {
        const char* what;
        std::uint16_t port;
    } cases[] = {{"simulator", sim.port()},
                 {"proxy", proxy.service->port()},
                 {"replay", replay.service->port()}};
    for (const auto& c : cases) {
        Client first(c.port);
        ASSERT_TRUE(first.handshake()) << c.what;
        RawConnection idle(c.port);
        idle.send(ib::api_prefix);  // the prefix alone is no handshake
        // Both slots are taken: a third client is turned away at once.
        RawConnection turned_away(c.port);
        bool closed = false;
        EXPECT_EQ(turned_away.read_to_end(closed), "") << c.what;
        EXPECT_TRUE(closed) << c.what;
        // The idle one goes at its deadline, after the first client's would have passed.
        EXPECT_EQ(idle.read_to_end(closed), "") << c.what;
        EXPECT_TRUE(closed) << c.what;
        Client next(c.port);
        EXPECT_TRUE(next.handshake()) << c.what << ": the freed slot takes a new client";
        first.send(ib::encode(ib::StartApi{7, {}}));
        EXPECT_TRUE(std::holds_alternative<ib::ServerMessage>(first.receive()))
            << c.what << ": the client that did its handshake is still served";
    }
    const auto reasons = sim.wait_closed(2);
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), "no handshake within 200 ms"),
              reasons.end());
}

TEST(AcceptLoop, StopsOnlyWhenClosedAndBacksOffFromLastingErrors) {
    const auto no_files = make_error_code(std::errc::too_many_files_open);
    const auto none_in_system = make_error_code(std::errc::too_many_files_open_in_system);
    const struct {
        asio::error_code error;
        int failures;
        std::optional<std::chrono::milliseconds> delay;
    } cases[] = {
        {asio::error::operation_aborted, 1, std::nullopt},
        {asio::error::bad_descriptor, 3, std::nullopt},
        {asio::error::connection_aborted, 1, 0ms},
        {asio::error::connection_aborted, 9, 0ms},
        {no_files, 1, 50ms},
        {no_files, 2, 100ms},
        {no_files, 5, 800ms},
        {no_files, 6, 1000ms},
        {no_files, 1000, 1000ms},
        {none_in_system, 1, 50ms},
        {asio::error::no_buffer_space, 2, 100ms},
        {asio::error::no_memory, 1, 50ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accept_retry_delay(c.error, c.failures), c.delay)
            << c.error.message() << " x" << c.failures;
    }
}

// The process runs out of file descriptors while a control connection waits to be accepted:
// the accept fails, and once descriptors are free again the connection is served.
TEST(AcceptLoop, TheControlPortServesAgainAfterRunningOutOfDescriptors) {
    RunningSim sim(with_control_block("ping"));

    // The log is read through a pipe, so the test waits for the failed accept's line, not for
    // time. Every descriptor the test needs is made before the limit is lowered.
    int log_pipe[2];
    ASSERT_EQ(::pipe(log_pipe), 0);
    std::fflush(stdout);
    const int saved_stdout = ::dup(1);
    ::dup2(log_pipe[1], 1);
    asio::io_context io;
    asio::ip::tcp::socket control(io);
    control.open(asio::ip::tcp::v4());

    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit lowered = limit;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    control.connect({asio::ip::make_address("127.0.0.1"), *sim.server().control_port()});
    std::string log;
    char chunk[4096];
    while (log.find("Accept on the control port failed") == std::string::npos) {
        const auto n = ::read(log_pipe[0], chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        log.append(chunk, static_cast<std::size_t>(n));
    }
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::fflush(stdout);
    ::dup2(saved_stdout, 1);
    ::close(saved_stdout);
    ::close(log_pipe[1]);
    ::close(log_pipe[0]);
    std::fwrite(log.data(), 1, log.size(), stdout);
    EXPECT_NE(log.find("Too many open files; trying again in 50 ms"), std::string::npos) << log;

    const timeval wait_limit{20, 0};
    ::setsockopt(control.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait_limit, sizeof wait_limit);
    asio::write(control, asio::buffer(std::string_view("ping\n")));
    std::string answer;
    asio::error_code ec;
    asio::read_until(control, asio::dynamic_buffer(answer), '\n', ec);
    EXPECT_EQ(answer, "ok\n") << ec.message();
}

}  // namespace
}  // namespace tavrin::sim

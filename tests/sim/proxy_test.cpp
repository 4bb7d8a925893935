// The recording proxy gives each of its clients a full session on a real gateway, seen by the
// gateway as this machine: it listens where other hosts reach only when told to.
#include "proxy.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

namespace tavrin::sim {
namespace {

TEST(ProxyListen, OnlyLoopbackUnlessRemoteIsAllowed) {
    const struct {
        const char* host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", true},        {"127.4.5.6", true}, {"::1", true},
        {"::ffff:127.0.0.1", true}, {"0.0.0.0", false},  {"::", false},
        {"192.168.1.20", false},    {"10.0.0.1", false}, {"::ffff:10.0.0.1", false},
        {"2001:db8::1", false},
    };
    for (const auto& c : cases) {
        // A new config for each case, since allow_remote is set at the end of the pass and must
        // not carry over to the next address.
        ProxyConfig config;
        config.host = c.host;
        config.upstream_host = "gateway";
        config.upstream_port = 4001;
        const auto checked = check_listen_address(config);
        EXPECT_EQ(static_cast<bool>(checked), c.allowed) << c.host;
        if (!checked) {
            EXPECT_NE(checked.error().find("--allow-remote"), std::string::npos) << checked.error();
        }
        config.allow_remote = true;
        EXPECT_TRUE(check_listen_address(config)) << c.host;
    }
    // A host name is not looked up: even one that usually means loopback is refused, with an error
    // of its own that --allow-remote has no part in.
    ProxyConfig bad;
    bad.host = "localhost";
    const auto checked = check_listen_address(bad);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().find("Bad listen address 'localhost'"), std::string::npos);
}

TEST(ProxyListen, AProxyToldToListenEverywhereDoesNotStart) {
    asio::io_context io;
    ProxyConfig config;
    config.host = "0.0.0.0";
    config.port = 0;
    config.upstream_host = "127.0.0.1";
    config.upstream_port = 4001;
    const auto refused = Proxy::create(io, config, nullptr)->start();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("Refusing to listen on 0.0.0.0"), std::string::npos)
        << refused.error();
    config.allow_remote = true;
    const auto proxy = Proxy::create(io, config, nullptr);
    ASSERT_TRUE(proxy->start());
    EXPECT_NE(proxy->port(), 0);
    // run() returns only once no work is left, so the test finishes only if stop() ends the
    // pending accept.
    proxy->stop();
    io.run();
}

}  // namespace
}  // namespace tavrin::sim

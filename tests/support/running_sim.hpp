#pragma once
// The gateway simulator in-process on a loopback port of its own, run by one thread as it
// requires, for every test that needs a gateway to talk to. With TAVRIN_SIM_THROUGH_PROXY set,
// clients reach it through the recording proxy instead (recording to a scratch file), which
// shows the proxy is transparent to every test that uses this fixture.
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "proxy.hpp"
#include "recorder.hpp"
#include "server.hpp"

namespace tavrin::test {

class RunningSim {
public:
    explicit RunningSim(sim::SimConfig config = {}) {
        config.host = "127.0.0.1";
        config.port = 0;
        if (config.control_port) {
            config.control_port = 0;
        }
        sim::SimObserver observer;
        observer.session_closed = [this](std::uint64_t, const std::string& reason) {
            {
                std::lock_guard lock(mutex_);
                closed_reasons_.push_back(reason);
            }
            changed_.notify_all();
        };
        observer.gateway_up = [this] {
            {
                std::lock_guard lock(mutex_);
                ++times_up_;
            }
            changed_.notify_all();
        };
        server_ = std::make_unique<sim::Server>(io_, std::move(config), std::move(observer));
        const auto started = server_->start();
        if (!started) {
            throw std::runtime_error(started.error());
        }
        if (const char* through = std::getenv("TAVRIN_SIM_THROUGH_PROXY");
            through != nullptr && *through != '\0') {
            start_proxy();
        }
        thread_ = std::thread([this] { io_.run(); });
    }

    // The stop runs on the simulator's thread, and the thread then runs until every session,
    // listener and timer has wound down, so nothing is left half-closed behind the test.
    ~RunningSim() {
        asio::post(io_, [this] {
            if (proxy_) {
                proxy_->stop();
            }
            server_->stop();
        });
        thread_.join();
        proxy_.reset();
        recorder_.reset();
        if (!recording_.empty()) {
            std::remove(recording_.c_str());
        }
    }

    RunningSim(const RunningSim&) = delete;
    RunningSim& operator=(const RunningSim&) = delete;

    sim::Server& server() { return *server_; }
    // Where clients connect: the proxy when there is one.
    std::uint16_t port() const { return proxy_ ? proxy_->port() : server_->port(); }

    // Waits until `count` sessions have ended in all and returns every reason so far. The
    // deadline only turns a hang into a failure.
    std::vector<std::string> wait_closed(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20),
                          [&] { return closed_reasons_.size() >= count; });
        return closed_reasons_;
    }

    // Waits until the gateway has come back `count` times from being down.
    std::size_t wait_up(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return times_up_ >= count; });
        return times_up_;
    }

    std::size_t closed_count() {
        std::lock_guard lock(mutex_);
        return closed_reasons_.size();
    }

private:
    void start_proxy() {
        char path[] = "/tmp/tavrin-proxy-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0) {
            throw std::runtime_error("cannot make a scratch recording");
        }
        recording_ = path;
        recorder_ = std::make_unique<sim::Recorder>(fd, recording_, "127.0.0.1",
                                                    sim::Recorder::kDefaultBuffer);
        sim::ProxyConfig config;
        config.port = 0;
        config.upstream_host = "127.0.0.1";
        config.upstream_port = server_->port();
        proxy_ = sim::Proxy::create(io_, config, recorder_.get());
        if (const auto started = proxy_->start(); !started) {
            throw std::runtime_error(started.error());
        }
    }

    asio::io_context io_{1};
    std::unique_ptr<sim::Server> server_;
    std::string recording_;
    std::unique_ptr<sim::Recorder> recorder_;
    std::shared_ptr<sim::Proxy> proxy_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> closed_reasons_;
    std::size_t times_up_ = 0;
};

}  // namespace tavrin::test

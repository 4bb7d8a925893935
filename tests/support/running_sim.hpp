#pragma once
// The gateway simulator in-process on a loopback port of its own, run by one thread as it
// requires, for every test that needs a gateway to talk to.
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
        server_ = std::make_unique<sim::Server>(io_, std::move(config), std::move(observer));
        const auto started = server_->start();
        if (!started) {
            throw std::runtime_error(started.error());
        }
        thread_ = std::thread([this] { io_.run(); });
    }

    // The stop runs on the simulator's thread, and the thread then runs until every session,
    // listener and timer has wound down, so nothing is left half-closed behind the test.
    ~RunningSim() {
        asio::post(io_, [this] { server_->stop(); });
        thread_.join();
    }

    RunningSim(const RunningSim&) = delete;
    RunningSim& operator=(const RunningSim&) = delete;

    sim::Server& server() { return *server_; }
    std::uint16_t port() const { return server_->port(); }

    // Waits until `count` sessions have ended in all and returns every reason so far. The
    // deadline only turns a hang into a failure.
    std::vector<std::string> wait_closed(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20),
                          [&] { return closed_reasons_.size() >= count; });
        return closed_reasons_;
    }

    std::size_t closed_count() {
        std::lock_guard lock(mutex_);
        return closed_reasons_.size();
    }

private:
    asio::io_context io_{1};
    std::unique_ptr<sim::Server> server_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> closed_reasons_;
};

}  // namespace tavrin::test

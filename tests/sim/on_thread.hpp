#pragma once
// A proxy or replay on its own thread: started at construction, stopped on its own thread and
// run until idle at destruction.
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <memory>
#include <stdexcept>
#include <thread>

namespace tavrin::sim::testing {

template <class Service>
class OnThread {
public:
    template <class Create>
    explicit OnThread(Create create) : service(create(io)) {
        const auto started = service->start();
        if (!started) {
            throw std::runtime_error(started.error());
        }
        thread = std::thread([this] { io.run(); });
    }
    ~OnThread() {
        asio::post(io, [this] { service->stop(); });
        thread.join();
    }
    asio::io_context io{1};
    std::shared_ptr<Service> service;
    std::thread thread;
};

}  // namespace tavrin::sim::testing

#pragma once
// The program's runtime in small, shared by the tests that run coroutines: an io_context run by
// two worker threads, and a task runner that waits for a result.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <thread>
#include <vector>

namespace tavrin::test {

// Only reached when something is broken; nothing waits on it when all is well.
inline constexpr auto deadline = std::chrono::seconds(20);

class Runtime {
public:
    Runtime() : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs a task on the pool and waits for its result (which must be default-constructible).
    template <class T>
    T run(asio::awaitable<T> task) {
        auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
        if (future.wait_for(deadline) != std::future_status::ready) {
            ADD_FAILURE() << "task did not finish";
            std::terminate();
        }
        return future.get();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace tavrin::test

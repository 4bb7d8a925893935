#pragma once
// A directory of a test's own under /tmp, removed with everything in it at the end.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tavrin::sim::testing {

class TemporaryDirectory {
public:
    TemporaryDirectory() {
        char name[] = "/tmp/tavrin-sim-test-XXXXXX";
        if (::mkdtemp(name) == nullptr) {
            throw std::runtime_error("cannot create a temporary directory");
        }
        path = name;
    }
    ~TemporaryDirectory() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    std::string path;
};

}  // namespace tavrin::sim::testing

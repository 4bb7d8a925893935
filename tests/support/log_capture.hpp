#pragma once
// The log as a test sees it: standard output captured for the life of an object.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::test {

// Captures standard output (where the log goes) for the life of the object, and gives back the
// lines of one target as "LEVEL message". Everything captured is echoed at the end.
class LogCapture {
public:
    LogCapture() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        file_ = std::tmpfile();
        ::dup2(::fileno(file_), 1);
    }
    ~LogCapture() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        const std::string all = contents();
        std::fwrite(all.data(), 1, all.size(), stdout);
        std::fclose(file_);
    }

    std::vector<std::string> lines(const std::string& target = "tavrin::ibkr") const {
        std::vector<std::string> out;
        std::istringstream in(contents());
        std::string line;
        const std::string marker = " " + target + ": ";
        while (std::getline(in, line)) {
            line = strip_escapes(line);
            const auto at = line.find(marker);
            if (at == std::string::npos) continue;
            // "<time> <level> <target>: <message>"
            const auto level_end = at;
            auto level_start = line.rfind(' ', level_end - 1);
            std::string level = line.substr(level_start + 1, level_end - level_start - 1);
            out.push_back(level + " " + line.substr(at + marker.size()));
        }
        return out;
    }

private:
    std::string contents() const {
        std::fflush(stdout);
        std::ifstream in("/proc/self/fd/" + std::to_string(::fileno(file_)));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::string strip_escapes(const std::string& line) {
        std::string out;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\x1b') {
                while (i < line.size() && line[i] != 'm') ++i;
                continue;
            }
            out.push_back(line[i]);
        }
        return out;
    }

    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

}  // namespace tavrin::test

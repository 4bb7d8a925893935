#include "faults.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstring>

#include "log.hpp"

namespace tavrin::sim {

namespace {

constexpr std::string_view kTarget = "tavrin_sim";

// Closes the connection after the n-th frame, as a gateway that drops its clients would.
class CloseAfter final : public StreamFault {
public:
    explicit CloseAfter(std::uint64_t frames) : frames_(frames) {}
    void on_frame(std::uint64_t number, std::string_view, FrameFate& fate) override {
        if (number == frames_) {
            fate.close_reason = fmt::format("closing after {} frames", number);
        }
    }

private:
    std::uint64_t frames_;
};

// After the n-th frame the gateway goes away for everyone, as in a nightly restart or a crash.
class DropAfter final : public StreamFault {
public:
    DropAfter(std::uint64_t frames, std::chrono::milliseconds down_for)
        : frames_(frames), down_for_(down_for) {}
    void on_frame(std::uint64_t number, std::string_view, FrameFate& fate) override {
        if (number == frames_) {
            fate.close_reason = fmt::format("gateway down for {} ms", down_for_.count());
            fate.drop = true;
        }
    }

private:
    std::uint64_t frames_;
    std::chrono::milliseconds down_for_;
};

// After the n-th frame the gateway hangs: the socket stays open and nothing more comes, which
// is what a half-open connection looks like from the client's end.
class FreezeAfter final : public StreamFault {
public:
    explicit FreezeAfter(std::uint64_t frames) : frames_(frames) {}
    void on_frame(std::uint64_t number, std::string_view, FrameFate& fate) override {
        fate.freeze = fate.freeze || number == frames_;
    }

private:
    std::uint64_t frames_;
};

// After the n-th frame, a frame whose length is just over the protocol's limit: every
// conforming reader must give up there.
class MalformedAfter final : public StreamFault {
public:
    MalformedAfter(std::uint64_t frames, std::uint64_t session_id)
        : frames_(frames), session_id_(session_id) {}
    void on_frame(std::uint64_t number, std::string_view, FrameFate& fate) override {
        if (number != frames_) {
            return;
        }
        fate.then.append(
            "\x01\x00\x00\x00"
            "4\0"
            "2\0",
            8);
        log::info(kTarget, "Session {}: sent a malformed frame after {} frames", session_id_,
                  number);
    }

private:
    std::uint64_t frames_;
    std::uint64_t session_id_;
};

std::uint32_t frame_length(std::string_view frames) {
    const auto* p = reinterpret_cast<const unsigned char*>(frames.data());
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace

OutgoingFaults::OutgoingFaults(const SimConfig& config, std::uint64_t session_id) {
    if (config.malformed_after != 0) {
        faults_.push_back(std::make_unique<MalformedAfter>(config.malformed_after, session_id));
    }
    if (config.close_after != 0) {
        faults_.push_back(std::make_unique<CloseAfter>(config.close_after));
    }
    if (config.drop_after != 0) {
        faults_.push_back(std::make_unique<DropAfter>(config.drop_after, config.down_for));
    }
    if (config.freeze_after != 0) {
        faults_.push_back(std::make_unique<FreezeAfter>(config.freeze_after));
    }
}

std::size_t OutgoingFaults::pass(std::string_view frames, std::string& out) {
    if (faults_.empty()) {
        out.append(frames);
        return frames.size();
    }
    std::size_t passed = 0;
    while (frames.size() - passed >= 4 && !close_reason_ && !frozen_) {
        const auto rest = frames.substr(passed);
        const auto size = std::min<std::size_t>(4 + frame_length(rest), rest.size());
        const auto frame = rest.substr(0, size);
        passed += size;
        FrameFate fate;
        ++frames_;
        for (const auto& fault : faults_) {
            fault->on_frame(frames_, frame, fate);
        }
        out.append(frame);
        out.append(fate.then);
        close_reason_ = std::move(fate.close_reason);
        dropping_ = close_reason_ && fate.drop;
        frozen_ = fate.freeze;
    }
    return passed;
}

}  // namespace tavrin::sim

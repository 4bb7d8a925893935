// A recording file is read back by people and programs that did not write it: any bytes go
// through the reader, the summary and the frame dump (to a null sink), the session loader and a
// replay at full speed to a client that asks for everything. The reader must always move forward
// and hand out no record longer than a frame may be; the replay must send only whole frames
// within the frame limit, and must end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "check.hpp"
#include "ibkr/codec.hpp"
#include "ibkr/messages.hpp"
#include "inspect.hpp"
#include "recording.hpp"
#include "replay.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::sim;

void read_every_record(std::string_view bytes) {
    auto opened = RecordingReader::open(bytes);
    if (!opened) {
        return;
    }
    auto& reader = opened.value();
    Record record;
    std::size_t offset = reader.offset();
    CHECK(offset <= bytes.size());
    while (reader.next(record) == RecordingReader::Status::record) {
        CHECK(reader.offset() > offset && reader.offset() <= bytes.size());
        CHECK(record.data.size() <= ibkr::max_frame_length);
        offset = reader.offset();
    }
}

std::string payload_of(const std::string& frame) {
    return frame.substr(4);
}

// A client that logs in and asks for the recorded symbol's details, depth and trades, then
// takes everything the replay sends until it ends.
void replay(const RecordedSession& source) {
    ReplayOptions options;
    options.max_speed = true;
    ReplaySession session(source, options, 1);
    ReplaySession::Clock::time_point now{};
    const auto contract = ibkr::stock_contract(source.symbol);
    session.receive("v100..200", now);
    session.receive(payload_of(ibkr::encode(ibkr::StartApi{1, ""})), now);
    session.receive(payload_of(ibkr::encode(ibkr::ReqContractDetails{1, contract})), now);
    session.receive(payload_of(ibkr::encode(ibkr::ReqMktDepth{2, contract, 20, true, {}})), now);
    session.receive(
        payload_of(ibkr::encode(ibkr::ReqTickByTickData{3, contract, "AllLast", 0, false})), now);

    ibkr::FrameDecoder client;
    // Each pass plays at least one frame or ends, but for one: a recording with a stream this
    // client never asks for (market data) waits out the subscription grace first. So the timeline
    // bounds the passes, and time moves on to whatever the replay waits for.
    for (std::size_t pass = 0; pass <= source.timeline.size() + 3; ++pass) {
        session.play(now, 1 << 16);
        client.feed(session.outbox());
        session.outbox().clear();
        std::string_view frame;
        ibkr::FrameDecoder::Status status;
        while ((status = client.next(frame)) == ibkr::FrameDecoder::Status::frame) {
            CHECK(frame.size() <= ibkr::max_frame_length);
        }
        CHECK(status != ibkr::FrameDecoder::Status::error);
        const auto due = session.next_due();
        if (session.ending() || !due) {
            return;  // the end, or nothing to play (the symbol could not be asked for)
        }
        now = std::max(now, *due);
    }
    __builtin_trap();  // a replay at full speed that never ends
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::FILE* const null_sink = std::fopen("/dev/null", "w");
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    read_every_record(bytes);
    (void)inspect_recording(bytes, null_sink);
    (void)dump_recording(bytes, null_sink);
    auto session = load_session(bytes, 0);
    if (session) {
        replay(session.value());
    }
    return 0;
}

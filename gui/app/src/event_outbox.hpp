#pragma once
// Events on their way to the page. Producers on any thread push; the thread that talks to the
// web view takes everything waiting as one batch, hands it to the page, and takes the next batch
// only when the page has finished with that one. So when the page falls behind, events wait
// here, where a newer depth snapshot replaces one not yet taken, instead of queueing up in the
// web process to be drawn one by one long after they stopped being true.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::gui {

class EventOutbox {
public:
    // True when the caller must arrange for `take` to run: nothing was due to run it (no batch
    // out, no wake-up already arranged).
    bool push(std::string_view event, std::string payload_json);

    // Everything waiting, in emission order, as the JSON text of an array of [name, payload]
    // pairs; nothing while the page still has a batch or when nothing waits.
    std::optional<std::string> take();

    // The page has finished the batch it was given, or was replaced and never will. True when
    // more waits, to be taken now.
    bool delivered();

private:
    struct Entry {
        std::string event;
        std::string payload_json;
    };

    std::mutex mutex_;
    std::deque<Entry> waiting_;
    bool batch_out_ = false;
    bool wake_arranged_ = false;
};

}  // namespace tavrin::gui

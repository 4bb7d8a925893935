#pragma once
// Events on their way to the page. Producers on any thread push; the thread that talks to the
// web view takes everything waiting as one batch, hands it to the page, and takes the next batch
// only when the page has finished with that one. So when the page falls behind, events wait
// here, where a newer depth snapshot replaces one not yet taken, instead of queueing up in the
// web process to be drawn one by one long after they stopped being true.
//
// Events also wait while there is no page to take them: at start-up (an auto-connect reports
// before the page has loaded) and while a new document loads. A page's handlers exist only once
// its script has run, and anything handed over before then would be dropped unseen.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::gui {

class EventOutbox {
public:
    // True when the caller must arrange for `take` to run: the page listens and nothing was due
    // to run it (no batch out, no wake-up already arranged).
    bool push(std::string_view event, std::string payload_json);

    // The page has run its script and listens: true when events wait, to be taken now.
    bool page_ready();

    // A new document is on its way; hold everything until it is ready. The outbox starts so.
    void page_loading();

    // Everything waiting, in emission order, as the JSON text of an array of [name, payload]
    // pairs; nothing while the page is not ready, still has a batch, or when nothing waits.
    std::optional<std::string> take();

    // The page has finished the batch it was given, or was replaced and never will. True when
    // more waits, to be taken now.
    bool delivered();

private:
    struct Entry {
        std::string event;
        std::string payload_json;
        // For a trade: whether its price is a number, once asked (-1 until then).
        signed char priced = -1;
    };

    // Called when more trades wait than the tape shows plus the one to colour against: lets go
    // of one of the two oldest, keeping the one the oldest row left must be coloured against.
    void let_oldest_trade_go();

    std::mutex mutex_;
    std::deque<Entry> waiting_;
    std::size_t trades_waiting_ = 0;
    bool page_ready_ = false;
    bool batch_out_ = false;
    bool wake_arranged_ = false;
};

}  // namespace tavrin::gui

/*
 * Gathers frames into one string with their end offsets; with tallied ends at 10 and 25,
 * settle(20) counts only the first.
 */
#include "outbox.hpp"

namespace tavrin::sim {

void Outbox::add(std::string_view frame, Tally* tally) {
    bytes_ += frame;
    if (tally != nullptr) {
        counted_.push_back({bytes_.size(), tally});
    }
}

void Outbox::settle(std::size_t reached) {
    for (const auto& c : counted_) {
        if (c.end > reached) {
            break;
        }
        ++c.tally->frames;
    }
    counted_.clear();
    bytes_.clear();
}

}  // namespace tavrin::sim

#pragma once
// The workstation's colour groups as the simulated gateway keeps them for one account: what each
// of the seven groups shows, and which client requests follow which group. A change, from the
// control port or from one client's updateDisplayGroup, is told to every other follower of the
// group; the client that made it hears nothing, as the recorded workstation does.
#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::sim {

class GroupWatcher {
public:
    virtual ~GroupWatcher() = default;
    // Group subscription `req_id` of this client now shows `contract_info`.
    virtual void on_group(std::int32_t req_id, const std::string& contract_info) = 0;
};

class DisplayGroups {
public:
    static constexpr int count = 7;

    // The workstation's list: every group, most used first, as the recorded workstation has it.
    static std::string list() { return "4|1|2|5|3|6|7"; }
    static bool valid(int group) noexcept { return group >= 1 && group <= count; }

    // What `group` shows: "conId@exchange", or empty when nothing is selected.
    const std::string& shows(int group) const;
    void follow(GroupWatcher& watcher, std::int32_t req_id, int group);
    void unfollow(const GroupWatcher& watcher, std::int32_t req_id);
    void unfollow_all(const GroupWatcher& watcher);
    // `group` shows `contract_info` from now on; every follower but `from` is told. Returns how
    // many were.
    std::size_t show(int group, std::string contract_info, const GroupWatcher* from = nullptr);
    // Whether a change was told since the last call: whoever moves the frames has some to move.
    bool take_told() noexcept;

private:
    struct Follower {
        GroupWatcher* watcher;
        std::int32_t req_id;
        int group;
    };
    // Group 1 starts on the universe's first stock (ABAT on SMART), the others on nothing.
    std::string shows_[count] = {"500000001@SMART"};
    std::vector<Follower> followers_;
    bool told_ = false;
};

}  // namespace tavrin::sim

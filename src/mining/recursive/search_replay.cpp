#include "mining/recursive/search_replay.h"

#include <utility>

namespace dalmek {

THUIsl::Replay::Replay(THUIsl& miner)
    : miner_(miner),
      members_(static_cast<std::size_t>(miner.maxlen_) + 1),
      present_(static_cast<std::size_t>(miner.maxlen_) + 1),
      begin_(static_cast<std::size_t>(miner.maxlen_) + 1, 0) {
    resync();
}

void THUIsl::Replay::resync() {
    std::vector<double> values;
    values.reserve(miner_.heap.size());
    for (const PatternEntry& entry : miner_.heap) values.push_back(entry.utility);
    track_ = HeapThreshold(static_cast<std::size_t>(std::max(miner_.K, 0)), miner_.threshold,
                           std::move(values));
}

THUIsl::Replay::Outcome THUIsl::Replay::run(const TaskLog& log,
                                            const std::vector<const UL*>& roots, std::size_t i,
                                            Logs& logs) {
    const UL& X = *roots[i];
    const bool x_relaxed = miner_.is_relaxed(X.item);
    logs_ = &logs;
    Outcome outcome = Outcome::Replayed;
    try {
        tick();
        const double T = track_.threshold();
        if (!miner_.extension_gate(X.iutil, X.rutil, X.ig, x_relaxed, false, T))
            return Outcome::Replayed;
        select(log, 0, log.root_children, T, nullptr, 1);
        if (!members_[1].empty()) {
            items_.assign(1, X.item);
            level(log, 1, x_relaxed, true);
        }
    } catch (const Undecidable&) {
        outcome = Outcome::Undecided;
    } catch (const Incomplete&) {
        outcome = Outcome::Incomplete;
    }
    if (outcome != Outcome::Replayed) {
        offers_.clear();
        resync();
        return outcome;
    }
    apply();
    return outcome;
}

// The save phase and the extensions of the level at `depth`, whose lists
// select() has put in members_[depth] from a block of `log`; from its first
// block when `first`, whose lists' children are in logs of their own where
// the task was split.
void THUIsl::Replay::level(const TaskLog& log, int32_t depth, bool root_relaxed, bool first) {
    const std::vector<int32_t>& lists = members_[static_cast<std::size_t>(depth)];
    const uint32_t begin = begin_[static_cast<std::size_t>(depth)];
    const std::size_t n = lists.size();
    items_.push_back(0);
    for (std::size_t k = n; k-- > 0;) {
        tick();
        const LoggedChild& node = log.nodes[begin + static_cast<uint32_t>(lists[k])];
        items_.back() = node.item;
        if (miner_.offered(root_relaxed, node.iutil, node.ig, track_.threshold()))
            offer(node, root_relaxed);
    }
    if (depth + 1 < miner_.maxlen_ && n >= 2) {
        for (std::size_t k = n - 1; k-- > 0;) {
            tick();
            const LoggedChild& node = log.nodes[begin + static_cast<uint32_t>(lists[k])];
            const double T = track_.threshold();
            if (!miner_.extension_gate(node.iutil, node.rutil, node.ig, false, root_relaxed, T))
                continue;
            TaskLog* below = nullptr;
            if (first && !log.below.empty()) {
                below = log.below[static_cast<std::size_t>(lists[k])];
                if (below == nullptr) throw Undecidable{};  // never extended by the tasks
                if (!logs_->await(*below)) throw Incomplete{};
            }
            const TaskLog& from = below != nullptr ? *below : log;
            select(from, below != nullptr ? 0 : node.children_begin,
                   below != nullptr ? below->root_children : node.children_count, T,
                   &present_[static_cast<std::size_t>(depth)], depth + 1);
            if (!members_[static_cast<std::size_t>(depth) + 1].empty()) {
                items_.back() = node.item;
                level(from, depth + 1, root_relaxed, below != nullptr);
            }
            if (below != nullptr) logs_->done(*below);
        }
    }
    items_.pop_back();
}

// The children of one extension that the serial search keeps at T: those
// whose sibling is in the parent's level, whose gates T passes, and that are
// the first of their rows. They become the level at `depth`.
void THUIsl::Replay::select(const TaskLog& log, uint32_t begin, uint32_t count, double T,
                            const std::vector<char>* parent_present, int32_t depth) {
    std::vector<int32_t>& lists = members_[static_cast<std::size_t>(depth)];
    std::vector<char>& present = present_[static_cast<std::size_t>(depth)];
    begin_[static_cast<std::size_t>(depth)] = begin;
    lists.clear();
    present.assign(count, 0);
    for (uint32_t pos = 0; pos < count; ++pos) {
        const LoggedChild& node = log.nodes[begin + pos];
        if (parent_present != nullptr &&
            (*parent_present)[static_cast<std::size_t>(node.sibling)] == 0)
            continue;
        if (T > node.abandoned_above) continue;
        if (T > node.kept_at_or_below) throw Undecidable{};
        if (node.leader != static_cast<int32_t>(pos)) {
            // A duplicate: dropped while its leader is kept, kept by the
            // serial search (and not logged below) otherwise.
            if (present[static_cast<std::size_t>(node.leader)] != 0) continue;
            throw Undecidable{};
        }
        present[pos] = 1;
        lists.push_back(static_cast<int32_t>(pos));
    }
}

// Offers of relaxed roots go to the gain heap, which no gate reads, and are
// decided when they are applied.
void THUIsl::Replay::offer(const LoggedChild& node, bool root_relaxed) {
    if (!root_relaxed && !track_.offer(node.iutil)) return;
    offers_.push_back(Offer{root_relaxed, node.iutil, node.ig, items_});
}

void THUIsl::Replay::apply() {
    for (Offer& o : offers_) miner_.offer_entry(PatternEntry{o.utility, std::move(o.items), o.ig},
                                               o.by_ig);
    offers_.clear();
}

void THUIsl::Replay::tick() {
    if (miner_.ticker_.tick()) {
        apply();
        throw_timeout();
    }
}

}  // namespace dalmek

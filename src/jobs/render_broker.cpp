#include "jobs/render_broker.h"

#include <algorithm>

#include "common/log.h"

namespace tembra {

void RenderBroker::insert_pending_render(const std::string& job_id, std::shared_ptr<RenderSlot> slot, json request) {
    std::optional<RenderSender> replaced;
    std::optional<json> send_now;
    {
        std::lock_guard lock(mutex_);
        if (renderer_ready_) send_now = request;
        PendingRender entry{
            .sender = RenderSender(std::move(slot)), .request = std::move(request), .order = next_order_++};
        auto [it, inserted] = pending_renders_.try_emplace(job_id, std::move(entry));
        if (!inserted) {
            replaced.emplace(std::move(it->second.sender));
            it->second = std::move(entry);
        }
    }
    // Outside the lock: a replaced sender closes its request, and the event is queued for the
    // page. A page that goes away meanwhile gets the request again from the next one.
    replaced.reset();
    if (send_now) send_(*send_now);
}

std::shared_ptr<RenderBroker::RenderSlot> RenderBroker::take_pending_render(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    auto it = pending_renders_.find(job_id);
    if (it == pending_renders_.end()) return nullptr;
    auto slot = it->second.sender.release();
    pending_renders_.erase(it);
    return slot;
}

RenderBroker::PieceOutcome RenderBroker::add_render_piece(RenderRaster piece) {
    PieceOutcome out;
    std::lock_guard lock(mutex_);
    auto it = pending_renders_.find(piece.job_id);
    if (it == pending_renders_.end()) return out;
    out.known = true;
    auto& pieces = it->second.pieces;
    // A count that differs from the one kept starts the collection again: only the pieces of one
    // drawing are put together.
    if (pieces.size() != piece.pieces) pieces.assign(static_cast<std::size_t>(piece.pieces), std::nullopt);
    const auto index = static_cast<std::size_t>(piece.piece);
    pieces[index] = std::move(piece);
    for (const auto& kept : pieces) {
        if (!kept) return out;
    }
    out.pieces.reserve(pieces.size());
    for (auto& kept : pieces) out.pieces.push_back(std::move(*kept));
    out.slot = it->second.sender.release();
    pending_renders_.erase(it);
    return out;
}

void RenderBroker::set_renderer_ready() {
    std::vector<std::pair<std::uint64_t, json>> waiting;
    {
        std::lock_guard lock(mutex_);
        renderer_ready_ = true;
        waiting.reserve(pending_renders_.size());
        for (const auto& [id, pending] : pending_renders_) waiting.emplace_back(pending.order, pending.request);
    }
    std::sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [order, request] : waiting) send_(request);
}

void RenderBroker::set_render_drawing(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    if (!renderer_ready_) return;  // an answer from a page that has gone already
    auto it = pending_renders_.find(job_id);
    if (it != pending_renders_.end()) it->second.drawing = true;
}

void RenderBroker::set_renderer_gone() {
    std::vector<std::pair<std::string, RenderSender>> given_up;
    std::vector<std::string> again;
    {
        std::lock_guard lock(mutex_);
        renderer_ready_ = false;
        for (auto it = pending_renders_.begin(); it != pending_renders_.end();) {
            PendingRender& pending = it->second;
            if (!pending.drawing) {
                ++it;
                continue;
            }
            pending.drawing = false;
            if (++pending.pages_lost < kRenderPageLosses) {
                again.push_back(it->first);
                ++it;
                continue;
            }
            given_up.emplace_back(it->first, std::move(pending.sender));
            it = pending_renders_.erase(it);
        }
    }
    // Outside the lock: the failure wakes its request, which reports it.
    for (const auto& job_id : again) {
        log_warn(lc_jobs, "[print-jobs] The page went away while drawing render request " + job_id +
                              "; the next page draws it again");
    }
    for (auto& [job_id, sender] : given_up) {
        log_error(lc_jobs, "[print-jobs] The page went away " + std::to_string(kRenderPageLosses) +
                               " times while drawing render request " + job_id + "; it is not sent again");
        if (auto slot = sender.release()) slot->send(RenderAnswer(RenderFailed{job_id, kPageCouldNotDraw}));
    }
}

bool RenderBroker::renderer_ready() const {
    std::lock_guard lock(mutex_);
    return renderer_ready_;
}

}  // namespace tembra

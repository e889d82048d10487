#pragma once
// The render requests that wait for the web UI: each under its job id with the `printRender`
// payload that asks the page for it, the pieces of a raster answered in several, whether a page
// listens, the order the requests were asked in, and how often a page went away painting one.
// The broker sends requests through the function it is given (the program's sends them to the
// page as an event), so it needs neither the account nor a shell.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "jobs/render_result.h"
#include "runtime/runtime.h"

namespace tembra {

// A render request that the page was drawing when it went away (its process ended, or it
// reloaded) this many times is not sent again: it fails with `kPageCouldNotDraw`.
inline constexpr unsigned kRenderPageLosses = 2;
inline constexpr const char* kPageCouldNotDraw = "The page could not draw this ticket";

class RenderBroker {
public:
    using RenderSlot = OneShot<std::optional<RenderAnswer>>;
    // Sends one `printRender` payload to the page; called outside the broker's lock.
    using Send = std::function<void(const json& request)>;

    // No page listens until one says it does (`set_renderer_ready`).
    explicit RenderBroker(Send send) : send_(std::move(send)) {}

    // Registers a request. It goes to the page at once while the page listens for render
    // requests, else as soon as it says it does. A request already under `job_id` is replaced,
    // and its slot closed unanswered.
    void insert_pending_render(const std::string& job_id, std::shared_ptr<RenderSlot> slot, json request);
    // Removes the entry; answers its slot, or null when there was none.
    std::shared_ptr<RenderSlot> take_pending_render(const std::string& job_id);

    // Keeps one piece of a raster answered in several (`piece` < `pieces`, checked by the
    // caller). Once every piece is in, the entry is removed and its slot and pieces, in order,
    // are answered; until then the slot is null and `known` says whether the job waits at all.
    struct PieceOutcome {
        bool known = false;
        std::shared_ptr<RenderSlot> slot;
        std::vector<RenderRaster> pieces;
    };
    PieceOutcome add_render_piece(RenderRaster piece);

    // The page says it listens for render requests: every request still waiting is sent to it
    // (again, if an earlier page had it) in the order they were asked for, and later ones go out
    // at once.
    void set_renderer_ready();
    // The page says it begins to paint the request `job_id` (it paints one at a time); an
    // unknown id, or one from a page that has gone already, is ignored.
    void set_render_drawing(const std::string& job_id);
    // The page went away (it reloads, or its process ended): requests wait for the next page.
    // The request it was painting counts one loss; at `kRenderPageLosses` it fails with
    // `kPageCouldNotDraw` instead of going to the next page.
    void set_renderer_gone();
    bool renderer_ready() const;

private:
    // The sending half of a render request. Dropped unanswered, it closes the request so that
    // its waiter learns at once that no answer will come.
    class RenderSender {
    public:
        explicit RenderSender(std::shared_ptr<RenderSlot> slot) : slot_(std::move(slot)) {}
        ~RenderSender() {
            if (slot_) slot_->send(std::nullopt);
        }
        RenderSender(RenderSender&&) noexcept = default;
        RenderSender& operator=(RenderSender&& other) noexcept {
            if (this != &other) {
                if (slot_) slot_->send(std::nullopt);
                slot_ = std::move(other.slot_);
            }
            return *this;
        }
        std::shared_ptr<RenderSlot> release() { return std::move(slot_); }

    private:
        std::shared_ptr<RenderSlot> slot_;
    };

    struct PendingRender {
        RenderSender sender;
        json request;
        std::uint64_t order = 0;  // when it was asked for: waiting requests go out in that order
        bool drawing = false;     // the current page said it paints it
        unsigned pages_lost = 0;  // pages that went away while painting it
        // The pieces answered so far, by index; sized by the first piece's count.
        std::vector<std::optional<RenderRaster>> pieces = {};
    };

    const Send send_;
    mutable std::mutex mutex_;
    std::map<std::string, PendingRender> pending_renders_;
    bool renderer_ready_ = false;
    std::uint64_t next_order_ = 0;
};

}  // namespace tembra

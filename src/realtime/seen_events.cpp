#include "realtime/seen_events.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <cstdint>
#include <utility>

namespace tembra {
namespace {

// SHA-256 of the channel's length, the channel and the id: the same id on two channels gives
// two keys, and no channel and id can be shifted into another pair.
std::string key_of(std::string_view channel, std::string_view id) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const auto length = static_cast<std::uint64_t>(channel.size());
    char prefix[8];
    for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    hash.addData(QByteArrayView(prefix, 8));
    hash.addData(QByteArrayView(channel.data(), static_cast<qsizetype>(channel.size())));
    hash.addData(QByteArrayView(id.data(), static_cast<qsizetype>(id.size())));
    const QByteArray digest = hash.result();
    return std::string(digest.constData(), static_cast<std::size_t>(digest.size()));
}

}  // namespace

SeenEventIds::Claim::Claim(Claim&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      key_(std::move(other.key_)),
      held_(std::exchange(other.held_, false)) {}

SeenEventIds::Claim& SeenEventIds::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        key_ = std::move(other.key_);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

void SeenEventIds::Claim::keep() {
    if (auto* owner = std::exchange(owner_, nullptr)) owner->keep(std::move(key_));
}

void SeenEventIds::Claim::release() {
    if (auto* owner = std::exchange(owner_, nullptr)) owner->give_back(key_);
    held_ = false;
}

SeenEventIds::Claim SeenEventIds::claim(std::string_view channel, std::string_view id) {
    if (id.empty()) {
        Claim free;
        free.held_ = true;
        return free;
    }
    std::string key = key_of(channel, id);
    std::lock_guard lock(mutex_);
    if (keys_.count(key) > 0 || !claimed_.insert(key).second) return {};
    return Claim(this, std::move(key));
}

bool SeenEventIds::first_time(std::string_view channel, std::string_view id) {
    Claim claimed = claim(channel, id);
    if (!claimed) return false;
    claimed.keep();
    return true;
}

void SeenEventIds::keep(std::string key) {
    std::lock_guard lock(mutex_);
    claimed_.erase(key);
    if (!keys_.insert(key).second) return;
    order_.push_back(std::move(key));
    if (order_.size() > capacity_) {
        keys_.erase(order_.front());
        order_.pop_front();
    }
}

void SeenEventIds::give_back(const std::string& key) {
    std::lock_guard lock(mutex_);
    claimed_.erase(key);
}

std::size_t SeenEventIds::size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
}

}  // namespace tembra

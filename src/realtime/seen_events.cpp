#include "realtime/seen_events.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <cstdint>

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

bool SeenEventIds::first_time(std::string_view channel, std::string_view id) {
    if (id.empty()) return true;
    std::string key = key_of(channel, id);
    std::lock_guard lock(mutex_);
    if (!keys_.insert(key).second) return false;
    order_.push_back(std::move(key));
    if (order_.size() > capacity_) {
        keys_.erase(order_.front());
        order_.pop_front();
    }
    return true;
}

std::size_t SeenEventIds::size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
}

}  // namespace tembra

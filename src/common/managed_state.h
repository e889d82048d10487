#pragma once
// The store of shared services, keyed by type: at most one value per type, and managing a
// value whose type is already present keeps the first one.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace tembra {

class ManagedState {
public:
    // Registers `value`; answers false (and discards it) when its type is already present.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return values_.try_emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
    }

    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace tembra

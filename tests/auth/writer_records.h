#pragma once
// The values the crash-consistency writer puts into the records in round `n`, and how the test
// reads the round back out of them.

#include <cstdio>
#include <optional>
#include <string>

#include "auth/records.h"
#include "auth/storage.h"

namespace tembra {

inline StorageKey crash_test_key() {
    StorageKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0x30 + i * 7);
    return key;
}

inline StoredSession crash_test_session(unsigned long long n) {
    std::string tag = std::to_string(n);
    return {"tok-" + tag, {"user-" + tag, "Ada " + tag, "ada" + tag + "@example.test"}};
}

inline OrganizationInfo crash_test_organization(unsigned long long n) {
    std::string tag = std::to_string(n);
    return {"org-" + tag, "Shop " + tag, "shop-" + tag};
}

inline std::string crash_test_device_id(unsigned long long n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llu", n);
    return text;
}

}  // namespace tembra

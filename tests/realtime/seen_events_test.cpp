#include <gtest/gtest.h>

#include <string>

#include "realtime/seen_events.h"

namespace tembra {
namespace {

TEST(SeenEventIds, KnowsAnIdOfAChannelAgainAndNeverAnEmptyOne) {
    SeenEventIds seen;
    EXPECT_TRUE(seen.first_time("org:1", "e-1"));
    EXPECT_FALSE(seen.first_time("org:1", "e-1"));
    EXPECT_TRUE(seen.first_time("org:2", "e-1")) << "the same id on another channel";
    EXPECT_TRUE(seen.first_time("org:1", "e-2"));
    // A channel and id that join to the same text are still two messages.
    EXPECT_TRUE(seen.first_time("org:1e", "-1"));
    const std::string long_id(2 * 1024 * 1024, 'x');
    EXPECT_TRUE(seen.first_time("org:1", long_id));
    EXPECT_FALSE(seen.first_time("org:1", long_id));
    EXPECT_TRUE(seen.first_time("org:1", long_id + "y"));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(seen.first_time("org:1", "")) << "an empty id is never a repeat";
    EXPECT_EQ(seen.size(), 6u);
}

TEST(SeenEventIds, ForgetsTheOldestBeyondItsCapacity) {
    SeenEventIds seen(3);
    for (const char* id : {"a", "b", "c", "d"}) EXPECT_TRUE(seen.first_time("c", id));
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen.first_time("c", "b"));
    EXPECT_FALSE(seen.first_time("c", "d"));
    EXPECT_TRUE(seen.first_time("c", "a")) << "forgotten first";
    EXPECT_TRUE(seen.first_time("c", "b")) << "a remembered id does not move up when seen again";
}

TEST(SeenEventIds, AnIdIsRememberedOnlyOnceItsClaimIsKept) {
    SeenEventIds seen;
    {
        auto first = seen.claim("c", "e-1");
        ASSERT_TRUE(first);
        EXPECT_FALSE(seen.claim("c", "e-1")) << "claimed by a delivery still being checked";
        EXPECT_TRUE(seen.claim("c", "e-2")) << "another id";
        EXPECT_EQ(seen.size(), 0u);
    }
    // Given back unkept (the checks turned it away): the next delivery may have it.
    auto again = seen.claim("c", "e-1");
    ASSERT_TRUE(again);
    SeenEventIds::Claim moved = std::move(again);
    moved.keep();
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen.claim("c", "e-1"));
    EXPECT_FALSE(seen.first_time("c", "e-1"));
    // An empty id is always free and claims nothing.
    auto none = seen.claim("c", "");
    EXPECT_TRUE(none);
    EXPECT_TRUE(seen.claim("c", ""));
}

TEST(SeenEventIds, TheProgramRemembersTenThousand) {
    SeenEventIds seen;
    for (int i = 0; i < 10'001; ++i) ASSERT_TRUE(seen.first_time("c", std::to_string(i)));
    EXPECT_EQ(seen.size(), 10'000u);
    EXPECT_FALSE(seen.first_time("c", "1"));
    EXPECT_TRUE(seen.first_time("c", "0"));
}

}  // namespace
}  // namespace tembra

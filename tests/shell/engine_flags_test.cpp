#include <gtest/gtest.h>

#include "shell/engine_flags.h"

namespace tembra {
namespace {

struct Case {
    const char* given;
    const char* started_with;
};

class EngineFlags : public ::testing::TestWithParam<Case> {};

TEST_P(EngineFlags, TheGivenFlagsComeFirstAndAFlagGivenAlreadyIsKept) {
    EXPECT_EQ(web_engine_flags(GetParam().given), GetParam().started_with) << '"' << GetParam().given << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineFlags,
    ::testing::Values(Case{"", "--js-flags=--optimize-for-size"},
                      Case{"--disable-gpu", "--disable-gpu --js-flags=--optimize-for-size"},
                      Case{"  --disable-gpu \t --lang=en\n", "--disable-gpu --lang=en --js-flags=--optimize-for-size"},
                      // The user's own V8 flags are not overridden, in any spelling the engine reads.
                      Case{"--js-flags=--expose-gc", "--js-flags=--expose-gc"},
                      Case{"--disable-gpu -js-flags=--expose-gc", "--disable-gpu -js-flags=--expose-gc"},
                      Case{"--js-flags", "--js-flags"},
                      // Only that switch: one that merely starts with its name is another.
                      Case{"--js-flags-extra=1", "--js-flags-extra=1 --js-flags=--optimize-for-size"}));

}  // namespace
}  // namespace tembra

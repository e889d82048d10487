#pragma once
// Names the rows of a value-parameterized test: each row is a struct whose `name` member is an
// identifier (letters, digits, underscores), so a failure and `--gtest_list_tests` say which
// row it is.

#include <gtest/gtest.h>

#include <string>

namespace tembra::testing {

struct RowName {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
        return std::string(info.param.name);
    }
};

}  // namespace tembra::testing

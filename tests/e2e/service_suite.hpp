#pragma once

// One service for a whole suite, started before its first test and stopped after its last:
// starting it under Wine takes seconds. Every test of the suite fails at once if it did not start.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "service_under_test.hpp"

namespace marrowfen::e2e {

class ServiceSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        service_ = ServiceUnderTest::from_environment();
        start_failure_ = service_->start();
    }
    static void TearDownTestSuite() {
        service_->stop();
        service_.reset();
    }
    void SetUp() override { ASSERT_EQ(start_failure_, std::nullopt); }

    static inline std::unique_ptr<ServiceUnderTest> service_;
    static inline std::optional<std::string> start_failure_;
};

}  // namespace marrowfen::e2e

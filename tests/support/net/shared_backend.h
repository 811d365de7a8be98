#pragma once

// A test suite that shares one local test backend: started before the suite's first test and
// stopped after its last (a start costs a Python process), so each test resets what it needs.
//
//   class MyTest : public quarn::testing::SharedBackendTest {
//     void SetUp() override { backend().reset(); ... }
//   };

#include <gtest/gtest.h>

#include "support/net/test_backend.h"

namespace quarn::testing {

class SharedBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new TestBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  static TestBackend& backend() { return *backend_; }

 private:
  static inline TestBackend* backend_ = nullptr;
};

}  // namespace quarn::testing

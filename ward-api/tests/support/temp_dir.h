#pragma once

#include <ward/testing/temp_dir.h>

namespace ward::api::testing {

/// A fresh folder for one test, named after this library's tests.
struct TempDir : ward::testing::TempDir {
    TempDir()
        : ward::testing::TempDir("ward-api-test")
    {
    }
};

} // namespace ward::api::testing

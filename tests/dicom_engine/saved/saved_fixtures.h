#pragma once
// The saved-case routes served alone, with the program's data folder (not made yet) inside a
// temporary folder of the test's own.
#include <gtest/gtest.h>

#include "dicom_engine/saved/saved.h"
#include "fixtures/files/temp_folder.h"
#include "http/serve.h"
#include "platform/fake_platform.h"

namespace qv::saved {

class SavedRoutes : public ::testing::Test {
protected:
    void SetUp() override { fake->data_dir = root / "data"; }

    qv::testing::TempFolder root{"qv-saved"};
    qv::testing::FakePlatformScope fake;
    test::ServedRouters served{router()};
};

}  // namespace qv::saved

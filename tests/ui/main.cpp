#include <gtest/gtest.h>

#include <QApplication>

#include <cstring>
#include <memory>

// gtest's own main cannot make the application object every widget needs.
int main(int argc, char** argv) {
    // Listing the tests (CTest's discovery, at build time) needs no application, and without
    // one no platform screen is left behind for the leak checker.
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        listing |= std::strcmp(argv[i], "--gtest_list_tests") == 0;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    std::unique_ptr<QApplication> app;
    if (!listing) {
        app = std::make_unique<QApplication>(argc, argv);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

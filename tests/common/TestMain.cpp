#include <QCoreApplication>
#ifdef VELRA_TEST_GUI
#include <QApplication>
#endif

#include <cstdlib>
#include <gtest/gtest.h>

// Test discovery runs these programs at build time, so the offscreen platform is set here, not by ctest.
int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
#ifdef VELRA_TEST_GUI
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    return RUN_ALL_TESTS();
}

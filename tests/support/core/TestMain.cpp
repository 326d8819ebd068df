// main() of the Qt-free test binaries that hold the tests of several sources.
#include "TestsOfFile.h"

int main(int argc, char** argv) {
    return kvtest::RunTests(&argc, argv);
}

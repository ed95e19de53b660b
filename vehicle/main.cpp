#include "vehicle/dovra.h"

namespace {

/// Never destroyed: detached threads may still be using it when the process ends.
Dovra& dovra = *new Dovra;

} // namespace

int main(int argc, char* argv[])
{
    hal.run(argc, argv, &dovra);
    return 0;
}

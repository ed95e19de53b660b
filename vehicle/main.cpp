#include "accessories/modules/module.h"
#include "vehicle/dovra.h"

namespace {

/// Never destroyed: detached threads may still be using it when the process ends.
Dovra& dovra = *new Dovra;

} // namespace

int main(int argc, char* argv[])
{
    QX_Module::attach_to_platform();
    hal.run(argc, argv, &dovra);
    return 0;
}

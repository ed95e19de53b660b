// A sound shared object that is no module.

extern "C" void qx_hook_of_no_known_kind() {}

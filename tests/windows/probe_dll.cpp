// A library that does nothing, for the check that the launcher loads no
// library from its working folder.
extern "C" __declspec(dllexport) int quellvar_probe() { return 42; }

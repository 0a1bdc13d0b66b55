// A minimal host: loads the library with dlopen, asks it for one setting,
// unloads it and exits. Used to check load and exit behaviour end to end.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "dlopen failed: %s\n", dlerror());
    return 3;
  }
  using BranchFunction = int (*)();
  auto branch = reinterpret_cast<BranchFunction>(dlsym(library, "_Z17GetIntelMKLBranchv"));
  if (branch == nullptr || branch() < 3 || branch() > 10) return 4;
  dlclose(library);
  return 0;
}

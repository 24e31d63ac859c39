// A stand-in for a Linux update package: an executable that writes the
// arguments it was started with, one a line, to $QAVO_UPDATE_RECORDER_OUT.
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const char* out = std::getenv("QAVO_UPDATE_RECORDER_OUT");
  if (!out) return 2;
  std::FILE* f = std::fopen(out, "w");
  if (!f) return 3;
  for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  std::fclose(f);
  return 0;
}

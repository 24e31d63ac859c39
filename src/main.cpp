#include <cstdio>

int main() {
  std::printf("Qavo %s\n", QAVO_VERSION);
  return 0;
}

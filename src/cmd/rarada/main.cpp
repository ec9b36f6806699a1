#include <cstdio>

int main() {
  std::fputs("rarada: not built yet\n", stderr);
  return 1;
}

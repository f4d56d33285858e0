#include <csignal>
#include <cstdio>

int main(int, char**) {
  std::printf("Vaultwick\n");
  return 0;
}

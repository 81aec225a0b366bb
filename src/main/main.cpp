#include <cstdio>

int main() {
  std::puts("morlith: Responses API <-> Chat Completions bridge");
  return 0;
}

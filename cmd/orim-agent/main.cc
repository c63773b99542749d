// Console program entry of orim-agent.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("usage: orim-agent <command> [arguments]\n", stderr);
  return 2;
}

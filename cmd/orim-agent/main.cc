// Console program entry of orim-agent.
#include "entry.h"

int main(int argc, char** argv) { return orim::agent::Main(argc, argv); }

// host/main.cpp: the zoveveru program.
#include "host/host.h"

int main(int argc, char** argv) {
  HostStartup(argc, argv);
  HostCommandLoop();
}

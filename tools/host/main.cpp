// The stand-in recording host as a program; see lib/HostCli.h.
#include "tools/host/lib/HostCli.h"

int main(int argc, char** argv) { return hoststub::HostMain(argc, argv); }

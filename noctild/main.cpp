// noctild: the agent and the console tool that installs and controls its service.
#include "noctild/entry/entry.h"

int main(int argc, char** argv) {
  noctild::entry::Main(argc, argv);
}

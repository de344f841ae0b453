// noctild::entry: the program entry. One program is both the console tool that installs and
// controls the agent's service and the service itself:
//
//   noctild version | -v                 the version line
//   noctild -c <id>                      writes container.conf
//   noctild [-t <type>] install|remove|start|stop
//   noctild [-noctilip <hosts>] [-license <key>] test
//   noctild [-t <type>] foreground       the agent in the foreground (Ctrl+C stops it)
//
// Started by systemd (INVOCATION_ID set) the program runs as the service whatever the command.
// Console commands that fail write their message with the date and time to standard error and
// exit with status 1; the usage text exits with status 2.
#pragma once

namespace noctild::entry {

// Runs the program and never returns: every way out ends the process with _exit, so that no
// static destructor runs while the agent's threads still do.
[[noreturn]] void Main(int argc, char** argv);

}  // namespace noctild::entry

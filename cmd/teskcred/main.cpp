// teskcred: the administrator's tool for the overlay daemon's identity-key
// credential. See command.hpp.
#include <iostream>
#include <string>
#include <vector>

#include "command.hpp"

int main(int argc, char** argv) {
  // A process started without even its own name gets no command line at all:
  // it is refused like any other malformed one.
  if (argc < 1) {
    tesk::teskcred::printUsage(std::cerr);
    return 2;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);
  return tesk::teskcred::run(args, std::cerr);
}

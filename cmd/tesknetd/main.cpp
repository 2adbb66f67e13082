#include <iostream>
#include <string>
#include <vector>

#include "run.hpp"

int main(int argc, char** argv) {
  // Without even a program name in the vector there are no arguments either.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return tesk::tesknetd::run(args, std::cout, std::cerr);
}

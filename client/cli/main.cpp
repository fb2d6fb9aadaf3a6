/*
 * Passes the arguments after the program name and the standard streams to command(), whose result
 * becomes the exit status.
 */
#include <algorithm>
#include <iostream>
#include <string_view>
#include <vector>

#include "command.hpp"

int main(int argc, char** argv) {
  // With an argc of 0 there is no program name to skip: min gives 0 and the range is empty, where
  // a plain argv + 1 would start past its end.
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  return ramglance::cli::command(args, std::cout, std::cerr);
}

// The OSRM stand-in as a program, for tests that drive the planner from outside
// (the browser tests): prints its base address on one line, then serves until
// its standard input closes, so it never outlives the test that started it.
#include <iostream>
#include <string>

#include "tests/support/osrm_standin.hpp"

int main() {
  circuva::test::OsrmStandin standin;
  std::cout << standin.base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

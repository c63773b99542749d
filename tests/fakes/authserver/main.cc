// The OAuth authorization server fake as a program of its own, for the
// browser tests: it prints its address, then takes one command a line on
// standard input until that ends:
//   fail-token   the next token request is refused (invalid_grant)
//   log          prints the requests so far, one a line, then "end"
#include <iostream>
#include <string>

#include "fakes/authserver/as_fake.h"

int main() {
  orim::connectors::testing::AuthServer as;
  as.iss_supported = true;
  std::cout << as.Base() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "fail-token") {
      as.Script({400, R"({"error":"invalid_grant","error_description":"the code was refused"})"});
      std::cout << "ok" << std::endl;
    } else if (line == "log") {
      for (const std::string& l : as.Log()) std::cout << l << "\n";
      std::cout << "end" << std::endl;
    }
  }
  return 0;
}

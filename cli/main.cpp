// Process entry: hands the arguments to the program's main function.
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V")) {
    std::puts("tarvix 0.1.0");
    return 0;
  }
  std::fputs("Deterministic chemical-genomics analysis\n\nUsage: tarvix [OPTIONS] <COMMAND>\n", stderr);
  return 2;
}

// Writes the front end's typed client for the current command list:
//   velto-export-bindings <output.ts>
#include <cstdio>
#include <fstream>

#include "commands/bindings/description.h"
#include "commands/table/command_table.h"

int main(int argc, char** argv) {
  // A wrong argument count exits with 2, a bad list or a failed write with 1.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.ts>\n", argv[0]);
    return 2;
  }
  auto list = velto::commands::build_command_list();
  if (!list.ok()) {
    std::fprintf(stderr, "%s\n", list.error().c_str());
    return 1;
  }
  const std::string text = velto::commands::generate_typescript(velto::commands::build_bindings(**list));
  // Opened only after the list proved good, since truncating empties an existing file. Binary mode
  // keeps line ends as generated.
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // Checked after the close, so a failed open, write or final flush is caught here.
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}

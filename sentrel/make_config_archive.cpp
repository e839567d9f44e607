// make_config_archive: writes a configuration archive from a JSON file, as the file
// storages write it. Used by the build to make the shipped default configuration.
//
//   make_config_archive <tree.json> <archive.tar>
// Exits 0 on success, 1 with a message on standard error otherwise.
#include <fstream>
#include <iostream>
#include <sstream>

#include "sentrel/config_storage.h"
#include "sentrel/confstore_tree.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_config_archive <tree.json> <archive.tar>\n";
    return 1;
  }
  try {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
    std::ostringstream text;
    text << in.rdbuf();
    sentrel::ConfigFileStorage storage(nullptr, argv[2]);
    storage.set_config(sentrel::tree_from_json(text.str()));
  } catch (const std::exception& e) {
    std::cerr << "make_config_archive: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

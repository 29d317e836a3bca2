// Plants something under names that are foreseen from a process number,
// then becomes the program that would make files of those names: the
// program keeps this process's number, so the names are the ones it makes.
//   tool_planter link|fifo|dir TARGET NAME... -- PROGRAM ARG...
// Each NAME has "%PID%" where the process number goes; a link leads to
// TARGET (ignored for the other kinds). Exits 2 when it cannot plant.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s KIND TARGET NAME... -- PROGRAM ARG...\n",
                 argv[0]);
    return 2;
  }
  const std::string kind = argv[1], target = argv[2];
  const std::string pid = std::to_string(::getpid());
  int i = 3;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    std::string name = argv[i];
    for (size_t p; (p = name.find("%PID%")) != std::string::npos;)
      name.replace(p, 5, pid);
    int rc = kind == "link"   ? ::symlink(target.c_str(), name.c_str())
             : kind == "fifo" ? ::mkfifo(name.c_str(), 0666)
             : kind == "dir"  ? ::mkdir(name.c_str(), 0777)
                              : -1;
    if (rc != 0) {
      std::perror(name.c_str());
      return 2;
    }
  }
  if (i + 1 >= argc) return 2;
  std::vector<char*> args(argv + i + 1, argv + argc);
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  std::perror(args[0]);
  return 2;
}

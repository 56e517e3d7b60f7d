// The floor under `zelto-oru gallery`: read a folder and stat each entry
// without following links, nothing else. Prints the number of regular files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: list_floor FOLDER\n");
    return 2;
  }
  DIR* dir = ::opendir(argv[1]);
  if (dir == nullptr) {
    std::perror("list_floor");
    return 1;
  }
  long files = 0;
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ++files;
    }
  }
  ::closedir(dir);
  std::printf("%ld\n", files);
  return 0;
}

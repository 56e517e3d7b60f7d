// The floor under `zelto-oru gallery`: read a folder and stat each entry
// without following links, nothing else. With attribute names, also read those
// extended attributes of each regular file by its bare name from inside the
// folder, one call apiece: the floor under `gallery --long`. Prints the number
// of regular files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: list_floor FOLDER [ATTRIBUTE...]\n");
    return 2;
  }
  DIR* dir = ::opendir(argv[1]);
  if (dir == nullptr) {
    std::perror("list_floor");
    return 1;
  }
  if (argc > 2 && ::fchdir(::dirfd(dir)) != 0) {
    std::perror("list_floor");
    return 1;
  }
  long files = 0;
  char value[4096];
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ++files;
      for (int i = 2; i < argc; ++i) {
        ::lgetxattr(entry->d_name, argv[i], value, sizeof value);
      }
    }
  }
  ::closedir(dir);
  std::printf("%ld\n", files);
  return 0;
}

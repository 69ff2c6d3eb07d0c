#include "folder_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace lumbus_posix {

std::vector<std::string> NamesIn(int folder) {
    std::vector<std::string> names;
    // A copy of its own: the folder's reading takes the descriptor it is given, and closes it.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return names;
    }
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return names;
    }
    ::rewinddir(dir);  // the copy shares its place in the folder with `folder`
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

}  // namespace lumbus_posix

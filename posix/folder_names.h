// The names in a folder that is open as a descriptor, read through that descriptor, so that
// they are the names of the folder that was checked when it was opened, whatever its path
// names meanwhile.
#pragma once

#include <string>
#include <vector>

namespace lumbus_posix {

// Every name in the folder open as `folder` but "." and "..", read from its start, in the
// order the folder gives them; none when it cannot be read. `folder` stays open.
std::vector<std::string> NamesIn(int folder);

}  // namespace lumbus_posix

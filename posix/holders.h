// The processes that hold a file open, as /proc tells: of the processes whose descriptors
// this user may read (its own; every one for root), those with a descriptor on the file.
// The kernel names no holder of a device node anywhere else: a process that claimed a USB
// interface through usbfs is found by its open node.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace lumbus_posix {

struct Holder {
    pid_t pid = 0;
    std::string name;  // the process's command name (/proc/<pid>/comm); may be empty
};

// The holders of `path` (compared as /proc shows the descriptors' targets: an absolute path
// with no link in it), in the order of their process ids; none when /proc cannot be read.
std::vector<Holder> ProcessesHolding(const std::string& path);

// The command name of process `pid` (/proc/<pid>/comm, which every user may read); empty
// when it has ended.
std::string CommandNameOf(pid_t pid);

// "process 4711 (lumbus-demo)", "processes 4711 (lumbus-demo) and 4712 (python3)"; empty for
// none.
std::string HolderWords(const std::vector<Holder>& holders);

}  // namespace lumbus_posix

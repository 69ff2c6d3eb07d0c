// The other user's side of the folder swap (module_folder_swap_test): in a folder that it
// owns, it swaps another user's entry PATH with a link to TARGET and back, over and over,
// until SIGTERM; it then leaves PATH as it found it. Each swap is one atomic exchange of the
// two names, so that PATH is the folder half of the time and the link the other half.
// Run as that other user.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

namespace {

volatile sig_atomic_t ending = 0;

void End(int) {
    ending = 1;
}

bool Exchange(const std::string& a, const std::string& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        ::fprintf(stderr, "usage: folder_swapper PATH TARGET\n");
        return 2;
    }
    const std::string path = argv[1];
    const std::string link = path + ".link";
    struct sigaction action {};
    action.sa_handler = End;
    ::sigaction(SIGTERM, &action, nullptr);
    if (::symlink(argv[2], link.c_str()) != 0) {
        ::perror("symlink");
        return 1;
    }
    // Says it has begun once its first swap is done, so that the test knows it runs.
    bool told = false;
    while (ending == 0) {
        if (!Exchange(path, link) || !Exchange(path, link)) {
            ::perror("renameat2");
            return 1;
        }
        if (!told) {
            ::fputs("swapping\n", stdout);
            ::fflush(stdout);
            told = true;
        }
    }
    ::unlink(link.c_str());
    return 0;
}

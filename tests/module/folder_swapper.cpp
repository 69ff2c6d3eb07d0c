// The other user's side of the folder swap (module_other_user_test): in a folder that it
// owns, it swaps another user's entry PATH with a link to TARGET and back, over and over,
// until its standard input ends (or brings anything); it then leaves PATH as it found it.
// Each swap is one atomic exchange of the two names, so that PATH is the folder half of the
// time and the link the other half. No signal ends it: a sanitizer's runtime may hold a
// signal back for as long as the loop makes no call that it watches. Run as that other user.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

namespace {

// Whether standard input has ended or brought something, without waiting.
bool Told() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    return ::poll(&input, 1, 0) != 0;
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
    if (::symlink(argv[2], link.c_str()) != 0) {
        ::perror("symlink");
        return 1;
    }
    // Says it has begun once its first swap is done, so that the test knows it runs.
    bool said = false;
    while (!Told()) {
        if (!Exchange(path, link) || !Exchange(path, link)) {
            ::perror("renameat2");
            return 1;
        }
        if (!said) {
            ::fputs("swapping\n", stdout);
            ::fflush(stdout);
            said = true;
        }
    }
    ::unlink(link.c_str());
    return 0;
}

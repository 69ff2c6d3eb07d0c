# What the install, package and example checks read from a configured build tree,
# $binary_dir: sourced by them, not run.

# A value of the build tree's cache.
cache_value() { # name
    sed -n "s/^$1:[A-Z]*=//p" "$binary_dir/CMakeCache.txt"
}

# Where the prefix /usr puts a folder of GNUInstallDirs: beneath it, unless absolute.
under_usr() { # dir
    case $1 in
    /*) echo "${1#/}" ;;
    *) echo "usr/$1" ;;
    esac
}

# A sanitized library wants its clients sanitized too: the compiler flags for them, and what
# their link adds (clang's shared run-time). A program without the sanitizer (Python) that
# loads the library preloads its run-time.
sanitize=$(cache_value LUMBUS_SANITIZE)
sanitize_flags=${sanitize:+-fsanitize=${sanitize//;/,}}
sanitize_link_flags=$(cache_value LUMBUS_SANITIZER_CLIENT_FLAGS)
sanitizer_runtime=$(cache_value LUMBUS_SANITIZER_RUNTIME)

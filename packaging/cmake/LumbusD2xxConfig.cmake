# find_package(LumbusD2xx) gives the imported target Lumbus::d2xx: liblumbus-d2xx with the
# folder of <lumbus/d2xx.h>. Its paths are found from this file's place, so the installed
# tree may move.
include("${CMAKE_CURRENT_LIST_DIR}/LumbusD2xxTargets.cmake")

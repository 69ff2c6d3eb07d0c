/* A C client of the driver library: counts the attached devices with a private, empty
 * module folder (so no virtual module is listed; chips, if any, are) and exits 0 when the
 * count query succeeds and a null handle is refused. */
#define _POSIX_C_SOURCE 200809L

#include <lumbus/d2xx.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(void) {
    char folder[] = "/tmp/lumbus-d2xx-client-XXXXXX";
    if (mkdtemp(folder) == NULL || setenv("LUMBUS_MODULE_DIR", folder, 1) != 0) {
        perror("private module folder");
        return 2;
    }
    uint32_t count = 0;
    const FT_STATUS listed = FT_ListDevices(&count, NULL, FT_LIST_NUMBER_ONLY);
    const FT_STATUS closed = FT_Close(NULL);
    rmdir(folder);
    printf("FT_ListDevices: status %u, %u devices; FT_Close(NULL): status %u\n", (unsigned)listed,
           (unsigned)count, (unsigned)closed);
    return listed == FT_OK && closed == FT_INVALID_HANDLE ? 0 : 1;
}
